/*
 * Opens TCP connections and moves plain bytes over them, with a time limit on each wait and a stop
 * check that can cancel it. A host name is resolved on a separate thread, then its addresses are
 * tried in turn until one connects. The sockets are non-blocking, so waiting happens in poll: the
 * stream calls recv or send first and waits through the socket only when the kernel has nothing to
 * give or no room. Connecting and later reads and writes share the same poll loop, which is where
 * cancellation is noticed.
 */
#include "engine/net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace wendmark::net {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait asks its stop check.
constexpr int kStopCheckMs = 100;

// Never negative, which matters because poll takes a negative time-out as "wait forever". A
// remainder under one millisecond is cut to 0 and counts as expired.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `timeoutMs` passes; false on time-out.
// Throws ETransferCancelled once `stop` says so.
bool PollFor(int fd, short events, int timeoutMs, const StopCheck& stop) {
  // The deadline is fixed once, so slices and interrupted polls do not extend the wait. With a
  // stop check, 250 ms is polled as about 100, 100 and 50; without one, a single poll covers it
  // all. A time-out of 0 still polls once and so reports a descriptor that is ready already.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (stop && stop()) throw ETransferCancelled();
    const int left = RemainingMs(deadline);
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, stop ? std::min(left, kStopCheckMs) : left);
    if (rc > 0) return true;  // ready, or an error/hang-up the next call reports
    if (rc == 0) {
      // An empty slice is not yet a time-out; only the deadline decides.
      if (RemainingMs(deadline) == 0) return false;
      continue;
    }
    if (errno != EINTR) throw NetworkError("poll failed: " + ErrnoText(errno));
  }
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

SocketAddress FromSockaddr(const sockaddr* address, socklen_t length) {
  SocketAddress out;
  // Keeps the copy inside out.storage whatever length the caller passes.
  if (length > sizeof out.storage) length = sizeof out.storage;
  std::memcpy(&out.storage, address, length);
  out.length = length;
  return out;
}

// An IP literal needs no lookup (and no thread).
bool ParseLiteral(const std::string& host, uint16_t port, SocketAddress& out) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    out = FromSockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    return true;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    out = FromSockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    return true;
  }
  return false;
}

// One non-blocking connect attempt, bounded by `deadline`.
platform::UniqueFd ConnectOne(const SocketAddress& address, Clock::time_point deadline,
                              const StopCheck& stop) {
  const std::string label = address.ToString();
  // The descriptor stays non-blocking after the connect; PlainStream relies on that to get EAGAIN
  // instead of being held in recv or send. UniqueFd closes it on each throw below.
  platform::UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw NetworkError("socket failed: " + ErrnoText(errno));
  if (::connect(fd.Get(), address.Get(), address.length) == 0) return fd;
  // An interrupted connect goes on in the background just like one in progress, so both are waited
  // for rather than called again.
  if (errno != EINPROGRESS && errno != EINTR) {
    throw NetworkError("connect to " + label + " failed: " + ErrnoText(errno));
  }
  if (!PollFor(fd.Get(), POLLOUT, RemainingMs(deadline), stop)) {
    throw NetworkError("connect to " + label + " timed out");
  }
  // Writable only means that the attempt is over. SO_ERROR tells how it ended: 0 for connected,
  // otherwise the errno of the failure.
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) throw NetworkError("connect to " + label + " failed: " + ErrnoText(error));
  return fd;
}

}  // namespace

std::string ErrnoText(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in `buffer`.
  return ::strerror_r(error, buffer, sizeof buffer);
}

// The port sits in a different structure for each family, in network byte order. Any family but
// IPv6 is handled as IPv4.
SocketAddress SocketAddress::WithPort(uint16_t port) const {
  SocketAddress out = *this;
  if (storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
  }
  return out;
}

std::string SocketAddress::ToString() const {
  char host[INET6_ADDRSTRLEN] = "?";
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

std::vector<SocketAddress> SystemResolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type, and each
  // would be tried in turn.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  if (rc != 0) {
    throw NetworkError("cannot resolve " + host + ": " +
                       (rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(rc))));
  }
  // Owns the list from here on, so it is freed even if copying an address throws.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    out.push_back(FromSockaddr(ai->ai_addr, ai->ai_addrlen));
  }
  if (out.empty()) throw NetworkError("no address for " + host);
  return out;
}

std::vector<SocketAddress> Resolve(const std::string& hostIn, uint16_t port, int timeoutMs,
                                   const StopCheck& stop, const Resolver& resolver) {
  std::string host = hostIn;
  // "[::1]" becomes "::1", the form that inet_pton reads.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (SocketAddress literal; ParseLiteral(host, port, literal)) return {literal};

  // The lookup's state outlives this call when the lookup does.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<SocketAddress> addresses;
    std::string error;
  };
  auto lookup = std::make_shared<Lookup>();
  // getaddrinfo cannot be interrupted, so it runs on a detached thread that this call can abandon
  // on time-out or cancellation. Everything is captured by value, and the shared pointer keeps the
  // result alive for a late finisher.
  std::thread([lookup, host, port, resolver] {
    std::vector<SocketAddress> addresses;
    std::string error;
    try {
      // Runs without the mutex, so the waiting side can keep checking its deadline and stop check.
      // A failure crosses over as text, since an exception that left the thread would end the
      // process.
      addresses = resolver(host, port);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(lookup->mutex);
    lookup->addresses = std::move(addresses);
    lookup->error = std::move(error);
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();

  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(lookup->mutex);
  // `finished` is read under the mutex, so a lookup that ended before the wait began is not
  // missed. The wait is cut into slices of at most 100 ms to ask `stop`, which cannot signal the
  // condition variable.
  while (!lookup->finished) {
    if (stop && stop()) throw ETransferCancelled();
    const int left = RemainingMs(deadline);
    if (left == 0)
      throw NetworkError("name lookup of " + host + " timed out after " + std::to_string(timeoutMs) + " ms");
    lookup->done.wait_for(lock, std::chrono::milliseconds(std::min(left, kStopCheckMs)));
  }
  if (!lookup->error.empty()) throw NetworkError(lookup->error);
  if (lookup->addresses.empty()) throw NetworkError("no address for " + host);
  // The worker set `finished` as its last change to this state, so the addresses can be moved out.
  return std::move(lookup->addresses);
}

Socket Socket::Connect(const std::string& host, uint16_t port, int timeoutMs, StopCheck stop,
                       const Resolver& resolver) {
  // One deadline covers the lookup and all attempts: of 10000 ms, a lookup of 3000 leaves 7000 for
  // the addresses together, not for each.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::vector<SocketAddress> addresses = Resolve(host, port, timeoutMs, stop, resolver);
  std::string lastError = "no address for " + host;
  for (const SocketAddress& address : addresses) {
    if (RemainingMs(deadline) == 0) {
      lastError = "connect to " + address.ToString() + " timed out";
      break;
    }
    try {
      return Socket(ConnectOne(address, deadline, stop), stop);
    } catch (const NetworkError& e) {
      // A NetworkError moves on to the next address, and the last one is what the caller sees if
      // none connects.
      lastError = e.what();
    }
  }
  throw NetworkError(lastError);
}

Socket Socket::Connect(const SocketAddress& address, int timeoutMs, StopCheck stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  return Socket(ConnectOne(address, deadline, stop), stop);
}

SocketAddress Socket::Peer() const {
  SocketAddress out;
  // In and out: the room available before the call, the real address length after it.
  out.length = sizeof out.storage;
  if (::getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) {
    throw NetworkError("getpeername failed: " + ErrnoText(errno));
  }
  return out;
}

void Socket::SetNoDelay() {
  const int one = 1;
  ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits for the shorter of the caller's time-out and what is left until the socket's own deadline,
// if one is set. With 30000 ms asked and 5000 left it waits 5000 and then fails with deadlineWhy_,
// so the message names the limit that really ended it.
void Socket::Wait(short events, int timeoutMs, const char* what) const {
  int budget = timeoutMs;
  bool byDeadline = false;
  if (deadline_) {
    const int left = RemainingMs(*deadline_);
    if (left < budget) {
      budget = left;
      byDeadline = true;
    }
  }
  if (PollFor(fd_.Get(), events, budget, stop_)) return;
  if (byDeadline) throw NetworkError(deadlineWhy_);
  throw NetworkError(std::string(what) + " timed out after " + std::to_string(timeoutMs) + " ms");
}

void Socket::WaitReadable(int timeoutMs, const char* what) const { Wait(POLLIN, timeoutMs, what); }

void Socket::WaitWritable(int timeoutMs, const char* what) const { Wait(POLLOUT, timeoutMs, what); }

// A 0 from ReadNow means either "nothing yet" or "end", and atEnd_ tells them apart. timeoutMs_
// applies to each wait, so it limits a silence, not the whole transfer.
size_t PlainStream::Read(char* buffer, size_t size) {
  for (;;) {
    const size_t n = ReadNow(buffer, size);
    if (n > 0 || atEnd_) return n;
    socket_.WaitReadable(timeoutMs_, "read");
  }
}

size_t PlainStream::ReadNow(char* buffer, size_t size) {
  if (atEnd_) return 0;
  for (;;) {
    const ssize_t n = ::recv(socket_.Fd(), buffer, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // Remembered, so later calls answer 0 without touching the socket.
      atEnd_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw NetworkError("read failed: " + ErrnoText(errno));
  }
}

// Returns once the kernel has taken all the bytes, which does not mean that the peer has read
// them. A partial send moves on by what was taken, and each wait for room gets the full time-out
// again.
void PlainStream::Write(const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed connection an EPIPE error here instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(socket_.Fd(), data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_.WaitWritable(timeoutMs_, "write");
      continue;
    }
    throw NetworkError("write failed: " + ErrnoText(n < 0 ? errno : EPIPE));
  }
}

// A look without waiting. POLLRDHUP shows that the peer has finished sending even while its data
// is still unread, so true does not mean there is nothing left to read. Waiting data alone gives
// false, and so does a failed poll.
bool Socket::PeerClosed() const {
  if (!fd_) return true;
  pollfd p{fd_.Get(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace wendmark::net
