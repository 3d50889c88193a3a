// Sockets on loopback: IPv4 and IPv6 peers, the address a data connection
// goes to, time-outs, stops, name lookups that never answer, and writes to a
// closed peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/net/socket.h"
#include "platform/unique_fd.h"

namespace wendmark::net {
namespace {

using platform::UniqueFd;

// A listening socket on the loopback address of `family`, ephemeral port.
struct Listener {
  UniqueFd fd;
  uint16_t port = 0;

  // Gives nullopt when a step fails, for instance on a machine without IPv6 loopback, so that the
  // caller decides how to report it. The descriptor is closed on those paths by its owner.
  static std::optional<Listener> Open(int family) {
    Listener l;
    l.fd.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l.fd) return std::nullopt;
    // Large enough and suitably aligned for both address families. Zeroing it leaves the port at
    // 0, which makes bind() pick a free one.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    if (::bind(l.fd.Get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
    // From here the kernel completes connections by itself and queues them, so a test can connect
    // first and call Accept() afterwards on the same thread.
    if (::listen(l.fd.Get(), 4) != 0) return std::nullopt;
    // Reads back the port that bind() chose. `length` goes in as the size of the address and is
    // overwritten with the size returned.
    if (::getsockname(l.fd.Get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
    l.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return l;
  }

  // Blocks until a connection is queued, so call it after a successful Connect(). The caller owns
  // the accepted socket.
  UniqueFd Accept() const { return UniqueFd(::accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

TEST(SocketTest, DataConnectionsGoToTheControlPeerOnIpv4AndIpv6) {
  struct Case {
    int family;
    const char* host;
    const char* shown;
  };
  // An IPv6 host may be given with or without brackets; the address is shown with them in both
  // cases, so that the port after the colon stays readable.
  const Case cases[] = {
      {AF_INET, "127.0.0.1", "127.0.0.1"}, {AF_INET6, "::1", "[::1]"}, {AF_INET6, "[::1]", "[::1]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::optional<Listener> control = Listener::Open(c.family);
    std::optional<Listener> data = Listener::Open(c.family);
    if (!control || !data) {
      ADD_FAILURE() << "no loopback for this address family";
      // The failure is recorded, but the remaining address families are still tried.
      continue;
    }
    const Socket socket = Socket::Connect(c.host, control->port, 2000);
    const SocketAddress peer = socket.Peer();
    EXPECT_EQ(peer.ToString(), std::string(c.shown) + ":" + std::to_string(control->port));

    // The data connection takes its address from the control connection's peer and replaces just
    // the port, so it needs no host name and no second lookup.
    const Socket dataSocket = Socket::Connect(peer.WithPort(data->port), 2000);
    EXPECT_EQ(dataSocket.Peer().ToString(), std::string(c.shown) + ":" + std::to_string(data->port));
  }
}

TEST(SocketTest, RefusedConnectionNamesTheAddress) {
  uint16_t port = 0;
  {
    // The listener is closed at the end of this block. That leaves a port number that was valid a
    // moment ago with nobody listening on it, so the connection is refused at once instead of
    // timing out.
    std::optional<Listener> gone = Listener::Open(AF_INET);
    ASSERT_TRUE(gone);
    port = gone->port;
  }
  try {
    Socket::Connect("127.0.0.1", port, 2000);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
  }
}

TEST(SocketTest, ReadWaitsAtMostTheTimeOutThenReadsDataAndTheEnd) {
  std::optional<Listener> listener = Listener::Open(AF_INET);
  ASSERT_TRUE(listener);
  Socket socket = Socket::Connect("127.0.0.1", listener->port, 2000);
  UniqueFd server = listener->Accept();
  // The short time-out of 50 ms is what ends the first Read(), as the server has sent nothing yet.
  PlainStream stream(socket, 50);
  char buffer[16];
  EXPECT_THROW(stream.Read(buffer, sizeof buffer), NetworkError);
  // Zero bytes from ReadNow() mean that nothing has arrived, not that the stream has ended;
  // AtEnd() tells the two apart.
  EXPECT_EQ(stream.ReadNow(buffer, sizeof buffer), 0u);
  EXPECT_FALSE(stream.AtEnd());

  ASSERT_EQ(::send(server.Get(), "abc", 3, 0), 3);
  // Closing right after sending queues the end behind the data: the next Read() gives the 3 bytes,
  // and the one after it gives 0 and sets AtEnd().
  server.Reset();
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
  EXPECT_TRUE(stream.AtEnd());
}

// With SIGPIPE at its default this process would end inside Write().
TEST(SocketTest, WritingToAClosedPeerThrowsAndDoesNotRaiseSigpipe) {
  std::optional<Listener> listener = Listener::Open(AF_INET);
  ASSERT_TRUE(listener);
  Socket socket = Socket::Connect("127.0.0.1", listener->port, 2000);
  // The accepted socket is a temporary, closed here before the first write.
  listener->Accept().Reset();
  PlainStream stream(socket, 2000);
  // The first writes may still succeed, because the kernel buffers them before the peer's reset is
  // noticed. Up to 64 blocks of 1 MiB leave ample room for the error to show.
  const std::vector<char> block(1 << 20, 'x');
  EXPECT_THROW(
      {
        for (int i = 0; i < 64; ++i) stream.Write(block.data(), block.size());
      },
      NetworkError);
}

// A resolver that does not answer until the test lets it (or half a minute
// has passed), like a name server that never replies.
class StuckResolver {
 public:
  Resolver Get() {
    // The resolver holds its own reference to the state. Connect() gives up while the lookup is
    // still waiting, so the lookup may outlive this object.
    auto state = state_;
    return [state](const std::string&, uint16_t) -> std::vector<SocketAddress> {
      std::unique_lock lock(state->mutex);
      // The predicate covers spurious wake-ups and a release that came before the wait began.
      state->released.wait_for(lock, std::chrono::seconds(30), [&] { return state->free; });
      throw NetworkError("the stuck lookup was waited for");
    };
  }
  // Frees a lookup that is still waiting, so it does not linger for the rest of the 30 seconds
  // after the test.
  ~StuckResolver() {
    std::lock_guard lock(state_->mutex);
    state_->free = true;
    state_->released.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool free = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(SocketTest, NameLookupThatNeverAnswersFailsWithinTheConnectTimeOut) {
  StuckResolver stuck;
  try {
    // The 300 ms limit is far below the resolver's 30 seconds, so Connect() can fail in time only
    // by not waiting for the lookup to return.
    Socket::Connect("stuck.example", 21, 300, {}, stuck.Get());
    ADD_FAILURE() << "connected without an address";
  } catch (const NetworkError& e) {
    EXPECT_EQ(std::string(e.what()), "name lookup of stuck.example timed out after 300 ms");
  }
  // An address needs no lookup at all.
  std::optional<Listener> listener = Listener::Open(AF_INET);
  ASSERT_TRUE(listener);
  // Were the resolver asked here, this call would throw a NetworkError after its 2 seconds.
  EXPECT_NO_THROW(Socket::Connect("127.0.0.1", listener->port, 2000, {}, stuck.Get()));
}

// A stop ends any wait at once: a lookup, a read from a silent peer.
TEST(SocketTest, StopCheckEndsWaits) {
  // Written by the presser thread and read by the stop check during the wait, hence atomic.
  std::atomic<bool> stop{false};
  std::thread presser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  // The 20-second limit lies far beyond the 200 ms before the stop, and a time-out would throw
  // NetworkError, so the exception type shows which of the two ended the wait.
  StuckResolver stuck;
  EXPECT_THROW(Socket::Connect(
                   "stuck.example", 21, 20000, [&] { return stop.load(); }, stuck.Get()),
               ETransferCancelled);
  // Joined before `stop` is reset and `presser` is used again: assigning to a thread that is still
  // joinable ends the process.
  presser.join();

  std::optional<Listener> listener = Listener::Open(AF_INET);
  ASSERT_TRUE(listener);
  stop = false;
  // The stop check given to Connect() stays with the socket: the stream below gets none of its
  // own, yet its Read() is ended by it.
  Socket socket = Socket::Connect("127.0.0.1", listener->port, 2000, [&] { return stop.load(); });
  // Kept open and silent, since closing it would end the read with 0 bytes instead of leaving it
  // to wait.
  UniqueFd server = listener->Accept();
  PlainStream stream(socket, 20000);
  presser = std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  char buffer[16];
  EXPECT_THROW(stream.Read(buffer, sizeof buffer), ETransferCancelled);
  presser.join();
}

}  // namespace
}  // namespace wendmark::net
