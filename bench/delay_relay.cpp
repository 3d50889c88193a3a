// A TCP relay on 127.0.0.1 that holds every chunk it reads for a fixed time
// before passing it on, each way: a link with latency for benchmarks on a
// machine whose kernel has no netem. Bandwidth is not limited; up to 64 MiB
// a direction waits in the relay, beyond that it stops reading (TCP's own
// flow control then holds the sender).
//
//   wendmark_bench_relay PORT-FILE TARGET-PORT DELAY-MS
//
// It listens on a free port, writes that port to PORT-FILE, and serves
// connections to 127.0.0.1:TARGET-PORT until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 256 << 10;
constexpr size_t kMaxQueued = 64 << 20;

struct Chunk {
  Clock::time_point due;
  std::string data;
  size_t sent = 0;
};

// One direction: bytes read from `from`, written to `to` once due.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  size_t queued = 0;
  bool eof = false;
  bool shut = false;
};

void SetOptions(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Serve(int client, uint16_t target, std::chrono::milliseconds delay) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("relay: connect");
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  SetOptions(client);
  SetOptions(server);
  Direction ways[2];
  ways[0].from = client;
  ways[0].to = server;
  ways[1].from = server;
  ways[1].to = client;
  std::string buffer(kReadSize, '\0');
  for (;;) {
    const auto now = Clock::now();
    bool failed = false;
    for (Direction& d : ways) {
      while (!d.queue.empty() && d.queue.front().due <= now) {
        Chunk& c = d.queue.front();
        const ssize_t n =
            ::send(d.to, c.data.data() + c.sent, c.data.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          failed = true;
          break;
        }
        c.sent += static_cast<size_t>(n);
        if (c.sent < c.data.size()) break;
        d.queued -= c.data.size();
        d.queue.pop_front();
      }
      if (d.eof && d.queue.empty() && !d.shut) {
        ::shutdown(d.to, SHUT_WR);
        d.shut = true;
      }
    }
    if (failed || (ways[0].shut && ways[1].shut)) break;

    pollfd fds[4];
    nfds_t count = 0;
    int timeout = 1000;
    for (Direction& d : ways) {
      if (!d.eof && d.queued < kMaxQueued) fds[count++] = {d.from, POLLIN, 0};
      if (!d.queue.empty()) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(d.queue.front().due - now).count();
        if (wait <= 0) {
          fds[count++] = {d.to, POLLOUT, 0};
        } else {
          timeout = std::min<int>(timeout, static_cast<int>(wait));
        }
      }
    }
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || (fds[i].events & POLLIN) == 0) continue;
      Direction& d = fds[i].fd == client ? ways[0] : ways[1];
      const ssize_t n = ::recv(d.from, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        d.queue.push_back(Chunk{Clock::now() + delay, buffer.substr(0, static_cast<size_t>(n))});
        d.queued += static_cast<size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        d.eof = true;
      }
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: wendmark_bench_relay PORT-FILE TARGET-PORT DELAY-MS\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const auto target = static_cast<uint16_t>(std::atoi(argv[2]));
  const std::chrono::milliseconds delay(std::atoi(argv[3]));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("relay: listen");
    return 1;
  }
  {
    std::ofstream out(std::string(argv[1]) + ".tmp");
    out << ntohs(address.sin_port) << "\n";
  }
  std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      std::perror("relay: accept");
      return 1;
    }
    std::thread(Serve, client, target, delay).detach();
  }
}
