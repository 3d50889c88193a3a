// TCP connections and the byte-stream interface that the plain socket and a
// TLS layer share. Every wait is a poll(2) with a time-out, so no call blocks
// forever; a stop check given to a socket ends its waits early; sends never
// raise SIGPIPE. Shared by the FTP and SFTP sessions.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/remote/remote_error.h"
#include "platform/unique_fd.h"

namespace wendmark::net {

// A failed or timed-out network operation: name lookup, connect, read, write.
class NetworkError : public RemoteError {
 public:
  explicit NetworkError(std::string message, Kind kind = Kind::Connection)
      : RemoteError(kind, std::move(message)) {}
};

// Asked during every wait; true ends the wait with ETransferCancelled.
using StopCheck = std::function<bool()>;

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // The same host with another port.
  SocketAddress WithPort(uint16_t port) const;
  // "127.0.0.1:21", "[::1]:21".
  std::string ToString() const;
};

// Turns a host name into addresses; throws NetworkError. The system's
// resolver (getaddrinfo) unless a test gives another.
using Resolver = std::function<std::vector<SocketAddress>(const std::string& host, uint16_t port)>;
std::vector<SocketAddress> SystemResolve(const std::string& host, uint16_t port);

// The addresses of `host`, within `timeoutMs`. The system's resolver has no
// time-out of its own, so a lookup that does not answer in time is left to
// finish on a thread of its own and this throws.
std::vector<SocketAddress> Resolve(const std::string& host, uint16_t port, int timeoutMs,
                                   const StopCheck& stop, const Resolver& resolver = SystemResolve);

// A connected, non-blocking TCP socket.
class Socket {
 public:
  Socket() = default;
  Socket(Socket&&) = default;
  Socket& operator=(Socket&&) = default;

  // Resolves `host` and tries its addresses in turn until one accepts, the
  // lookup included, all within `timeoutMs`.
  static Socket Connect(const std::string& host, uint16_t port, int timeoutMs, StopCheck stop = {},
                        const Resolver& resolver = SystemResolve);
  static Socket Connect(const SocketAddress& address, int timeoutMs, StopCheck stop = {});
  // A stream connected already (our end of a forwarding), non-blocking.
  static Socket Adopt(platform::UniqueFd fd, StopCheck stop = {}) {
    return Socket(std::move(fd), std::move(stop));
  }

  int Fd() const { return fd_.Get(); }
  bool IsOpen() const { return static_cast<bool>(fd_); }
  // The peer has closed its side (or the connection failed), as far as can
  // be seen without waiting or reading: replies it sent before count not.
  bool PeerClosed() const;
  SocketAddress Peer() const;
  void Close() { fd_.Reset(); }
  void SetStopCheck(StopCheck stop) { stop_ = std::move(stop); }
  // A time by which every wait must end, however slowly the peer trickles
  // bytes; a wait that reaches it throws NetworkError with `why`.
  void SetDeadline(std::chrono::steady_clock::time_point deadline, std::string why) {
    deadline_ = deadline;
    deadlineWhy_ = std::move(why);
  }
  void ClearDeadline() { deadline_.reset(); }
  // Sends small writes at once (no Nagle delay).
  void SetNoDelay();

  // Waits until the socket can be read (or written); throws NetworkError
  // naming `what` when `timeoutMs` passes first, ETransferCancelled when the
  // stop check says so.
  void WaitReadable(int timeoutMs, const char* what) const;
  void WaitWritable(int timeoutMs, const char* what) const;
  // The same for any poll(2) events (POLLIN, POLLOUT or both).
  void Wait(short events, int timeoutMs, const char* what) const;

 private:
  Socket(platform::UniqueFd fd, StopCheck stop) : fd_(std::move(fd)), stop_(std::move(stop)) {}

  platform::UniqueFd fd_;
  StopCheck stop_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string deadlineWhy_;
};

// A byte stream over a connection: the plain socket or TLS on top of it.
// Waits are bounded by the stream's time-out, counted from the last progress.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte, waiting when nothing is there yet; returns 0 at
  // the orderly end of the stream (FIN, or TLS close_notify).
  virtual size_t Read(char* buffer, size_t size) = 0;
  // Reads what is there without waiting; 0 when nothing is (see AtEnd()).
  virtual size_t ReadNow(char* buffer, size_t size) = 0;
  // Writes all of `data`, waiting as needed.
  virtual void Write(const char* data, size_t size) = 0;
  // The orderly end of the stream has been read.
  virtual bool AtEnd() const = 0;
};

class PlainStream final : public Stream {
 public:
  PlainStream(Socket& socket, int timeoutMs) : socket_(socket), timeoutMs_(timeoutMs) {}
  size_t Read(char* buffer, size_t size) override;
  size_t ReadNow(char* buffer, size_t size) override;
  void Write(const char* data, size_t size) override;
  bool AtEnd() const override { return atEnd_; }

 private:
  Socket& socket_;
  int timeoutMs_;
  bool atEnd_ = false;
};

// The errno text, e.g. "Connection refused".
std::string ErrnoText(int error);

}  // namespace wendmark::net
