// TCP connections for the FTP client and the byte-stream interface that the
// plain socket and the TLS layer (tls.h) share. Every wait is a poll(2) with a
// time-out, so no call blocks forever; sends never raise SIGPIPE.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/unique_fd.h"

namespace wendmark::ftp {

// A failed or timed-out network operation: connect, read, write, TLS.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// A connected, non-blocking TCP socket.
class Socket {
 public:
  Socket() = default;
  Socket(Socket&&) = default;
  Socket& operator=(Socket&&) = default;

  // Resolves `host` and tries its addresses in turn until one accepts, all
  // within `timeoutMs`.
  static Socket Connect(const std::string& host, uint16_t port, int timeoutMs);
  static Socket Connect(const SocketAddress& address, int timeoutMs);

  int Fd() const { return fd_.Get(); }
  bool IsOpen() const { return static_cast<bool>(fd_); }
  SocketAddress Peer() const;
  void Close() { fd_.Reset(); }

  // Waits until the socket can be read (or written); throws NetworkError
  // naming `what` when `timeoutMs` passes first.
  void WaitReadable(int timeoutMs, const char* what) const;
  void WaitWritable(int timeoutMs, const char* what) const;

 private:
  explicit Socket(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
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

}  // namespace wendmark::ftp
