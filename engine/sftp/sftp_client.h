// Our SFTP client (protocol version 3) over any byte channel: request ids,
// replies matched to their requests, a window of reads in flight for
// downloads, a sliding window of writes for uploads, and folder reads with
// several requests out at once. It never blocks without a bound: every wait
// ends when a reply is overdue (the read time-out) or the owner stops.
//
// Reading list: draft-ietf-secsh-filexfer-02 (version 3, what OpenSSH
// speaks), OpenSSH's PROTOCOL file (limits@openssh.com).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/remote/listing_limits.h"
#include "engine/remote/remote_session.h"
#include "engine/sftp/sftp_packet.h"

namespace wendmark::sftp {

// The byte stream the client speaks over: an SSH channel, or in tests and
// fuzzing a server in memory. None of these calls blocks.
class SftpChannel {
 public:
  virtual ~SftpChannel() = default;
  // Takes what it can of `data` now; 0 when its window is full.
  virtual size_t Send(const char* data, size_t size) = 0;
  // Whether Send would take anything now.
  virtual bool CanSend() = 0;
  // Copies what has come, up to `size` bytes, waiting up to `waitMs` for
  // the first byte (pending output leaves meanwhile); 0 when nothing has
  // come. Throws RemoteError once the channel has ended.
  virtual size_t Receive(char* buffer, size_t size, int waitMs) = 0;
};

class SftpClient {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // A reply overdue this long fails the request and the session.
    int readTimeoutMs = 30000;
    // Asked during every wait: true ends it with ETransferCancelled.
    std::function<bool()> stop;
    // Bounds on one listing (a hostile server's), and on one packet.
    size_t maxEntries = ListingLimits::kMaxEntries;
    size_t maxNameLength = ListingLimits::kMaxLineBytes;
    size_t maxNameBytes = ListingLimits::kMaxNameBytes;
    uint32_t maxPacket = kMaxPacket;
    // Bytes of reads in flight in a download, and of writes in an upload,
    // at most; what a transfer keeps in flight follows the round trip
    // (WindowFor), from minWindow up.
    size_t readWindow = kReadWindow;
    size_t writeWindow = kWriteWindow;
    size_t minWindow = kMinWindow;
    // What the channel lets the server send ahead: the reads in flight and
    // their replies' headers. The receive buffer holds that much and a
    // packet.
    size_t receiveWindow = kReadWindow + (1 << 20);
  };

  // Above the longest listing entry we accept (a name of 1 MiB, its long
  // form and attributes) and any reply to a read we ask for.
  static constexpr uint32_t kMaxPacket = 4u << 20;
  // Chosen by measurement against OpenSSH's sshd on loopback and through a
  // relay with a 20 ms round trip (bench/): requests of 255 KiB, the most
  // OpenSSH's server takes (with 64 KiB its side spent a fifth more CPU, on
  // loopback its process did too with 8 MiB of reads in flight rather than
  // 2 MiB); in flight, what the round trip needs at 400 MB/s, at least
  // 2 MiB, at most 8 MiB (through the relay 4 MiB took a third longer, 16
  // MiB gained a tenth for twice the memory). Writes beyond the server's
  // channel window (2 MiB for OpenSSH) wait in the client. All are bounded
  // further by what the server says it takes.
  static constexpr size_t kReadLength = 255 << 10;
  static constexpr size_t kReadWindow = 8 << 20;
  static constexpr size_t kWriteLength = 255 << 10;
  static constexpr size_t kWriteWindow = 8 << 20;
  static constexpr size_t kMinWindow = 2 << 20;
  static constexpr double kWindowRate = 400e6;  // bytes a second
  // READDIR requests out at once.
  static constexpr int kReaddirsInFlight = 4;

  SftpClient(SftpChannel& channel, Options options);
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // INIT and VERSION; asks for the server's limits when it offers them.
  void Start();
  // False once the stream can no longer be trusted (a reply overdue, a
  // malformed packet, the channel gone).
  bool Usable() const { return !broken_; }
  const ServerLimits& Limits() const { return limits_; }

  std::string RealPath(const std::string& path);
  // Nothing when there is no such file; `followLinks` false reads a link
  // itself.
  std::optional<Attributes> Stat(const std::string& path, bool followLinks);
  void MakeDir(const std::string& path);
  void RemoveDir(const std::string& path);
  void Remove(const std::string& path);
  void Rename(const std::string& from, const std::string& to);
  void SetStat(const std::string& path, const Attributes& attrs);
  // A folder's entries in the server's order (links as links), or nothing
  // when the server will not open it; `openFailed` says whether an error
  // came from opening rather than reading.
  std::optional<std::vector<RemoteEntry>> ReadDir(const std::string& path, bool* openFailed);
  // Whether the server opens `path` as a folder.
  bool CanOpenDir(const std::string& path);
  // A round trip that shows the server is there and keeps an idle
  // connection in use.
  void Ping();

  // `path` from `offset` to its end into `sink`; Begin() is called once the
  // server has opened the file.
  void Download(const std::string& path, int64_t offset, DataSink& sink, TransferObserver& observer);
  // `total` bytes of `source` to `path` from `offset` on; 0 truncates the
  // file first, more continues it.
  void Upload(DataSource& source, const std::string& path, int64_t offset, int64_t total,
              TransferObserver& observer);

  // The entry for a name and its attributes, as listings give them.
  static RemoteEntry EntryOf(std::string_view name, const Attributes& attrs);

  // The shortest round trip seen so far (a request and its reply), and the
  // bytes to keep in flight for it, from minWindow to `most`.
  Clock::duration RoundTrip() const { return roundTrip_; }
  size_t WindowFor(size_t most) const;

 private:
  using Handler = std::function<void(const Reply&)>;
  class Outstanding;
  class OpenHandle;
  struct Simple;

  uint32_t NextId() { return nextId_++; }
  // Queues a request; its reply goes to `handler` (dropped when empty).
  uint32_t Request(uint8_t type, const std::function<void(PacketWriter&)>& body, Handler handler);
  void Forget(uint32_t id);
  // Moves queued requests out and received replies in until neither moves.
  void Pump();
  bool SendQueued();
  // Takes what has come, waiting up to `waitMs` for the first of it.
  bool ReceiveAvailable(int waitMs = 0);
  void Dispatch(std::string_view packet);
  // Waits until `done()` holds, each reply resetting the time-out.
  void WaitFor(const std::function<bool()>& done, const std::string& what,
               TransferObserver* observer = nullptr);
  // One request, its reply awaited.
  Simple Call(uint8_t type, const std::function<void(PacketWriter&)>& body, const std::string& what);
  void CloseLater(const std::string& handle);
  void SawRoundTrip(Clock::duration d) { roundTrip_ = std::min(roundTrip_, d); }
  [[noreturn]] void Fail(const std::string& text);
  RemoteError StatusError(const std::string& context, uint32_t code, std::string_view message) const;

  SftpChannel& channel_;
  Options options_;
  std::optional<Version> version_;
  ServerLimits limits_;
  size_t readLength_ = kReadLength;
  size_t writeLength_ = kWriteLength;
  bool broken_ = false;
  Clock::duration roundTrip_ = Clock::duration::max();
  uint32_t nextId_ = 1;
  uint64_t replies_ = 0;
  std::unordered_map<uint32_t, Handler> handlers_;
  std::string out_;
  size_t outSent_ = 0;
  std::unique_ptr<char[]> in_;
  size_t inSize_ = 0;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
};

}  // namespace wendmark::sftp
