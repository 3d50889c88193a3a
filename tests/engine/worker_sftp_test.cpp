// The worker's SFTP session against OpenSSH's sshd on loopback: host keys,
// login, listing and navigation, transfers, folders, progress and stop.
// sshd does not confine the account, so remote paths are the servers' home
// folder's real path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/sftp/host_key_store.h"
#include "lang/catalogue.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::RandomData;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TempFolder;
using testing::TestServers;
using testing::WorkerHarness;

// Renders a catalogue message from table 0, so the tests compare with the catalogue's own wording
// instead of repeating it. Passing "" for the last argument gives the fixed text in front of it,
// which several tests use as a prefix: rfind(En(id, ""), 0) == 0 holds when a line starts with
// that text. This works for messages whose open argument comes at the end.
template <typename... Args>
std::string En(int id, const Args&... args) {
  return lang::Format(lang::MessageTable(id, 0), args...);
}

// "SHA256:..." of an OpenSSH public key file, computed here on its own.
std::string FingerprintOf(const fs::path& pub) {
  // The file holds the key type, the base64 blob and perhaps a remark, parted by blanks. The two
  // extractions below take the first two words and leave the rest unread.
  std::ifstream in(pub);
  std::string type, base64;
  in >> type >> base64;
  // Base64 turns four characters into three bytes, so a buffer as long as the text has room for
  // the decoded blob.
  std::string blob(base64.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                      reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of 3. Each
  // '=' at the end stands for one byte too many: "QQ==" decodes to 3 bytes, less 2 leaves the
  // single byte 'A'. Without this step the hash would cover the extra zeros.
  n -= static_cast<int>(std::count(base64.end() - 2, base64.end(), '='));
  blob.resize(static_cast<size_t>(n));
  unsigned char hash[32];
  unsigned int length = 0;
  EVP_Digest(blob.data(), blob.size(), hash, &length, EVP_sha256(), nullptr);
  // A 32-byte hash encodes to 44 characters and EVP_EncodeBlock adds a terminating NUL, so 45 of
  // these 48 bytes are written. The resize to the returned 44 drops the rest, and stripping the
  // one '=' leaves the 43 characters of OpenSSH's notation.
  std::string out(48, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), hash, 32)));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return "SHA256:" + out;
}

// The second word of a public key file, undecoded: the same text that a known-hosts line carries
// after the key type.
std::string PublicKeyBase64(const fs::path& pub) {
  std::ifstream in(pub);
  std::string type, base64;
  in >> type >> base64;
  return base64;
}

// Line ends are stripped and a last line without one still counts. A file that cannot be opened
// gives an empty vector, so a missing file shows up as a wrong count of lines.
std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A clock whose sleeps run a hook: the user pressing Stop while the speed
// limiter waits.
class HookClock final : public IClock {
 public:
  // Time stands still between sleeps. A transfer therefore seems to take no time at all, and the
  // number of sleeps depends on the bytes moved and not on how fast the machine is.
  uint32_t Ticks() override { return now_.load(); }
  void Sleep(uint32_t ms) override {
    // The time and the counter move before the hook runs, so inside the hook sleeps is the number
    // of the current sleep, counted from 1. No real waiting takes place.
    now_ += ms;
    ++sleeps;
    if (onSleep) onSleep();
  }
  // Runs on whichever thread calls Sleep, with no lock around it. Set it before the harness that
  // uses the clock is built, and let everything it captures outlive that harness.
  std::function<void()> onSleep;
  std::atomic<int> sleeps{0};

 private:
  std::atomic<uint32_t> now_{5000};
};

// Fixture for one test's worker sessions. The servers are shared by the tests, while the key
// folder and the local folder belong to the test at hand. Tests build their own WorkerHarness from
// Options() and post commands to it; Settle() must have returned before the record or the files
// are checked.
class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& s = TestServers::Get();
    // The home folder is shared with the tests that ran before, so their files have to go first:
    // the listing tests compare whole folders.
    s.ClearHome();
    home_ = s.home.string();
  }

  // Harnesses built within one test share keys_, so a later worker finds the host keys an earlier
  // one stored. That is how a restart is played through. A null clock leaves the choice of clock
  // to the worker.
  TWorkerOptions Options(std::shared_ptr<IClock> clock = nullptr) {
    TWorkerOptions o;
    o.KeyFolder = keys_.Path() / "sftpkeys";
    o.FtpConnectTimeoutMs = 10000;
    o.FtpReadTimeoutMs = 30000;
    o.Clock = std::move(clock);
    return o;
  }

  static std::unique_ptr<TFTPCommand> Connect(uint16_t port, std::string host = "127.0.0.1",
                                              std::string password = "") {
    const auto& s = TestServers::Get();
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpConnect;
    cmd->Protocol = 1;
    cmd->Server = std::move(host);
    cmd->Port = port;
    cmd->Username = s.user;
    // An empty password stands for the account's real one, so a login with an empty password
    // cannot be requested through this helper.
    cmd->Password = password.empty() ? s.password : password;
    return cmd;
  }
  static std::unique_ptr<TFTPCommand> Connect() { return Connect(TestServers::Get().sshd_port); }

  static std::unique_ptr<TFTPCommand> Command(TFTPCmdType type, std::string remotePath = {}) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = type;
    cmd->RemotePath = std::move(remotePath);
    return cmd;
  }

  // A single file fetched with Resume on: no numbered copy.
  static std::unique_ptr<TFTPCommand> ResumedDownload(const std::string& remote, const fs::path& local) {
    // In this form LocalPath names the target file itself. In a download that fills RemotePaths,
    // LocalPath is the folder the files go into.
    auto cmd = Command(ftpDownload, remote);
    cmd->LocalPath = local.string();
    cmd->Resume = true;
    return cmd;
  }

  // Has to name the same folder as KeyFolder in Options(), or the tests would read a file the
  // worker does not write.
  fs::path KnownHosts() const { return keys_.Path() / "sftpkeys" / sftp::HostKeyStore::kFileName; }

  std::string SshdLog() const {
    const auto& s = TestServers::Get();
    return s.SshdLogTail(s.sshd_log);
  }

  TempFolder keys_;
  TempFolder local_;
  std::string home_;
};

// ---------------------------------------------------------------- host keys

// Without an owner to ask (no trust handler), a key met for the first time
// is stored and trusted, as it always was; worker_ssh_login_test asks.
TEST_F(SftpTest, HostKeyIsStoredAtFirstContactAndGuardsEveryLaterConnect) {
  const auto& s = TestServers::Get();
  const std::string fingerprint = FingerprintOf(s.ssh_host_key_pub);
  const std::string name = "[127.0.0.1]:" + std::to_string(s.sshd_port);
  const std::string stored = "Host key of " + name + " stored: ED25519 key fingerprint is " + fingerprint;
  {
    // The braces end this worker before the next part begins, so what the later workers know about
    // the host comes from the file alone.
    WorkerHarness h(Options());
    h.Post(Connect());
    ASSERT_TRUE(h.Settle());
    const auto& logs = h.record().Logs();
    // The whole log is compared, which fixes the order as well: the key is stored and reported
    // before the login with the password is.
    ASSERT_EQ(logs,
              (std::vector<std::string>{En(msg::ConnectingSftpTo, "127.0.0.1", std::to_string(s.sshd_port)),
                                        stored, "Logged in with the password", En(msg::LoggedIn)}))
        << h.record().Dump() << SshdLog();
    EXPECT_EQ(h.record().Statuses(),
              (std::vector<std::string>{En(msg::StatusConnecting), En(msg::Connected)}));
    EXPECT_TRUE(h.record().Has("connected:1"));
  }
  // OpenSSH's own format, under the name OpenSSH gives a host on a port
  // other than 22.
  EXPECT_EQ(Lines(KnownHosts()),
            std::vector<std::string>{name + " ssh-ed25519 " + PublicKeyBase64(s.ssh_host_key_pub)});

  // Another key stored for the other server's port: that server's own key
  // is refused before the password goes, and the stored key stays.
  const std::string otherName = "[127.0.0.1]:" + std::to_string(s.sshd_otherkey_port);
  {
    std::ofstream(KnownHosts(), std::ios::app)
        << otherName << " ssh-ed25519 " << PublicKeyBase64(s.ssh_host_key_pub) << "\n";
  }
  const size_t otherLogBefore = testing::ReadText(s.sshd_otherkey_log).size();
  {
    // A new worker finds the first key again: no second line, no new message.
    WorkerHarness h(Options());
    h.Post(Connect());
    // Posted to the worker that is already connected to the first server. The refusal must leave
    // it disconnected, not still on the earlier session.
    h.Post(Connect(s.sshd_otherkey_port));
    ASSERT_TRUE(h.Settle());
    EXPECT_EQ(h.record().Count("log:Host key of"), 0) << h.record().Dump();
    EXPECT_EQ(h.record().Count("connected:1"), 1) << h.record().Dump();
    const auto logs = h.record().Logs();
    ASSERT_FALSE(logs.empty());
    // Both fingerprints, and the line to remove.
    EXPECT_EQ(logs.back(),
              En(msg::ConnectFailedWith,
                 "host key verification failed: " + otherName + " presented the ED25519 key " +
                     FingerprintOf(s.ssh_other_host_key_pub) + ", which differs from the ED25519 key " +
                     fingerprint + " stored for it in " + KnownHosts().string() +
                     " (line 2); if the server's key was changed on purpose, remove that line"))
        << h.record().Dump();
    EXPECT_EQ(h.record().Statuses().back(), En(msg::Disconnected));
    EXPECT_EQ(h.record().events.back(), "connected:0");
    // Still the two lines from before: the refused key is neither added nor put in place of the
    // stored one.
    EXPECT_EQ(Lines(KnownHosts()).size(), 2u);
  }
  // No password reached the server with the other key (its log is shared
  // with other tests: only what this one added counts).
  EXPECT_EQ(testing::ReadText(s.sshd_otherkey_log).substr(otherLogBefore).find(" password "),
            std::string::npos);

  {
    // The same server by another name is another host.
    WorkerHarness h(Options());
    h.Post(Connect(s.sshd_port, "localhost"));
    ASSERT_TRUE(h.Settle());
    EXPECT_TRUE(h.record().Has("log:Host key of [localhost]:" + std::to_string(s.sshd_port) +
                               " stored: ED25519 key fingerprint is " + fingerprint))
        << h.record().Dump();
    EXPECT_TRUE(h.record().Has("connected:1"));
  }
  const auto lines = Lines(KnownHosts());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("[localhost]:" + std::to_string(s.sshd_port) + " ssh-ed25519 ", 0), 0u);
}

TEST_F(SftpTest, LoginFailuresAreReportedAndLeaveNoSession) {
  const auto& s = TestServers::Get();
  // Taken from a hash of the real password, so it differs from run to run with that password and
  // is distinctive enough for the search through the log lines below to mean something.
  const std::string wrong = "not-the-password-" + Sha256Hex(s.password).substr(0, 8);
  struct Case {
    std::string name;
    uint16_t port;
    std::string password;
    // Compared as a prefix. The case with nothing listening gives just the fixed part of the
    // message, because the reason after it is left open.
    std::string expectedStart;
  } cases[] = {
      {"wrong password", s.sshd_port, wrong,
       En(msg::ConnectFailedWith, "authentication failed for " + s.user + "; tried the password (refused)")},
      {"nothing listening", 1, "", En(msg::ConnectFailedWith, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHarness h(Options());
    h.Post(Connect(c.port, "127.0.0.1", c.password));
    // Queued behind the connect without waiting, as a user's click might be. It must be answered
    // with "list:none" and not hang or bring an old listing.
    h.Post(Command(ftpList));
    ASSERT_TRUE(h.Settle());
    const auto logs = h.record().Logs();
    const auto failed = std::find_if(logs.begin(), logs.end(), [&](const std::string& line) {
      return line.rfind(En(msg::ConnectFailedWith, ""), 0) == 0;
    });
    ASSERT_NE(failed, logs.end()) << h.record().Dump();
    EXPECT_EQ(failed->rfind(c.expectedStart, 0), 0u) << *failed;
    EXPECT_EQ(h.record().Statuses().back(), En(msg::Disconnected));
    EXPECT_TRUE(h.record().Has("connected:0"));
    EXPECT_FALSE(h.record().Has("connected:1"));
    // The listing after a failed connect has no session to list.
    EXPECT_EQ(h.record().events.back(), "list:none") << h.record().Dump();
    // Looks for the password that was really sent: an empty one in the case means that Connect put
    // in the account's own. No log line may contain it.
    for (const auto& line : logs)
      EXPECT_EQ(line.find(c.password.empty() ? s.password : c.password), std::string::npos);
  }
}

TEST_F(SftpTest, KeyboardInteractiveIsAnsweredWithThePassword) {
  WorkerHarness h(Options());
  // The command is the same as for the other ports, with the password as its one credential. The
  // login succeeds if the worker offers that password by the method this server accepts.
  h.Post(Connect(TestServers::Get().sshd_kbdonly_port));
  ASSERT_TRUE(h.Settle());
  EXPECT_TRUE(h.record().Has("connected:1")) << h.record().Dump();
}

TEST_F(SftpTest, KeyFolderThatCannotBeMadeFailsTheConnectAndSaysWhy) {
  TempFolder base;
  // A plain file in the place of the parent folder makes creating the key folder fail whatever
  // rights the test runs with. Taking away permissions would not stop root.
  testing::WriteText(base.Path() / "file", "x");
  TWorkerOptions o = Options();
  o.KeyFolder = base.Path() / "file" / "sftpkeys";
  WorkerHarness h(o);
  h.Post(Connect());
  ASSERT_TRUE(h.Settle());
  const auto logs = h.record().Logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& line) {
    return line.rfind(En(msg::CommandError, "cannot create the key folder "), 0) == 0;
  })) << h.record().Dump();
  EXPECT_EQ(h.record().Statuses().back(), En(msg::Disconnected));
  EXPECT_EQ(h.record().events.back(), "connected:0");
}

// A server that accepts and then says nothing, or says something that is
// not SSH: the connect ends within the read time-out either way.
TEST_F(SftpTest, SilentOrForeignServerFailsTheConnectInTime) {
  for (const std::string& greeting : {std::string(), std::string("220 an FTP server\r\n")}) {
    SCOPED_TRACE(greeting.empty() ? "silent" : "foreign");
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    // The port stays 0, so the kernel picks a free one at bind. getsockname then writes the chosen
    // port back into address, where the connect below reads it.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Plays the server for exactly one connection. It captures the locals by reference, so it must
    // be joined before this turn of the loop ends.
    std::thread server([&] {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) return;
      // MSG_NOSIGNAL keeps a connection the worker has already closed from ending the whole test
      // process with SIGPIPE.
      if (!greeting.empty()) (void)::send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      char sink[4096];
      // Reads and discards until the worker closes its end. Closing early here would give the
      // worker an end of stream, and the time-out would go untested.
      while (::recv(client, sink, sizeof sink, 0) > 0) {
      }
      ::close(client);
    });
    TWorkerOptions o = Options();
    // Shorter than the fixture's 30 seconds and far below the 20 seconds Settle may take, so a
    // connect that ignores this limit shows as a failed Settle.
    o.FtpReadTimeoutMs = 1500;
    {
      WorkerHarness h(o);
      h.Post(Connect(ntohs(address.sin_port)));
      ASSERT_TRUE(h.Settle(std::chrono::seconds(20)));
      const auto logs = h.record().Logs();
      ASSERT_FALSE(logs.empty());
      EXPECT_EQ(logs.back().rfind(En(msg::ConnectFailedWith, ""), 0), 0u) << h.record().Dump();
      EXPECT_EQ(h.record().Statuses().back(), En(msg::Disconnected));
      EXPECT_EQ(h.record().events.back(), "connected:0");
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // The shutdown of the listener above wakes an accept that is still waiting, so the join
    // returns even if the worker never connected.
    server.join();
  }
}

// ---------------------------------------------------------------- listing

TEST_F(SftpTest, ListingStartsAtTheRootAndFollowsTheFolderRules) {
  const auto& s = TestServers::Get();
  s.MakeFolder("sub/deeper");
  s.WriteFile("a.txt", "hello");
  s.WriteFile("sub/b.bin", std::string(1234, 'b'));
  // The link's own size is the length of its target text: "sub" has 3 characters, hence the "(3B)"
  // expected below. Following the link would show a folder instead.
  fs::create_symlink("sub", s.HomePath("link-to-sub"));
  WorkerHarness h(Options());
  h.Post(Connect());
  h.Post(Command(ftpList));
  h.Post(Command(ftpChangeDir, home_));
  h.Post(Command(ftpChangeDir, "sub"));
  h.Post(Command(ftpChangeDir, ".."));
  // "." goes up one level just as ".." does: posted while the current folder is home_, it leads to
  // home_'s parent, the fourth folder in the list of dir events below.
  h.Post(Command(ftpChangeDir, "."));
  ASSERT_TRUE(h.Settle());
  const auto& listings = h.record().listings;
  ASSERT_EQ(listings.size(), 5u) << h.record().Dump();
  // The root, with the server's own "." and "..", each a folder.
  EXPECT_EQ(listings[0][0], "[..] Parent folder");
  EXPECT_NE(std::find(listings[0].begin(), listings[0].end(), "[Dir] ."), listings[0].end());
  EXPECT_NE(std::find(listings[0].begin(), listings[0].end(), "[Dir] .."), listings[0].end());
  EXPECT_NE(std::find(listings[0].begin(), listings[0].end(), "[Dir] tmp"), listings[0].end());

  auto home = listings[1];
  // The server may send entries in any order, so they are sorted before the comparison. The first
  // entry is left out of the sort to check that "[..] Parent folder" really leads the list.
  std::sort(home.begin() + 1, home.end());
  // The link to a folder is listed as a file, with the link's own size.
  EXPECT_EQ(home, (std::vector<std::string>{"[..] Parent folder", "[Dir] .", "[Dir] ..", "[Dir] sub",
                                            "a.txt (5B)", "link-to-sub (3B)"}));
  auto sub = listings[2];
  std::sort(sub.begin() + 1, sub.end());
  EXPECT_EQ(sub, (std::vector<std::string>{"[..] Parent folder", "[Dir] .", "[Dir] ..", "[Dir] deeper",
                                           "b.bin (1234B)"}));
  const std::string parent = fs::path(home_).parent_path().string();
  // The four folder changes each report the absolute path they arrive at. The plain ftpList at the
  // start changes nothing and so adds no entry.
  std::vector<std::string> dirs;
  for (const auto& e : h.record().events)
    if (e.rfind("dir:", 0) == 0) dirs.push_back(e.substr(4));
  EXPECT_EQ(dirs, (std::vector<std::string>{home_, home_ + "/sub", home_, parent}));
  EXPECT_TRUE(h.record().Has("log:" + En(msg::Directory, home_ + "/sub")));
}

TEST_F(SftpTest, FolderThatCannotBeOpenedIsReportedThenTheNextListingWorks) {
  const auto& s = TestServers::Get();
  const fs::path closed = s.MakeFolder("closed");
  fs::permissions(closed, fs::perms::none);
  WorkerHarness h(Options());
  h.Post(Connect());
  h.Post(Command(ftpChangeDir, home_ + "/closed"));
  h.Post(Command(ftpChangeDir, home_ + "/missing"));
  // A folder that cannot be opened still becomes the current one. From home_/missing, ".." leads
  // to home_, whose listing holds "closed"; had the failed changes been undone, it would have
  // listed the root.
  h.Post(Command(ftpChangeDir, ".."));
  ASSERT_TRUE(h.Settle());
  // Opened again ahead of the checks, because the ASSERT_EQ below may end the test and a closed
  // folder would stay behind for the next clean-up.
  fs::permissions(closed, fs::perms::owner_all);
  EXPECT_TRUE(h.record().Has("log:" + En(msg::ListCannotOpenDir, home_ + "/closed"))) << h.record().Dump();
  EXPECT_TRUE(h.record().Has("log:" + En(msg::ListCannotOpenDir, home_ + "/missing")));
  EXPECT_EQ(h.record().Count("list:none"), 2);
  ASSERT_EQ(h.record().listings.size(), 1u);
  EXPECT_NE(std::find(h.record().listings[0].begin(), h.record().listings[0].end(), "[Dir] closed"),
            h.record().listings[0].end());
}

// ---------------------------------------------------------------- transfers

TEST_F(SftpTest, FilesGoUpAndComeBackByteForByte) {
  const auto& s = TestServers::Get();
  s.MakeFolder("up");
  // The odd 17 bytes make the size 3145745, so the last block is a short one and an error in
  // handling the remainder would change the hash.
  const std::string big = RandomData(3 * 1024 * 1024 + 17);
  const std::string small = RandomData(1000);
  const fs::path src = local_.Path() / "src";
  fs::create_directories(src / "tree" / "inner");
  testing::WriteText(src / "big.bin", big);
  testing::WriteText(src / "Grüße €.txt", small);
  testing::WriteText(src / "empty", "");
  testing::WriteText(src / "tree" / "inner" / "t.txt", "tree");

  WorkerHarness h(Options());
  h.Post(Connect());
  h.Post(Command(ftpChangeDir, home_ + "/up"));
  auto up = std::make_unique<TFTPCommand>();
  up->CmdType = ftpUpload;
  up->LocalPaths = {(src / "big.bin").string(), (src / "Grüße €.txt").string(), (src / "empty").string(),
                    (src / "tree").string()};
  // Runs parallel to LocalPaths: entry i is the remote folder that local item i goes into, so both
  // lists need the same length.
  up->RemotePaths = std::vector<std::string>(4, home_ + "/up");
  h.Post(std::move(up));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(Sha256OfFile(s.HomePath("up/big.bin")), Sha256Hex(big)) << h.record().Dump();
  EXPECT_EQ(Sha256OfFile(s.HomePath("up/Grüße €.txt")), Sha256Hex(small));
  EXPECT_EQ(fs::file_size(s.HomePath("up/empty")), 0u);
  EXPECT_EQ(s.ReadFile("up/tree/inner/t.txt").value_or(""), "tree");
  const auto statuses = h.record().Statuses();
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[statuses.size() - 1], En(msg::RefreshingFileList));
  EXPECT_EQ(statuses[statuses.size() - 2], En(msg::StatusUploadComplete));
  EXPECT_TRUE(h.record().Has("status:" + En(msg::StatusUploadingFile, "Grüße €.txt")));
  // Progress like FTP: one begin, one end, the first report at 0 of the total.
  EXPECT_EQ(h.record().Count("begin"), 1);
  EXPECT_EQ(h.record().Count("end"), 1);
  // The total is that of the single file, 3145745 for big.bin, and not the sum over the four
  // items, although the command as a whole has one begin and one end.
  EXPECT_TRUE(h.record().Has("progress:0/" + std::to_string(big.size())));

  // Back down, twice: with Resume off a local copy of the same size gets a
  // numbered name; with Resume on a partial copy is completed.
  const fs::path down = local_.Path() / "down";
  fs::create_directories(down);
  // The same command twice. The first round finds no local files and uses the plain names; the
  // second finds copies of equal size and has to go to "big (1).bin" and "Grüße € (1).txt".
  for (int round = 0; round < 2; ++round) {
    auto get = std::make_unique<TFTPCommand>();
    get->CmdType = ftpDownload;
    get->RemotePaths = {home_ + "/up/big.bin", home_ + "/up/Grüße €.txt", home_ + "/up/empty"};
    get->LocalPath = down.string();
    h.Post(std::move(get));
  }
  auto single = ResumedDownload(home_ + "/up/big.bin", down / "big.bin");
  testing::WriteText(down / "big.bin", big.substr(0, 1000));
  h.Post(std::move(single));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(Sha256OfFile(down / "big.bin"), Sha256Hex(big)) << h.record().Dump();
  EXPECT_EQ(Sha256OfFile(down / "big (1).bin"), Sha256Hex(big));
  EXPECT_EQ(Sha256OfFile(down / "Grüße €.txt"), Sha256Hex(small));
  EXPECT_EQ(Sha256OfFile(down / "Grüße € (1).txt"), Sha256Hex(small));
  // An empty file has no size to match: it is replaced, never numbered.
  EXPECT_TRUE(fs::exists(down / "empty"));
  EXPECT_FALSE(fs::exists(down / "empty (1)"));
  EXPECT_TRUE(h.record().Has(
      "log:" + En(msg::DownloadingFromTo, home_ + "/up/big.bin", (down / "big (1).bin").string())));
  EXPECT_EQ(h.record().Statuses().back(), En(msg::StatusDownloadComplete));
}

TEST_F(SftpTest, FirstFailingItemEndsTheCommand) {
  const auto& s = TestServers::Get();
  s.MakeFolder("up");
  testing::WriteText(local_.Path() / "one.txt", "one");
  testing::WriteText(local_.Path() / "three.txt", "three");
  WorkerHarness h(Options());
  h.Post(Connect());
  auto up = std::make_unique<TFTPCommand>();
  up->CmdType = ftpUpload;
  // The missing file stands in the middle: one.txt shows that the command got under way, and
  // three.txt, which exists, must not be sent after the failure.
  up->LocalPaths = {(local_.Path() / "one.txt").string(), (local_.Path() / "missing.txt").string(),
                    (local_.Path() / "three.txt").string()};
  up->RemotePaths = std::vector<std::string>(3, home_ + "/up");
  h.Post(std::move(up));
  auto get = std::make_unique<TFTPCommand>();
  get->CmdType = ftpDownload;
  // The first and the third item are the same file on purpose. Were the third fetched after the
  // failure, it would meet a local copy of equal size and leave "one (1).txt", which is checked
  // for below.
  get->RemotePaths = {home_ + "/up/one.txt", home_ + "/up/nothing-here", home_ + "/up/one.txt"};
  get->LocalPath = (local_.Path() / "down").string();
  fs::create_directories(local_.Path() / "down");
  h.Post(std::move(get));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(s.ReadFile("up/one.txt").value_or(""), "one");
  EXPECT_FALSE(s.ReadFile("up/three.txt").has_value());
  const auto& ev = h.record().events;
  const auto failedUp = std::find(ev.begin(), ev.end(), "status:" + En(msg::StatusUploadFailed));
  ASSERT_NE(failedUp, ev.end()) << h.record().Dump();
  // Each file's steps are logged, a missing one as such.
  EXPECT_EQ(*std::prev(failedUp),
            "log:" + En(msg::ErrFileNotFound, (local_.Path() / "missing.txt").string()));
  // No refresh after a failed upload.
  EXPECT_EQ(h.record().Count("status:" + En(msg::RefreshingFileList)), 0);
  EXPECT_EQ(h.record().Count("list"), 0);
  EXPECT_EQ(h.record().Statuses().back(), En(msg::StatusDownloadFailed));
  EXPECT_EQ(h.record().Count("log:" + En(msg::Downloaded, "")), 1) << h.record().Dump();
  EXPECT_FALSE(fs::exists(local_.Path() / "down" / "one (1).txt"));
}

// Resume continues a file cut in half, both ways, with the texts FTP logs;
// only the rest moves.
TEST_F(SftpTest, ResumeContinuesAFileCutInHalfBothWays) {
  const auto& s = TestServers::Get();
  const std::string data = RandomData(64 * 1024 * 1024);
  const size_t half = data.size() / 2;
  WorkerHarness h(Options());
  h.Post(Connect());
  ASSERT_TRUE(h.Settle());

  testing::WriteText(local_.Path() / "up.bin", data);
  // The remote part has to be a true prefix of the local file. The worker goes on from its size,
  // 33554432 bytes, and the hash at the end covers old and new bytes together.
  s.WriteFile("up.bin", data.substr(0, half));
  auto up = Command(ftpUpload);
  up->LocalPath = (local_.Path() / "up.bin").string();
  up->RemotePath = home_;
  up->Resume = true;
  h.Post(std::move(up));
  ASSERT_TRUE(h.Settle());
  EXPECT_TRUE(h.record().Has("log:" + En(msg::ResumingUploadFrom, std::to_string(half))))
      << h.record().Dump();
  // Progress counts what is left to move: of 64 MiB with half already there, the total is 33554432
  // and reporting starts again at 0.
  EXPECT_TRUE(h.record().Has("progress:0/" + std::to_string(data.size() - half))) << h.record().Dump();
  EXPECT_EQ(Sha256Hex(s.ReadFile("up.bin").value_or("")), Sha256Hex(data));

  s.WriteFile("down.bin", data);
  testing::WriteText(local_.Path() / "down.bin", data.substr(0, half));
  h.Post(ResumedDownload(home_ + "/down.bin", local_.Path() / "down.bin"));
  ASSERT_TRUE(h.Settle());
  EXPECT_TRUE(h.record().Has("log:" + En(msg::ResumingDownloadFrom, std::to_string(half))))
      << h.record().Dump();
  EXPECT_TRUE(h.record().Has("log:" + En(msg::DownloadedResumed, (local_.Path() / "down.bin").string())))
      << h.record().Dump();
  EXPECT_EQ(Sha256OfFile(local_.Path() / "down.bin"), Sha256Hex(data));
}

TEST_F(SftpTest, SpeedLimitAndStopWorkAsForFtp) {
  const auto& s = TestServers::Get();
  const std::string data = RandomData(2 * 1024 * 1024);
  s.WriteFile("big.bin", data);
  testing::WriteText(local_.Path() / "up.bin", data);
  auto clock = std::make_shared<HookClock>();
  // The hook needs the harness and the harness needs the clock, so the clock comes first and the
  // hook reads this pointer later. It is set before a command is posted, hence before the limiter
  // can sleep.
  WorkerHarness* harness = nullptr;
  // Stop on the limiter's third sleep.
  clock->onSleep = [&] {
    if (clock->sleeps == 3) harness->worker().SetCancelRequested(true);
  };
  WorkerHarness h(Options(clock));
  harness = &h;
  h.Post(Connect());
  ASSERT_TRUE(h.Settle());
  h.worker().SetMaxSpeedKBps(100);

  h.Post(ResumedDownload(home_ + "/big.bin", local_.Path() / "big.bin"));
  ASSERT_TRUE(h.Settle());
  // Three windows of 51200 bytes at 100 KB/s, then the stop at the next block.
  EXPECT_EQ(clock->sleeps.load(), 3);
  const int64_t kept = static_cast<int64_t>(fs::file_size(local_.Path() / "big.bin"));
  // At least the three full windows, 153600 bytes, but not the whole 2097152. The comparison below
  // shows that the part kept is an exact beginning of the file, which a later resume depends on.
  EXPECT_GE(kept, 3 * 51200);
  EXPECT_LT(kept, static_cast<int64_t>(data.size()));
  EXPECT_EQ(data.substr(0, static_cast<size_t>(kept)), testing::ReadText(local_.Path() / "big.bin"));
  EXPECT_TRUE(h.record().Has("log:" + En(msg::CommandError, "-1 Transfer cancelled by user")))
      << h.record().Dump();
  EXPECT_EQ(h.record().Statuses().back(), En(msg::StatusDownloadStopped));
  EXPECT_EQ(h.record().Count("begin"), 1);
  EXPECT_EQ(h.record().Count("end"), 1);
  EXPECT_TRUE(h.record().Has("progress:0/" + std::to_string(data.size())));

  // The same for an upload; the session is still usable after the stop.
  clock->sleeps = 0;
  // With the counter back at 0 the hook fires again on the third sleep. The test does not clear
  // the cancel request itself, so reaching three sleeps also shows that the earlier stop does not
  // carry over to this command.
  auto up = std::make_unique<TFTPCommand>();
  up->CmdType = ftpUpload;
  up->LocalPath = (local_.Path() / "up.bin").string();
  up->RemotePath = home_;
  h.Post(std::move(up));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(clock->sleeps.load(), 3);
  EXPECT_LT(fs::file_size(s.HomePath("up.bin")), data.size());
  EXPECT_EQ(h.record().Count("status:" + En(msg::StatusUploadStopped)), 1) << h.record().Dump();
  EXPECT_EQ(h.record().Count("begin"), 2);
  EXPECT_EQ(h.record().Count("end"), 2);
  // Refreshed after the stop, the session still up.
  EXPECT_EQ(h.record().Count("list:"), 1);
  // A stopped upload refreshes the listing, whereas a failed one does not, as
  // FirstFailingItemEndsTheCommand checks.
  EXPECT_EQ(h.record().Count("list:none"), 0);
}

TEST_F(SftpTest, LosingTheServerMidFileIsAFailureAndEndsTheSession) {
  const auto& s = TestServers::Get();
  const std::string data = RandomData(1024 * 1024);
  s.WriteFile("big.bin", data);
  auto clock = std::make_shared<HookClock>();
  // The server's SFTP process dies while the limiter waits.
  clock->onSleep = [&] {
    if (clock->sleeps == 1) {
      // pkill returns 0 only if it found a process to kill, so the check also shows that a server
      // process was there. It hits each sftp-server of this account, which is why tests sharing
      // the account cannot run alongside this one.
      EXPECT_EQ(std::system(("pkill -KILL -x sftp-server -u " + s.user).c_str()), 0);
    }
  };
  WorkerHarness h(Options(clock));
  h.Post(Connect());
  ASSERT_TRUE(h.Settle());
  h.worker().SetMaxSpeedKBps(100);
  h.Post(ResumedDownload(home_ + "/big.bin", local_.Path() / "big.bin"));
  // Already queued when the server dies. It must find no session and end in "list:none", the last
  // event.
  h.Post(Command(ftpList));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(h.record().Count("log:" + En(msg::Downloaded, "")), 0) << h.record().Dump();
  EXPECT_EQ(h.record().Count("log:" + En(msg::DownloadError, "")), 1);
  const auto statuses = h.record().Statuses();
  ASSERT_GE(statuses.size(), 2u);
  // The order matters to the user: first the transfer is reported as failed, then the session as
  // disconnected.
  EXPECT_EQ(statuses[statuses.size() - 2], En(msg::StatusDownloadFailed));
  EXPECT_EQ(statuses.back(), En(msg::Disconnected));
  EXPECT_TRUE(h.record().Has("connected:0"));
  EXPECT_EQ(h.record().events.back(), "list:none");
}

// ---------------------------------------------------------------- keep-alive

// Time that runs ten seconds a look: the worker's keep-alive is due at every
// turn of its loop (half a second of real time).
class RushingClock final : public IClock {
 public:
  // The addition returns the new value, so two looks in a row are 10000 ms apart: the first gives
  // 15000, the second 25000. The sum wraps around as an unsigned 32-bit tick count does.
  uint32_t Ticks() override { return now_ += 10000; }
  void Sleep(uint32_t) override {}

 private:
  std::atomic<uint32_t> now_{5000};
};

TEST_F(SftpTest, TheKeepAliveKeepsTheSessionOfAServerThatDropsIdleClients) {
  const auto& s = TestServers::Get();
  // Without keep-alives (the real clock: none is due within the wait) the
  // server drops the session; with them it keeps it.
  for (const bool keepAlive : {false, true}) {
    SCOPED_TRACE(keepAlive ? "keep-alives due" : "no keep-alive due");
    WorkerHarness h(Options(keepAlive ? std::make_shared<RushingClock>() : SystemClock()));
    h.Post(Connect(s.sshd_idle_port));
    ASSERT_TRUE(h.Settle());
    ASSERT_TRUE(h.record().Has("connected:1")) << h.record().Dump();
    // Real seconds, because the idle limit belongs to the server and runs on its own clock. The
    // wait has to stay longer than that limit, or the case without keep-alives would find its
    // session still open.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    h.Post(Command(ftpChangeDir, home_));
    ASSERT_TRUE(h.Settle());
    // Zero in both cases for different reasons: without a due keep-alive none is tried, and with
    // them each one must succeed.
    EXPECT_EQ(h.record().Count("log:" + En(msg::KeepAliveFailed, "")), 0) << h.record().Dump();
    if (keepAlive) {
      EXPECT_EQ(h.record().listings.size(), 1u) << h.record().Dump() << s.SshdLogTail(s.sshd_idle_log);
      EXPECT_FALSE(h.record().Has("connected:0"));
    } else {
      EXPECT_TRUE(h.record().listings.empty()) << h.record().Dump();
      EXPECT_TRUE(h.record().Has("connected:0"));
      EXPECT_EQ(h.record().Statuses().back(), En(msg::Disconnected));
    }
  }
}

// ---------------------------------------------------------------- folders

TEST_F(SftpTest, CreateAndDeleteReportWhatTheServerDid) {
  const auto& s = TestServers::Get();
  s.WriteFile("full/x.txt", "x");
  s.WriteFile("gone.txt", "g");
  s.MakeFolder("sub");
  s.MakeFolder("empty");
  WorkerHarness h(Options());
  h.Post(Connect());
  // The relative names in the commands below count from the current folder, which would otherwise
  // still be the root.
  h.Post(Command(ftpChangeDir, home_));
  // The blanks around the name are cut off: the folder made on the server and the one named in the
  // log are both "made".
  h.Post(Command(ftpMakeDir, "  made  "));
  // A relative path below the current folder, and an absolute one.
  h.Post(Command(ftpMakeDir, "sub/new"));
  h.Post(Command(ftpMakeDir, home_ + "/abs"));
  auto emptyDel = Command(ftpDelete, "empty");
  emptyDel->IsDirectory = true;
  h.Post(std::move(emptyDel));
  auto del = Command(ftpDelete, "full");
  // Deleting a folder does not reach into it. "full" still holds x.txt, so the server refuses, the
  // file must survive, and the log names the folder with the reason after it.
  del->IsDirectory = true;
  h.Post(std::move(del));
  h.Post(Command(ftpDelete, "gone.txt"));
  ASSERT_TRUE(h.Settle());
  EXPECT_TRUE(fs::is_directory(s.HomePath("made")));
  EXPECT_TRUE(h.record().Has("log:" + En(msg::CreatedFolder, "made"))) << h.record().Dump();
  EXPECT_TRUE(fs::is_directory(s.HomePath("sub/new")));
  EXPECT_TRUE(fs::is_directory(s.HomePath("abs")));
  EXPECT_FALSE(fs::exists(s.HomePath("empty")));
  EXPECT_TRUE(h.record().Has("log:" + En(msg::DeletedItem, "empty")));
  EXPECT_TRUE(fs::exists(s.HomePath("full/x.txt")));
  const auto logs = h.record().Logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
    return line.rfind(En(msg::DeleteFailed, "full", ""), 0) == 0;
  })) << h.record().Dump();
  EXPECT_FALSE(fs::exists(s.HomePath("gone.txt")));
  EXPECT_TRUE(h.record().Has("log:" + En(msg::DeletedItem, "gone.txt")));
}

}  // namespace
}  // namespace wendmark
