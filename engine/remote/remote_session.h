// What the command handlers need of a remote session, whatever its protocol:
// the FTP/FTPS session and the SFTP session implement it. Every operation
// throws RemoteError and nothing else; none of them reports to the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/remote/remote_error.h"

namespace wendmark {

// One entry of a remote folder. The name is kept as the bytes the server
// sent, so that every command about the entry names it exactly; turning it
// into text for the user is the caller's business.
struct RemoteEntry {
  std::string name;
  bool isDirectory = false;  // real folders only: links and special files are files
  bool isLink = false;
  int64_t size = 0;
  // Seconds since 1970-01-01 UTC; -1 when the server did not say.
  int64_t modified = -1;
  // The POSIX permission bits (07777); -1 when the server did not say.
  int32_t permissions = -1;
};

// Where downloaded bytes go and uploaded bytes come from. Streams, so a file
// is never held whole in memory. A failure is thrown (any std::exception);
// the session reports it as a local file error.
class DataSink {
 public:
  virtual ~DataSink() = default;
  // Once, when the server has agreed to send (FTP: its preliminary reply;
  // SFTP: the remote file opened), before the first Write: a download the
  // server refuses leaves the local file as it was.
  virtual void Begin() {}
  virtual void Write(const char* data, size_t size) = 0;
};
class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual size_t Read(char* buffer, size_t size) = 0;  // 0 at the end
};

// The transfer's partner while data moves.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // After every block. Uploads: (R, 0) first, then (R, sent so far), R being
  // the bytes to send; downloads: (0, received so far), then once more
  // (received, received). Throwing (ETransferCancelled for a stop) ends the
  // transfer.
  virtual void Progress(int64_t total, int64_t current) = 0;
  // The most bytes the next block may carry.
  virtual size_t MaxBlock() = 0;
  // True once the user asked to stop: a wait for data ends at once.
  virtual bool StopRequested() = 0;
};

// What only FTP sessions have: a second connection, with the same login,
// that serves listings, so that listing never waits behind the session.
class ListingConnection {
 public:
  virtual ~ListingConnection() = default;
  // It may be used: the session is plain (never with TLS) and active.
  virtual bool ListingConnectionAllowed() const = 0;
  // Open and logged in; false while it is still starting.
  virtual bool ListingConnectionOpen() const = 0;
  virtual bool ListingConnectionStarting() const = 0;
  // Connects and logs in on a thread of its own, so that the second login
  // overlaps whatever the session does meanwhile. Does nothing when the
  // connection is open, starting, or not allowed.
  virtual void StartListingConnection() = 0;
  // Waits for a start in progress, or connects and logs in when it is not
  // open; on failure it stays closed and the error is thrown.
  virtual void OpenListingConnection() = 0;
  virtual std::vector<RemoteEntry> ListOverListingConnection(const std::string& path) = 0;
};

class RemoteSession {
 public:
  virtual ~RemoteSession() = default;

  // Connects and logs in.
  virtual void Open() = 0;
  // Still usable: false after Close() and once the server ended the session
  // or the connection was lost.
  virtual bool Active() const = 0;
  // Active, and not closed by the server meanwhile, as far as can be seen
  // without sending anything (a server's idle time-out).
  virtual bool StillOpen() { return Active(); }
  // An orderly goodbye (errors thrown), then closed in any case.
  virtual void Disconnect() = 0;
  // Closes without a word to the server; never throws.
  virtual void Close() noexcept = 0;

  virtual void KeepAlive() = 0;
  virtual std::string CurrentDir() = 0;
  virtual void ChangeDir(const std::string& path) = 0;
  // The entries of `path`; an empty path lists the current folder.
  virtual std::vector<RemoteEntry> List(const std::string& path) = 0;
  // The entries of folder `path`, or nothing when the server will not open
  // it at all (missing, not a folder, no permission), where the protocol
  // tells that apart. Other failures are thrown; `openFailed` then tells
  // whether opening failed rather than reading.
  virtual std::optional<std::vector<RemoteEntry>> ReadFolder(const std::string& path,
                                                             bool* openFailed = nullptr) {
    if (openFailed) *openFailed = false;
    return List(path);
  }
  // What `path` is, following links; nothing when there is no such entry,
  // or the protocol cannot tell without a listing.
  virtual std::optional<RemoteEntry> Stat(const std::string& /*path*/) { return std::nullopt; }
  virtual void MakeDir(const std::string& path) = 0;
  virtual void RemoveDir(const std::string& path) = 0;
  virtual void Delete(const std::string& path) = 0;
  // Gives `from` the path `to`. Whether an existing `to` is replaced
  // depends on the server: callers check first.
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  // The POSIX permission bits (07777).
  virtual void SetPermissions(const std::string& path, int mode) = 0;
  // -1 when the size cannot be known (the server has no size command, or
  // refused it for this file).
  virtual int64_t Size(const std::string& path) = 0;
  // Sends `total` bytes of `source` (already positioned at `offset`) to
  // `path`, continuing the remote file at `offset` when it is above 0.
  virtual void Upload(DataSource& source, const std::string& path, int64_t offset, int64_t total,
                      TransferObserver& observer) = 0;
  // Fetches `path` from `offset` on into `sink`.
  virtual void Download(const std::string& path, DataSink& sink, int64_t offset,
                        TransferObserver& observer) = 0;
  // Asks the server to abandon a transfer it may still think open.
  virtual void Abort() = 0;

  // The listing connection, where the protocol has one.
  virtual ListingConnection* Listing() { return nullptr; }
};

}  // namespace wendmark
