// The SFTP session against OpenSSH's sshd on loopback, below the worker:
// what the key exchange agreed on, the ciphers offered to servers with and
// without strict key exchange, the file-management requests checked on the
// server's disk, links in listings, the sink left alone until the server
// opens the file, transfers from an offset, the keep-alive against a server
// that drops idle clients, and waits that a silent server or the owner's
// stop ends.
#include "engine/sftp/sftp_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/sftp/kex_offer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"

namespace wendmark::sftp {
namespace {

namespace fs = std::filesystem;
using testing::RandomData;
using testing::TestServers;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot bend the bounds the wait tests put
// on the result. Fractions of a millisecond are cut off.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Fills in a password login for the test account on loopback. Each call returns a new object, so a
// test can change a time-out or set `abandoned` before it passes the settings to `Open`.
SftpSessionSettings Settings(uint16_t port) {
  const auto& s = TestServers::Get();
  SftpSessionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.user = s.user;
  settings.password = s.password;
  settings.connectTimeoutMs = 10000;
  settings.readTimeoutMs = 30000;
  // The host-key store is the worker's tests' business.
  settings.checkHostKey = [](const ServerHostKey&) {
    // Every key is reported as known and matching, whatever the server shows, so no login here can
    // end at the host-key check.
    HostKeyLookup known;
    known.check = HostKeyCheck::Match;
    return known;
  };
  return settings;
}

// A failed connect throws out of this function and the unique_ptr frees the session on the way.
// Tests of refused connects therefore put their try block around this call.
std::unique_ptr<SftpSession> Open(SftpSessionSettings settings) {
  auto session = std::make_unique<SftpSession>(std::move(settings));
  session->Open();
  return session;
}

std::unique_ptr<SftpSession> Open(uint16_t port) { return Open(Settings(port)); }

// The test account's SFTP server processes: stopped (a server that says
// nothing more), and killed afterwards.
void SignalSftpServers(const char* signal) {
  // The pattern matches the exact process name and the test account, so it reaches the server
  // processes of all that account's sessions, not of one. The exit status is dropped because pkill
  // also reports failure when no process matched, which is the normal case in TearDown.
  const std::string command =
      std::string("pkill -") + signal + " -x sftp-server -u " + TestServers::Get().user + " >/dev/null";
  (void)std::system(command.c_str());
}

// Records the order of the calls as well as the bytes. Writes that follow each other are folded
// into one event, so the expected list does not depend on the block size: Begin and then seven
// writes leave {"begin", "write"}.
class Sink final : public DataSink {
 public:
  void Begin() override { events.push_back("begin"); }
  void Write(const char* d, size_t n) override {
    if (events.empty() || events.back() != "write") events.push_back("write");
    data.append(d, n);
  }
  std::vector<std::string> events;
  std::string data;
};

// Hands out the string piece by piece and returns 0 once it is used up. With 10 bytes left and a
// buffer of 4 the reads give 4, 4, 2 and then 0.
class Source final : public DataSource {
 public:
  explicit Source(std::string d) : data_(std::move(d)) {}
  size_t Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

// Passes the running byte count to a test's hook, if one is set, and puts no limit of its own on
// the block size. The hook runs in the middle of the transfer, which lets a test act while data is
// under way.
class Observer final : public TransferObserver {
 public:
  void Progress(int64_t, int64_t current) override {
    if (onProgress) onProgress(current);
  }
  size_t MaxBlock() override { return SIZE_MAX; }
  bool StopRequested() override { return stop.load(); }
  std::function<void(int64_t)> onProgress;
  std::atomic<bool> stop{false};
};

// Each test starts with an emptied home folder. `home_` is the absolute path on the server's disk,
// and the tests build their remote paths from it.
class SftpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServers::Get().ClearHome();
    home_ = TestServers::Get().home.string();
  }
  // Runs even when an ASSERT has left the test early, so a server process a test has stopped does
  // not outlive it. SIGKILL works on a stopped process, where a milder signal would stay pending
  // until it is continued.
  void TearDown() override { SignalSftpServers("KILL"); }
  std::string home_;
};

// ------------------------------------------------------------ key exchange

TEST_F(SftpSessionTest, TheKeyExchangeTakesAesGcmAndChaChaOnlyUnderStrictKeyExchange) {
  const auto& s = TestServers::Get();
  struct Case {
    const char* name;
    uint16_t port;
    std::string cipher, mac;
  } cases[] = {
      {"every cipher offered", s.sshd_port, "aes128-gcm@openssh.com", "aead-gcm"},
      {"chacha20-poly1305 only", s.sshd_chacha_port, "chacha20-poly1305@openssh.com", "aead-poly1305"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = Open(c.port);
    const SshMethods& m = session->Methods();
    // SSH agrees on a cipher for each direction separately, so both are compared.
    EXPECT_EQ(m.cipherIn, c.cipher);
    EXPECT_EQ(m.cipherOut, c.cipher);
    // These ciphers authenticate the data themselves, so no MAC algorithm of its own is in use.
    // The session reports a name starting with "aead-" in its place.
    EXPECT_EQ(m.macIn, c.mac);
    EXPECT_EQ(m.macOut, c.mac);
    // Read from both sides' first KEXINIT on the wire; Debian's OpenSSH 9.2
    // announces it.
    EXPECT_TRUE(m.strictKex);
    EXPECT_EQ(m.hostKey, "ssh-ed25519");
    // A request and its answer show that the agreed cipher really carries data both ways, beyond
    // the names that were negotiated.
    EXPECT_EQ(session->RealPath("."), home_);
  }
}

// A server that sends its identification and a KEXINIT, reads the client's,
// and hangs up: what the client offers it is recorded.
class FakeSshServer {
 public:
  // Binds to port 0, so the system picks a free port, and reads the number back with getsockname.
  // The socket is listening before the constructor returns, so a client may connect at once even
  // if the thread has not reached accept yet.
  FakeSshServer(std::string kex, std::string ciphers, bool waitForClientKexInit)
      : kex_(std::move(kex)), ciphers_(std::move(ciphers)), waitFirst_(waitForClientKexInit) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // Started last, because `Serve` uses the listener that the lines above set up.
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown comes before the join because it wakes a thread still waiting in accept when no
  // client ever came. Without it the join would wait for good.
  ~FakeSshServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return port_; }
  // Waits until the server has read what the client sent before it hung
  // up; `client` is read only after this.
  void Finish() {
    // The join also makes what the thread wrote to `client` and `kexInitAfterMs` visible here
    // without a lock. The check lets the destructor run after this without joining twice.
    if (thread_.joinable()) thread_.join();
  }
  // The client's first KEXINIT, and how long after its identification it came.
  std::optional<KexInit> client;
  // Stays -1 when the client's identification or its KEXINIT never came.
  int64_t kexInitAfterMs = -1;

 private:
  // Writes the highest byte first, as SSH wants its integers: 258 becomes the bytes 0, 0, 1, 2.
  static void PutU32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  // An SSH name list is its length followed by the comma-separated names, with no terminator. An
  // empty list is just four zero bytes.
  static void PutList(std::string& out, const std::string& list) {
    PutU32(out, static_cast<uint32_t>(list.size()));
    out += list;
  }
  // Builds an unencrypted KEXINIT: message number 20, a 16-byte cookie, ten name lists, the flag
  // for a guessed packet and a reserved integer. The order of the lists is fixed by the protocol,
  // and the client reads them by position, so none may be left out even when empty.
  std::string KexInitPacket() const {
    std::string payload(1, '\x14');
    payload += std::string(16, 'c');
    PutList(payload, kex_);
    PutList(payload, "ssh-ed25519");
    // Once for client to server and once for server to client; the MAC list below is doubled for
    // the same reason.
    PutList(payload, ciphers_);
    PutList(payload, ciphers_);
    PutList(payload, "hmac-sha2-256");
    PutList(payload, "hmac-sha2-256");
    // The first two lists are the compression for each direction, the last two the languages,
    // which stay empty.
    for (int i = 0; i < 4; ++i) PutList(payload, i < 2 ? "none" : "");
    payload.push_back(0);
    PutU32(payload, 0);
    const size_t padding = 8 - (payload.size() + 5) % 8 + 4;
    std::string packet;
    // The length counts the padding-length byte, the payload and the padding, but not its own four
    // bytes.
    PutU32(packet, static_cast<uint32_t>(payload.size() + padding + 1));
    packet.push_back(static_cast<char>(padding));
    return packet + payload + std::string(padding, '\0');
  }
  // Serves one connection and closes it without ever answering the key exchange, so a connect to
  // this server cannot succeed. The test looks only at what the client sent until then.
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const std::string identification = "SSH-2.0-FakeServer_1.0\r\n";
    (void)::send(fd, identification.data(), identification.size(), MSG_NOSIGNAL);
    // The cookie is fixed, so both calls build the same bytes and pointer and size belong
    // together; the temporaries live until the statement ends. MSG_NOSIGNAL keeps a client that
    // has already left from ending the test process with SIGPIPE.
    if (!waitFirst_) (void)::send(fd, KexInitPacket().data(), KexInitPacket().size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[4096];
    std::optional<Clock::time_point> identified;
    const auto start = Clock::now();
    // Ends when a whole KEXINIT has been read, when the client hangs up, or when a receive returns
    // after the ten seconds are over.
    while (!client && Clock::now() - start < std::chrono::seconds(10)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      // The first newline ends the client's identification. If the KEXINIT arrives in the same
      // receive, the measured delay comes out near zero.
      if (!identified && got.find('\n') != std::string::npos) identified = Clock::now();
      // TCP may split the packet anywhere, so everything received so far is parsed again after
      // each receive until it holds a complete KEXINIT.
      client = ParseKexInitAfterIdentification(got);
    }
    if (client && identified) {
      kexInitAfterMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *identified).count();
    }
    // In this mode the server speaks second: the client has had to decide on its offer without
    // having seen this packet.
    if (waitFirst_) (void)::send(fd, KexInitPacket().data(), KexInitPacket().size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  std::string kex_, ciphers_;
  bool waitFirst_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Compares whole names, so a longer name that merely contains the wanted one does not count.
bool Offers(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Each connect must fail, since the fake server hangs up. The point is the client's KEXINIT, which
// shows whether the offer was adapted to what the server had announced by then.
TEST_F(SftpSessionTest, ChaChaIsOfferedOnlyToAServerThatAnnouncesStrictKeyExchange) {
  // A server announces strict key exchange through an extra name in its list of key-exchange
  // methods. The list without that name stands for a server that lacks it.
  const std::string strict = "curve25519-sha256,kex-strict-s-v00@openssh.com";
  const std::string chacha = "chacha20-poly1305@openssh.com";
  struct Case {
    const char* name;
    std::string kex, ciphers;
    bool waitFirst;
    bool chachaOffered;
    std::string error;  // the start of the connect's error; empty: any
  } cases[] = {
      {"strict, chacha only", strict, chacha, false, true, ""},
      {"not strict, chacha only", "curve25519-sha256", chacha, false, false,
       "no common encryption method: the server offers only the cipher chacha20-poly1305@openssh.com; this "
       "client "
       "uses only aes128-gcm@openssh.com, aes256-gcm@openssh.com, aes128-ctr, aes192-ctr, aes256-ctr "
       "(chacha20-poly1305@openssh.com only with strict key exchange, which the server does not offer"},
      {"not strict, chacha and CTR", "curve25519-sha256", chacha + ",aes128-ctr", false, false, ""},
      // A server that waits for ours first is not known in time: no chacha.
      {"strict, but waits for the client's first", strict, chacha + ",aes128-ctr", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> error;
    FakeSshServer server(c.kex, c.ciphers, c.waitFirst);
    {
      SftpSessionSettings settings = Settings(server.Port());
      settings.readTimeoutMs = 10000;
      try {
        // The session is dropped at once. If this did not throw, `error` would stay empty and the
        // ASSERT below would report it.
        Open(settings);
      } catch (const RemoteError& e) {
        error = e.what();
      }
    }
    ASSERT_TRUE(error.has_value()) << "a fake server let the client in";
    // Needed before `server.client` is read: the connect may fail while the server's thread is
    // still storing what it got.
    server.Finish();
    if (!c.error.empty()) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix and leaves the rest of the message open.
      EXPECT_EQ(error->rfind(c.error, 0), 0u) << *error;
    }
    ASSERT_TRUE(server.client.has_value()) << *error;
    EXPECT_EQ(Offers(server.client->ciphersToServer, chacha), c.chachaOffered);
    EXPECT_EQ(Offers(server.client->ciphersToClient, chacha), c.chachaOffered);
    // The client announces its own side of strict key exchange in all four cases, also to a server
    // that does not offer it.
    EXPECT_TRUE(Offers(server.client->kex, std::string(kStrictKexClient)));
    for (const std::string& mac : server.client->macsToServer) {
      EXPECT_EQ(mac.find("-etm@"), std::string::npos);
    }
    if (c.waitFirst) {
      // The client holds its KEXINIT back to see the server's first. When none comes it sends its
      // own after all, but not before 1.5 seconds have passed since its identification.
      EXPECT_GE(server.kexInitAfterMs, 1500);
    }
  }
}

// ------------------------------------------------------------ requests

TEST_F(SftpSessionTest, FileManagementRequestsChangeTheServersDisk) {
  const auto& s = TestServers::Get();
  s.WriteFile("a.txt", "hello");
  s.WriteFile("b.txt", "other");
  s.MakeFolder("dir");
  fs::create_symlink("a.txt", s.HomePath("link"));
  // A folder that can be passed through but not listed: sizes come from
  // STAT, so files in it still have one.
  s.WriteFile("hidden/in.bin", std::string(1234, 'x'));
  // Write and execute without read: the server can open a path through the folder but cannot list
  // it, so a size taken from a listing would not be found.
  fs::permissions(s.HomePath("hidden"), fs::perms::owner_write | fs::perms::owner_exec);
  auto session = Open(s.sshd_port);
  const std::string h = home_ + "/";

  const auto file = session->Stat(h + "a.txt");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->name, "a.txt");
  EXPECT_EQ(file->size, 5);
  EXPECT_FALSE(file->isDirectory);
  // The session's value must be the bare permission bits; file-type bits left in it would make the
  // two differ.
  EXPECT_EQ(file->permissions, static_cast<int32_t>(fs::status(s.HomePath("a.txt")).permissions()));
  EXPECT_TRUE(session->Stat(h + "dir")->isDirectory);
  // A missing path is an empty result and not an exception. `Size` below turns the same case into
  // -1.
  EXPECT_FALSE(session->Stat(h + "missing").has_value());
  // STAT follows the link, LSTAT does not.
  EXPECT_FALSE(session->Stat(h + "link")->isLink);
  // The text "hello" and the link's target "a.txt" both have five bytes, so it is `isLink` that
  // tells the two requests apart.
  EXPECT_EQ(session->Stat(h + "link")->size, 5);
  EXPECT_TRUE(session->LinkStat(h + "link")->isLink);
  EXPECT_EQ(session->LinkStat(h + "link")->size, 5);  // "a.txt", the link's own length
  EXPECT_EQ(session->Size(h + "hidden/in.bin"), 1234);
  EXPECT_EQ(session->Size(h + "missing"), -1);
  EXPECT_EQ(session->RealPath(h + "dir/../a.txt"), h + "a.txt");

  session->SetPermissions(h + "a.txt", 0600);
  EXPECT_EQ(fs::status(s.HomePath("a.txt")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  session->SetModified(h + "a.txt", 1234567890);
  struct stat st {};
  ASSERT_EQ(::stat(s.HomePath("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
  EXPECT_EQ(session->Stat(h + "a.txt")->modified, 1234567890);
  // A time before 1970 is refused with an error, and the session stays usable: the requests below
  // still run on it.
  EXPECT_THROW(session->SetModified(h + "a.txt", -1), RemoteError);

  session->Rename(h + "a.txt", h + "dir/c.txt");
  EXPECT_EQ(s.ReadFile("dir/c.txt").value_or(""), "hello");
  EXPECT_FALSE(fs::exists(s.HomePath("a.txt")));
  // Version 3 renames never replace: the other file stays.
  try {
    session->Rename(h + "dir/c.txt", h + "b.txt");
    ADD_FAILURE() << "no error";
  } catch (const RemoteError& e) {
    // The refusal is the server's answer and not a broken connection, so the session must still be
    // active afterwards. The message names both paths ahead of the server's reason.
    EXPECT_TRUE(e.IsReply());
    EXPECT_EQ(std::string(e.what()).rfind("cannot rename " + h + "dir/c.txt to " + h + "b.txt: ", 0), 0u);
  }
  EXPECT_EQ(s.ReadFile("b.txt").value_or(""), "other");
  EXPECT_TRUE(session->Active());
  // Gives the read permission back, so the folder can be listed and emptied when the next test
  // clears the home.
  fs::permissions(s.HomePath("hidden"), fs::perms::owner_all);
}

TEST_F(SftpSessionTest, ListingsShowLinksAsLinksWithTimesAndPermissions) {
  const auto& s = TestServers::Get();
  s.WriteFile("f.txt", "12345");
  fs::permissions(s.HomePath("f.txt"),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  s.MakeFolder("sub");
  fs::create_symlink("sub", s.HomePath("to-sub"));
  // The first entry is the access time, the second the modification time. They differ, so a
  // listing that reported the wrong one would show.
  const timespec times[2] = {{1000000000, 0}, {1111111111, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.HomePath("f.txt").c_str(), times, 0), 0);
  auto session = Open(s.sshd_port);
  // Starts as true, so the check for false proves that `ReadFolder` sets it on success too.
  bool openFailed = true;
  const auto entries = session->ReadFolder(home_, &openFailed);
  ASSERT_TRUE(entries.has_value());
  EXPECT_FALSE(openFailed);
  // Dereferences the result without a check, so it may be asked only for names that are in the
  // listing. It returns a copy.
  auto find = [&](const std::string& name) {
    return *std::find_if(entries->begin(), entries->end(),
                         [&](const RemoteEntry& e) { return e.name == name; });
  };
  const RemoteEntry f = find("f.txt");
  EXPECT_EQ(f.modified, 1111111111);
  EXPECT_EQ(f.permissions, 0640);
  EXPECT_FALSE(f.isLink);
  const RemoteEntry link = find("to-sub");
  EXPECT_TRUE(link.isLink);
  // The entry describes the link itself, not the folder it points to. Its size is therefore 3, the
  // length of the target "sub".
  EXPECT_FALSE(link.isDirectory);
  EXPECT_EQ(link.size, 3);
  EXPECT_TRUE(find("sub").isDirectory);
  EXPECT_EQ(session->List(home_).size(), entries->size());
  EXPECT_FALSE(session->ReadFolder(home_ + "/none", &openFailed).has_value());
  EXPECT_TRUE(openFailed);
}

// ------------------------------------------------------------ transfers

TEST_F(SftpSessionTest, TheSinkIsTouchedOnlyOnceTheServerHasOpenedTheFile) {
  const auto& s = TestServers::Get();
  s.WriteFile("ok.bin", RandomData(100000));
  s.WriteFile("locked.bin", "secret");
  fs::permissions(s.HomePath("locked.bin"), fs::perms::none);
  auto session = Open(s.sshd_port);
  struct Case {
    const char* name;
    std::vector<std::string> events;
    // In SFTP, 2 stands for a file that does not exist and 3 for permission denied. 0 marks the
    // case that must succeed.
    int code;  // the status of a refusal
  } cases[] = {
      {"ok.bin", {"begin", "write"}, 0},
      {"missing.bin", {}, 2},
      {"locked.bin", {}, 3},
  };
  // All three downloads use one session, so the refusals also show that a failed open leaves it
  // usable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Observer observer;
    try {
      session->Download(home_ + "/" + c.name, sink, 0, observer);
      // Reached only when the download returned. For a file that should have been refused, the
      // code is not 0 and this line fails.
      EXPECT_EQ(c.code, 0);
      EXPECT_EQ(sink.data, s.ReadFile(c.name).value_or(""));
    } catch (const RemoteError& e) {
      EXPECT_TRUE(e.IsReply()) << e.what();
      EXPECT_EQ(e.ReplyCode(), c.code);
    }
    // For a refused file the list must be empty, without even a `Begin`. A sink that creates or
    // truncates its target there would otherwise destroy a local file for nothing.
    EXPECT_EQ(sink.events, c.events);
  }
  EXPECT_TRUE(session->Active());
}

TEST_F(SftpSessionTest, TransfersFromAnOffsetContinueTheFile) {
  const auto& s = TestServers::Get();
  // The five extra bytes keep the size off any round block boundary: 3145733 bytes, split into
  // 1572866 and 1572867.
  const std::string data = RandomData(3 * 1024 * 1024 + 5);
  const size_t half = data.size() / 2;
  // The server holds the first half and stale bytes behind it.
  s.WriteFile("up.bin", data.substr(0, half) + "stale");
  s.WriteFile("down.bin", data);
  auto session = Open(s.sshd_port);
  Observer observer;
  Source rest(data.substr(half));
  // The offset applies to the remote file only: the source already starts at the second half, and
  // the size given is that of the rest. Comparing the whole file then shows a gap or an overlap at
  // the seam.
  session->Upload(rest, home_ + "/up.bin", static_cast<int64_t>(half),
                  static_cast<int64_t>(data.size() - half), observer);
  EXPECT_EQ(s.ReadFile("up.bin").value_or(""), data);

  Sink sink;
  session->Download(home_ + "/down.bin", sink, static_cast<int64_t>(half), observer);
  EXPECT_EQ(sink.data, data.substr(half));
}

// ------------------------------------------------------------ waits

TEST_F(SftpSessionTest, TheKeepAliveKeepsASessionThatTheServerWouldDropWhenIdle) {
  // Both sessions use the same server and the same wait; the keep-alive is the only difference
  // between them.
  const auto& s = TestServers::Get();
  auto kept = Open(s.sshd_idle_port);
  auto idle = Open(s.sshd_idle_port);
  // Six seconds: the server drops a client silent for four to five.
  const auto start = Clock::now();
  while (MsSince(start) < 6000) {
    kept->KeepAlive();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_NO_THROW(kept->List(home_)) << s.SshdLogTail(s.sshd_idle_log);
  EXPECT_TRUE(kept->Active());
  // The one that sent nothing was dropped: it shows as soon as it is used.
  EXPECT_THROW(idle->List(home_), RemoteError);
  // A failed request leaves the session inactive, and a keep-alive on it then reports an error
  // instead of passing quietly.
  EXPECT_FALSE(idle->Active());
  EXPECT_THROW(idle->KeepAlive(), RemoteError);
}

TEST_F(SftpSessionTest, AServerThatStopsAnsweringIsLeftWithinTheReadTimeOutOrAtTheStop) {
  const auto& s = TestServers::Get();
  s.WriteFile("big.bin", RandomData(8 * 1024 * 1024));
  struct Case {
    const char* name;
    bool download;   // else a listing
    int timeoutMs;   // the read time-out
    int stopAtMs;    // the owner's stop; 0: none
    bool stopped;    // ends with ETransferCancelled, else a time-out
    int64_t within;  // milliseconds from the server's silence
  } cases[] = {
      {"listing, time-out", false, 1500, 0, false, 3000},
      {"listing, stop", false, 60000, 300, true, 1300},
      {"download, time-out", true, 1500, 0, false, 3000},
      {"download, stop", true, 60000, 300, true, 1300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by the stopper thread and read through `abandoned` during the waits, hence atomic.
    // It is declared before the session, whose settings refer to it.
    std::atomic<bool> stop{false};
    SftpSessionSettings settings = Settings(s.sshd_port);
    // The stop cases use a minute here, so that only the stop can end them within their limit.
    settings.readTimeoutMs = c.timeoutMs;
    settings.abandoned = [&] { return stop.load(); };
    auto session = Open(settings);
    // The zero value means that the server has not been silenced yet.
    Clock::time_point silentFrom{};
    std::thread stopper;
    auto silence = [&] {
      // SIGSTOP leaves the connection open, so the client sees no hang-up, just a server that says
      // nothing more.
      SignalSftpServers("STOP");
      silentFrom = Clock::now();
      if (c.stopAtMs) {
        // A thread of its own, because the test's thread is held in the session's call until the
        // stop is noticed.
        stopper = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(c.stopAtMs));
          stop = true;
        });
      }
    };
    Observer observer;
    Sink sink;
    bool cancelled = false;
    try {
      if (c.download) {
        // Mid-transfer: the server falls silent once data has come.
        observer.onProgress = [&](int64_t current) {
          // Progress is reported again and again, but the server must be silenced once. The check
          // of the time is needed besides `joinable`, because the time-out cases start no thread.
          if (current > 0 && !stopper.joinable() && silentFrom == Clock::time_point{}) silence();
        };
        session->Download(home_ + "/big.bin", sink, 0, observer);
      } else {
        // A listing is too short to interrupt, so the server is silenced before the request goes
        // out.
        silence();
        session->ReadFolder(home_);
      }
      ADD_FAILURE() << "the wait did not end";
    } catch (const ETransferCancelled&) {
      cancelled = true;
    } catch (const RemoteError& e) {
      EXPECT_NE(std::string(e.what()).find("no answer from the server within " + std::to_string(c.timeoutMs)),
                std::string::npos)
          << e.what();
    }
    // Taken before the join, so that waiting for the thread does not count.
    const int64_t took = MsSince(silentFrom);
    // Destroying a thread that has not been joined would end the process, and this one writes to
    // `stop`, which goes away with this pass.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(cancelled, c.stopped);
    EXPECT_LT(took, c.within);
    // The lower bound shows that the stop or the time-out ended the wait, and not some earlier
    // error.
    EXPECT_GE(took, c.stopped ? c.stopAtMs : c.timeoutMs);
    // The session is still alive here and closes at the end of the pass; its server process is
    // gone by then instead of stopped.
    SignalSftpServers("KILL");
  }
}

}  // namespace
}  // namespace wendmark::sftp
