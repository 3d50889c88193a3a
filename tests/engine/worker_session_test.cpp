// The worker's FTP session, listing and navigation, driven by commands alone
// against the real servers and, for faults they won't produce, the scripted
// server.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "engine/ftp/ftp_client.h"
#include "lang/catalogue.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_servers.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

using testing::ScriptedFtpServer;
using testing::Server;
using testing::TestServers;
using testing::WorkerHarness;
namespace msg = lang::msg;

// The plain overload returns the text as it stands in the catalogue, for messages that take no
// arguments; the other one fills them in.
std::string En(int id) { return std::string(lang::MessageTable(id, 0)); }
std::string En(int id, std::vector<lang::FormatArg> args) {
  return lang::FormatArgs(lang::MessageTable(id, 0), args);
}

// The tls number follows the tests below: 0 is plain FTP, 1 asks for TLS with AUTH after
// connecting, and 2 starts TLS at once.
std::unique_ptr<TFTPCommand> Connect(uint16_t port, int tls, std::string user, std::string password) {
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpConnect;
  cmd->Server = "127.0.0.1";
  cmd->Port = port;
  cmd->Username = std::move(user);
  cmd->Password = std::move(password);
  cmd->TLSMode = tls;
  return cmd;
}

// For the real servers, whose port and login come from the shared test setup. Tests with a
// scripted server pass their own port and any name they like.
std::unique_ptr<TFTPCommand> Connect(Server server, int tls) {
  const auto& s = TestServers::Get();
  return Connect(s.Port(server), tls, s.user, s.password);
}

// The option is a function the worker calls, not a plain flag, so the answer is captured by value:
// the parameter is gone by the time it is asked for.
TWorkerOptions Trusting(bool trust) {
  TWorkerOptions o;
  o.ReadTrustSelfSigned = [trust] { return trust; };
  return o;
}

// Counts lines, not occurrences, so a line that holds the text twice adds one. A file that can't
// be opened gives 0.
int CountLines(const std::filesystem::path& file, const std::string& needle) {
  std::ifstream in(file);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// Leaves the listing connection's login (the second connection's PASS)
// unanswered until Release() or the end of the test.
class HeldListingLogin {
 public:
  // The handler gets its own copy of the shared future, so it stays usable even if a login is
  // still waiting when this object goes away.
  explicit HeldListingLogin(ScriptedFtpServer& fake) {
    fake.On("PASS", [released = released_](ScriptedFtpServer::Session& s, const std::string& arg) {
      // Connections are numbered from 0, so the session itself logs in at once and only the second
      // one waits. After 30 seconds it goes on without a release, which keeps a failed test from
      // hanging for good.
      if (s.index() == 1) released.wait_for(std::chrono::seconds(30));
      s.RunDefault("PASS", arg);
    });
  }
  // Lets a waiting login go when the test ends early. Declare the object after the server, so that
  // it is destroyed first and the server is not left with a handler that is still waiting.
  ~HeldListingLogin() { Release(); }
  HeldListingLogin(const HeldListingLogin&) = delete;
  HeldListingLogin& operator=(const HeldListingLogin&) = delete;

  void Release() {
    // Setting a promise twice throws, and the destructor calls this again after a test has
    // released the login itself. Asking for the state without waiting makes the second call do
    // nothing.
    if (released_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) release_.set_value();
  }

 private:
  // Must stay above the future, which is made from it: members are initialised in the order they
  // are declared.
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

class SessionTest : public ::testing::Test {
 protected:
  // The real servers are shared by the tests and keep their home folder, so files left by one test
  // would turn up in the listings of the next.
  void SetUp() override { TestServers::Get().ClearHome(); }
};

TEST_F(SessionTest, ConnectReportsInOrder) {
  WorkerHarness h;
  h.Post(Connect(Server::kVsftpdPlain, 0));
  ASSERT_TRUE(h.Settle());
  const std::string port = std::to_string(TestServers::Get().vsftpd_plain_port);
  const std::vector<std::string> expected = {
      "log:" + En(msg::ConnectingTo, {std::string("127.0.0.1"), port}),
      "status:" + En(msg::StatusConnecting),
      "status:" + En(msg::Connected),
      "log:" + En(msg::LoggedIn),
      "connected:1",
  };
  // The whole list is compared, so an extra event, a missing one or a changed order fails. The
  // connected event comes last, after the log and the status have already told the user.
  EXPECT_EQ(h.record().events, expected) << h.record().Dump();
}

TEST_F(SessionTest, FailedLoginShowsTheServersReplyAlone) {
  const auto& s = TestServers::Get();
  WorkerHarness h;
  h.Post(Connect(s.vsftpd_plain_port, 0, s.user, s.password + "-wrong"));
  ASSERT_TRUE(h.Settle());
  const auto logs = h.record().Logs();
  // Just two lines, the connecting message and the server's reply. The count is fatal because the
  // next check reads the second one.
  ASSERT_EQ(logs.size(), 2u) << h.record().Dump();
  EXPECT_EQ(logs[1].rfind("530 ", 0), 0u) << logs[1];  // the reply, no catalogue text around it
  EXPECT_EQ(h.record().events.back(), "connected:0");
  // The status line stays at "Connecting...".
  EXPECT_EQ(h.record().Statuses(), std::vector<std::string>{En(msg::StatusConnecting)});
}

TEST_F(SessionTest, ExplicitTlsAgainstPlainServerFailsAtAuthBeforeUser) {
  {
    // The real server shows that the connect fails, but not what was sent to it. The scripted one
    // below keeps the commands, so the same refusal can be checked line by line.
    WorkerHarness h;
    h.Post(Connect(Server::kVsftpdPlain, 1));
    ASSERT_TRUE(h.Settle());
    EXPECT_EQ(h.record().events.back(), "connected:0") << h.record().Dump();
  }
  ScriptedFtpServer fake;
  fake.On("AUTH", ScriptedFtpServer::Reply(502, "Command not implemented."));
  WorkerHarness h;
  h.Post(Connect(fake.port(), 1, "alice", "secret"));
  ASSERT_TRUE(h.Settle());
  // Waits until the server is done with the connection, so that the list of commands read next is
  // complete and its last entry really is the last.
  ASSERT_TRUE(fake.WaitUntilIdle());
  const auto sent = fake.Commands(0);
  ASSERT_FALSE(sent.empty());
  // Nothing may follow the refused AUTH. Going on without TLS would send the name and the password
  // in clear text, although the user asked for encryption.
  EXPECT_EQ(sent.back(), "AUTH TLS");
  for (const auto& line : sent) EXPECT_NE(line.rfind("USER", 0), 0u) << "USER sent after a refused AUTH";
  EXPECT_EQ(h.record().Logs().back(), "502 Command not implemented.");
  EXPECT_EQ(h.record().events.back(), "connected:0");
}

TEST_F(SessionTest, ImplicitTlsAgainstPlainServerFails) {
  // Self-signed certificates are accepted here, so that the failure can't come from the
  // certificate check and has to come from the missing TLS.
  TWorkerOptions o = Trusting(true);
  // A plain server does not answer a TLS handshake as the client expects, and both could end up
  // waiting. The shorter time-out keeps that to about three seconds.
  o.FtpReadTimeoutMs = 3000;
  WorkerHarness h(std::move(o));
  h.Post(Connect(Server::kVsftpdPlain, 2));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(h.record().events.back(), "connected:0") << h.record().Dump();
  EXPECT_FALSE(h.record().Has("log:" + En(msg::LoggedIn)));
}

TEST_F(SessionTest, SelfSignedCertificateNeedsTheOptIn) {
  // Both ways of starting TLS go through the same check, once without the opt-in and once with it,
  // on fresh workers so that no earlier answer can carry over.
  for (Server server : {Server::kVsftpdExplicit, Server::kVsftpdImplicit}) {
    const int tls = server == Server::kVsftpdExplicit ? 1 : 2;
    {
      WorkerHarness h(Trusting(false));
      h.Post(Connect(server, tls));
      ASSERT_TRUE(h.Settle());
      EXPECT_EQ(h.record().events.back(), "connected:0") << testing::ServerName(server) << h.record().Dump();
      // The reason must name the certificate. A connect that failed for some other cause would
      // also end in "connected:0" and prove nothing about the opt-in.
      EXPECT_NE(h.record().Logs().back().find("certificate"), std::string::npos) << h.record().Dump();
    }
    {
      WorkerHarness h(Trusting(true));
      h.Post(Connect(server, tls));
      // A listing after the login shows that the session is usable, data connection included, and
      // not merely accepted.
      h.Post(ftpList);
      ASSERT_TRUE(h.Settle());
      EXPECT_TRUE(h.record().Has("connected:1")) << testing::ServerName(server) << h.record().Dump();
      EXPECT_EQ(h.record().Count("list:"), 1) << h.record().Dump();
      EXPECT_FALSE(h.record().Has("list:none"));
    }
  }
}

TEST_F(SessionTest, ListingShowsParentFoldersAndFiles) {
  const auto& s = TestServers::Get();
  s.MakeFolder("sub");
  s.MakeFolder("empty");
  s.WriteFile("a.txt", "hello");
  WorkerHarness h;
  h.Post(Connect(Server::kVsftpdPlain, 0));
  h.Post(ftpList);
  // No list command follows: changing the folder lists the new one by itself, which is why two
  // listings are expected from one ftpList and one folder change.
  h.Post(ftpChangeDir, "empty");
  ASSERT_TRUE(h.Settle());
  ASSERT_EQ(h.record().listings.size(), 2u) << h.record().Dump();
  auto first = h.record().listings[0];
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], "[..] Parent folder");
  // The server's order is not part of the test, so the entries are sorted. The parent entry is
  // left out of the sort because its place at the top is.
  std::sort(first.begin() + 1, first.end());
  EXPECT_EQ(first,
            (std::vector<std::string>{"[..] Parent folder", "[Dir] empty", "[Dir] sub", "a.txt (5B)"}));
  // The empty folder: the parent entry alone, after the folder was reported.
  EXPECT_EQ(h.record().listings[1], std::vector<std::string>{"[..] Parent folder"});
  EXPECT_TRUE(h.record().Has("log:" + En(msg::Directory, {std::string("/empty")}))) << h.record().Dump();
  EXPECT_TRUE(h.record().Has("dir:/empty"));
}

TEST_F(SessionTest, ChangeToMissingFolderLogsTheRefusalAndListsTheOldFolder) {
  WorkerHarness h;
  h.Post(Connect(Server::kVsftpdPlain, 0));
  h.Post(ftpChangeDir, "no-such-folder");
  ASSERT_TRUE(h.Settle());
  const auto& ev = h.record().events;
  // Looks for the start of the line only: the text after the 550 is the server's own and may vary.
  auto refusal = std::find_if(ev.begin(), ev.end(), [](const std::string& e) {
    return e.rfind("log:" + En(msg::CommandError, {std::string("550 ")}), 0) == 0;
  });
  ASSERT_NE(refusal, ev.end()) << h.record().Dump();
  // Everything that came after the refusal. It must be exactly the folder's log line, its event
  // and a listing, so the window ends up showing the old folder and not an empty one.
  const std::vector<std::string> tail(refusal + 1, ev.end());
  ASSERT_EQ(tail.size(), 3u) << h.record().Dump();
  EXPECT_EQ(tail[0], "log:" + En(msg::Directory, {std::string("/")}));
  EXPECT_EQ(tail[1], "dir:/");
  EXPECT_EQ(tail[2].rfind("list:", 0), 0u);
  EXPECT_NE(tail[2], "list:none");
}

TEST_F(SessionTest, ListingConnectionIsOpenedOnceAndRenewedAfterReconnect) {
  ScriptedFtpServer fake;
  fake.SetList("/", "-rw-r--r-- 1 ftp ftp 3 Jan 01 10:00 x.txt\r\n");
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "one"));
  h.Post(ftpList);
  h.Post(ftpList);
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  // Two entries per listing, the parent folder and x.txt. The count of three says that none of the
  // listings failed or came back empty.
  EXPECT_EQ(h.record().Count("list:2"), 3) << h.record().Dump();
  EXPECT_EQ(fake.ConnectionCount(), 2u);  // the session and one listing connection

  h.Post(Connect(fake.port(), 0, "bob", "two"));  // replaces the session without a disconnect
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(h.record().Count("connected:0"), 0) << h.record().Dump();
  // The new listing connection logs in on a thread of its own.
  ASSERT_TRUE(fake.WaitForCommand(3, "PASS two")) << ::testing::PrintToString(fake.AllCommands());
  // Connections 0 and 1 belonged to alice, 2 is bob's session and 3 its listing connection. The
  // old listing connection may not be kept: it is logged in as the wrong user.
  ASSERT_EQ(fake.ConnectionCount(), 4u);
  const auto listing = fake.Commands(3);
  EXPECT_NE(std::find(listing.begin(), listing.end(), "USER bob"), listing.end());
  EXPECT_NE(std::find(listing.begin(), listing.end(), "PASS two"), listing.end());
  // The old session and its listing connection were closed.
  h.Post(ftpDisconnect);
  ASSERT_TRUE(h.Settle());
  EXPECT_TRUE(fake.WaitUntilIdle());
}

TEST_F(SessionTest, ListingConnectionDroppedWhileIdleIsOpenedAgain) {
  ScriptedFtpServer fake;
  fake.SetList("/", "-rw-r--r-- 1 ftp ftp 3 Jan 01 10:00 x.txt\r\n");
  std::atomic<int> lists{0};
  fake.On("LIST", [&](ScriptedFtpServer::Session& s, const std::string& arg) {
    // Its second listing finds the listing connection timed out by the server.
    if (s.index() == 1 && ++lists == 2) {
      s.Reply(421, "Timeout.");
      s.Close();
      return;
    }
    s.RunDefault("LIST", arg);
  });
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  h.Post(ftpList);  // the session's own connection
  h.Post(ftpList);
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  // Three full listings although one connection broke. The first runs on the session, the second
  // on connection 1, and the third meets the 421 there and is repeated on a new connection without
  // the user noticing.
  EXPECT_EQ(h.record().Count("list:2"), 3) << h.record().Dump();
  // The session, the listing connection that was dropped, and the one opened in its place.
  EXPECT_EQ(fake.ConnectionCount(), 3u);
}

TEST_F(SessionTest, FirstListingDoesNotWaitForTheSecondLogin) {
  ScriptedFtpServer fake;
  fake.SetList("/", "-rw-r--r-- 1 ftp ftp 3 Jan 01 10:00 x.txt\r\n");
  HeldListingLogin held(fake);
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  ASSERT_EQ(h.record().listings.size(), 1u) << h.record().Dump();
  // Entry 0 is the parent folder, so the first file is entry 1.
  EXPECT_EQ(h.record().listings[0][1], "x.txt (3B)");
  const auto session = fake.Commands(0);
  // With the second login held back, the listing can only have come over the session. Its LIST
  // there shows that the worker did not wait.
  EXPECT_NE(std::find(session.begin(), session.end(), "LIST"), session.end())
      << ::testing::PrintToString(session);
  // The listing connection's login runs on a thread of its own: wait until
  // it has sent its (still unanswered) password.
  ASSERT_TRUE(fake.WaitForCommand(1, "PASS pw")) << ::testing::PrintToString(fake.AllCommands());
  ASSERT_EQ(fake.ConnectionCount(), 2u);
  EXPECT_EQ(fake.Commands(1).back(), "PASS pw");  // still unanswered

  held.Release();
  // Once the login goes through, the next listing moves to the second connection, as the LIST
  // found there shows.
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  ASSERT_EQ(h.record().listings.size(), 2u) << h.record().Dump();
  const auto listing = fake.Commands(1);
  EXPECT_NE(std::find(listing.begin(), listing.end(), "LIST"), listing.end())
      << ::testing::PrintToString(listing);
  EXPECT_EQ(std::count(session.begin(), session.end(), "LIST"), 1);
  // A line starting with "[list] " marks a fall back to the session's own way of listing. A login
  // that is merely slow must not be taken for one that was refused.
  for (const auto& l : h.record().Logs()) EXPECT_NE(l.rfind("[list] ", 0), 0u) << l;
}

TEST_F(SessionTest, RefreshesListTheKnownFolderWithoutAskingTheSession) {
  // vsftpd answers nothing on the session while it closes a file just
  // uploaded; a refresh must not wait for that.
  ScriptedFtpServer fake;
  // Each folder holds one file, with a different name and size, so a refresh that listed the wrong
  // folder would show.
  fake.SetList("/", "-rw-r--r-- 1 ftp ftp 3 Jan 01 10:00 x.txt\r\n");
  fake.SetList("/sub", "-rw-r--r-- 1 ftp ftp 5 Jan 01 10:00 y.txt\r\n");
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  h.Post(ftpList);
  h.Post(ftpList);
  h.Post(ftpChangeDir, "sub");
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  // One listing for each command after the connect, the folder change included: the first two show
  // /, the last two /sub. Entries 1 and 3 are the refreshes that must not ask the session where it
  // is.
  ASSERT_EQ(h.record().listings.size(), 4u) << h.record().Dump();
  EXPECT_EQ(h.record().listings[1][1], "x.txt (3B)");
  EXPECT_EQ(h.record().listings[3][1], "y.txt (5B)");
  const auto session = fake.Commands(0);
  // One for the first listing, one for the folder change.
  EXPECT_EQ(std::count(session.begin(), session.end(), "PWD"), 2) << ::testing::PrintToString(session);
  // The listing connection enters /sub once and lists it twice.
  const auto listing = fake.Commands(1);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), "CWD /sub"), 1) << ::testing::PrintToString(listing);
  // One LIST for the refresh of / and two for /sub. The very first listing is missing here because
  // it ran on the session.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), "LIST"), 3) << ::testing::PrintToString(listing);
}

TEST_F(SessionTest, DisconnectEndsAListingLoginInProgress) {
  ScriptedFtpServer fake;
  fake.SetList("/", "");
  HeldListingLogin held(fake);
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  h.Post(ftpList);
  h.Post(ftpDisconnect);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.Settle());
  // The login would be held for up to 30 seconds, so finishing within 5 is possible only if the
  // disconnect ends the wait instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(h.record().Count("connected:0"), 1) << h.record().Dump();
}

// The same expectations as for the first server, held against another implementation with its own
// listing format. The blanks in the file name check that the name is taken whole and not cut at
// the first one.
TEST_F(SessionTest, SecondServerListsItsOwnWay) {
  const auto& s = TestServers::Get();
  s.MakeFolder("docs");
  s.WriteFile("notes with blanks.txt", "0123456789");
  WorkerHarness h;
  h.Post(Connect(Server::kPureFtpd, 0));
  h.Post(ftpList);
  h.Post(ftpChangeDir, "docs");
  h.Post(ftpChangeDir, "..");
  ASSERT_TRUE(h.Settle());
  ASSERT_EQ(h.record().listings.size(), 3u) << h.record().Dump();
  auto top = h.record().listings[0];
  std::sort(top.begin() + 1, top.end());
  EXPECT_EQ(top,
            (std::vector<std::string>{"[..] Parent folder", "[Dir] docs", "notes with blanks.txt (10B)"}));
  EXPECT_EQ(h.record().listings[1], std::vector<std::string>{"[..] Parent folder"});
  EXPECT_TRUE(h.record().Has("dir:/docs")) << h.record().Dump();
  // Back at the top by way of "..": the parent entry, the folder and the file, as in the first
  // listing.
  EXPECT_EQ(h.record().listings[2].size(), 3u);
}

TEST_F(SessionTest, ListingFallsBackWhenASecondLoginIsRefused) {
  ScriptedFtpServer fake;
  // The session uses up the only login the server allows, so the listing connection is always
  // refused.
  fake.LimitLoginsPerUser(1);
  // UTF-8 bytes of "é" sent as two Latin-1 characters, themselves in UTF-8.
  fake.SetList("/", "-rw-r--r-- 1 ftp ftp 3 Jan 01 10:00 caf\xC3\x83\xC2\xA9.txt\r\n");
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  h.Post(ftpList);
  h.Post(ftpList);
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  int fallbacks = 0;
  for (const auto& l : h.record().Logs()) fallbacks += l.rfind("[list] ", 0) == 0;
  // The first listing is served while the second login is still under way and logs no fall back.
  // The other two come after the refusal and log one each.
  EXPECT_EQ(fallbacks, 2) << h.record().Dump();
  ASSERT_EQ(h.record().listings.size(), 3u);
  // The first listing goes the listing connection's way while it logs in;
  // once it is refused, the session lists its own way and repairs the name.
  EXPECT_EQ(h.record().listings[0][1], "caf\xC3\x83\xC2\xA9.txt (3B)");
  // In UTF-8 the letter is the bytes C3 A9. Read as two Latin-1 characters and encoded again they
  // become C3 83 C2 A9, and the repair undoes that one step.
  EXPECT_EQ(h.record().listings[1][1], "caf\xC3\xA9.txt (3B)");
  EXPECT_EQ(h.record().listings[2][1], "caf\xC3\xA9.txt (3B)");
}

TEST_F(SessionTest, DosStyleListing) {
  ScriptedFtpServer fake;
  // The lines cover the variations of this format: a year of two or of four digits, a clock with
  // AM and PM or with 24 hours, a folder marker in place of the size, a size beyond 32 bits and
  // one of zero.
  fake.SetList("/",
               "01-31-24  10:15AM       <DIR>          Program Files\r\n"
               "12-01-2023  23:59              5000000000 backup.img\r\n"
               "02-29-24  01:00PM                    0 empty.txt\r\n");
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  ASSERT_EQ(h.record().listings.size(), 1u) << h.record().Dump();
  EXPECT_EQ(h.record().listings[0], (std::vector<std::string>{"[..] Parent folder", "[Dir] Program Files",
                                                              "backup.img (5000000000B)", "empty.txt (0B)"}));
}

TEST_F(SessionTest, NamesFromTheListingConnectionAreNotRepaired) {
  ScriptedFtpServer fake;
  fake.SetList("/", "-rw-r--r-- 1 ftp ftp 3 Jan 01 10:00 caf\xC3\x83\xC2\xA9.txt\r\n");
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  ASSERT_EQ(h.record().listings.size(), 1u) << h.record().Dump();
  // The counterpart to the repaired name above: the bytes stay as the server sent them, because a
  // name changed here would no longer match the file in later commands.
  EXPECT_EQ(h.record().listings[0][1], "caf\xC3\x83\xC2\xA9.txt (3B)");
}

TEST_F(SessionTest, FtpsNeverOpensAListingConnection) {
  const auto& s = TestServers::Get();
  const auto log = s.Log(Server::kVsftpdExplicit);
  // Sessions of earlier tests may still be writing their lines.
  for (auto size = std::filesystem::file_size(log);;) {
    // Goes on only when the log has kept its size for 300 ms. A line from an earlier session
    // written after the first count would look like a second connection of this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto now = std::filesystem::file_size(log);
    if (now == size) break;
    size = now;
  }
  // The log is shared with other tests, so only the difference between the two counts says
  // anything about this session.
  const int before = CountLines(log, "CONNECT: Client");
  WorkerHarness h(Trusting(true));
  h.Post(Connect(Server::kVsftpdExplicit, 1));
  h.Post(ftpList);
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  // The home folder is empty, so a good listing has the parent entry alone.
  EXPECT_EQ(h.record().Count("list:1"), 2) << h.record().Dump();
  EXPECT_EQ(CountLines(log, "CONNECT: Client") - before, 1) << s.LogTail(Server::kVsftpdExplicit);
}

TEST_F(SessionTest, ServerClosingMidSessionEndsIt) {
  ScriptedFtpServer fake;
  fake.On("CWD", ScriptedFtpServer::ReplyAndClose(421, "Service not available, closing control connection."));
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  h.Post(ftpChangeDir, "x");
  // Posted after the server has closed the connection. The worker must answer it with an empty
  // list, and must not report the end of the session a second time.
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  EXPECT_TRUE(h.record().Has("log:" + En(msg::CommandError, {std::string("421 Service not available, closing "
                                                                         "control connection.")})))
      << h.record().Dump();
  EXPECT_EQ(h.record().events.back(), "list:none");  // the session is no longer active
  EXPECT_EQ(h.record().Count("connected:0"), 1) << h.record().Dump();
  EXPECT_TRUE(h.record().Has("status:" + En(msg::Disconnected)));
}

TEST_F(SessionTest, RefusedCreateFolderIsNotReportedAsCreated) {
  ScriptedFtpServer fake;
  fake.On("MKD", ScriptedFtpServer::Reply(550, "Permission denied."));
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  // The blanks around the name are dropped and the one inside it stays. The command then carries
  // the full path, "MKD /new one".
  h.Post(ftpMakeDir, "  new one  ");
  ASSERT_TRUE(h.Settle());
  const auto logs = h.record().Logs();
  ASSERT_GE(logs.size(), 2u);
  // The last two lines are the server's reply and then the message about the folder. Both are
  // needed: the second says which action failed, in terms the user knows.
  EXPECT_EQ(logs[logs.size() - 2], En(msg::CommandError, {std::string("550 Permission denied.")}));
  EXPECT_EQ(logs.back(),
            En(msg::CreateFolderFailed, {std::string("new one"), std::string("550 Permission denied.")}));
  const auto sent = fake.Commands(0);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "MKD /new one"), sent.end());
}

TEST_F(SessionTest, CreateAndDeleteAreCheckedAgainstTheListing) {
  const auto& s = TestServers::Get();
  s.WriteFile("a.txt", "x");
  // Differs from the other file in case only. The server tells the two apart, the check does not.
  s.WriteFile("A.TXT", "x");
  WorkerHarness h;
  h.Post(Connect(Server::kVsftpdPlain, 0));
  h.Post(ftpList);
  h.Post(ftpMakeDir, "made");
  // The server deletes a.txt, but the check finds A.TXT: it ignores the case
  // of letters, so the delete cannot be confirmed.
  h.Post(ftpDelete, "a.txt");
  ASSERT_TRUE(h.Settle());
  EXPECT_TRUE(std::filesystem::is_directory(s.HomePath("made")));
  EXPECT_TRUE(h.record().Has("log:" + En(msg::CreatedFolder, {std::string("made")}))) << h.record().Dump();
  EXPECT_FALSE(std::filesystem::exists(s.HomePath("a.txt")));
  EXPECT_TRUE(std::filesystem::exists(s.HomePath("A.TXT")));
  // The log reports a failure although the file is gone. The check prefers an unconfirmed delete
  // to claiming one it can't see.
  EXPECT_EQ(h.record().Logs().back(),
            En(msg::DeleteFailed,
               {std::string("a.txt"), std::string("server reported success but the item still exists")}));

  auto del = std::make_unique<TFTPCommand>();
  del->CmdType = ftpDelete;
  del->RemotePath = "made";
  // Tells the worker that the item is a folder, which FTP deletes with a command other than the
  // one for files.
  del->IsDirectory = true;
  h.Post(std::move(del));
  ASSERT_TRUE(h.Settle());
  EXPECT_FALSE(std::filesystem::exists(s.HomePath("made")));
  EXPECT_TRUE(h.record().Has("log:" + En(msg::DeletedItem, {std::string("made")}))) << h.record().Dump();
}

// The server's refusal of a delete is what the user is told, whether or not
// a second connection could have checked.
TEST_F(SessionTest, RefusedDeleteIsReportedAsRefused) {
  const auto& s = TestServers::Get();
  s.WriteFile("locked/keep.txt", "keep");
  // Read and enter, but no writing. Deleting a file needs write permission on the folder that
  // holds it, so the server must refuse although the file itself was left alone.
  std::filesystem::permissions(s.HomePath("locked"), std::filesystem::perms(0555));
  {
    WorkerHarness h(Trusting(true));
    // An FTPS session opens no listing connection, so here the refusal has to be reported without
    // a second look at the folder.
    h.Post(Connect(Server::kVsftpdExplicit, 1));
    h.Post(ftpChangeDir, "/locked");
    h.Post(ftpDelete, "keep.txt");
    ASSERT_TRUE(h.Settle());
    EXPECT_TRUE(std::filesystem::exists(s.HomePath("locked/keep.txt")));
    EXPECT_FALSE(h.record().Has("log:" + En(msg::DeletedItem, {std::string("keep.txt")})))
        << h.record().Dump();
    // Ends at the reply code, because the words after it are the real server's. With the scripted
    // server below the whole line can be compared.
    const std::string refused = En(msg::DeleteFailed, {std::string("keep.txt"), std::string("550 ")});
    EXPECT_EQ(h.record().Logs().back().rfind(refused, 0), 0u) << h.record().Dump();
  }
  ScriptedFtpServer fake;
  // Plain FTP would normally have a second connection to check with. Allowing a single login takes
  // it away.
  fake.LimitLoginsPerUser(1);
  fake.SetFile("/keep.txt", "keep");
  fake.On("DELE", ScriptedFtpServer::Reply(550, "Permission denied."));
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  h.Post(ftpDelete, "keep.txt");
  ASSERT_TRUE(h.Settle());
  EXPECT_FALSE(h.record().Has("log:" + En(msg::DeletedItem, {std::string("keep.txt")}))) << h.record().Dump();
  EXPECT_EQ(h.record().Logs().back(),
            En(msg::DeleteFailed, {std::string("keep.txt"), std::string("550 Permission denied.")}));
}

// A name that is not UTF-8 is shown readably, and every command about it
// uses the bytes the server sent.
TEST_F(SessionTest, LatinOneNameIsListedDownloadedAndDeleted) {
  const auto& s = TestServers::Get();
  // The same name in two encodings: one byte E9 in Latin-1, the two bytes C3 A9 in UTF-8. The
  // server stores the first, which is not valid UTF-8.
  const std::string latin1 = "caf\xE9.txt";
  const std::string utf8 = "caf\xC3\xA9.txt";
  s.WriteFile(latin1, "hello");
  const std::filesystem::path local = std::filesystem::temp_directory_path() / "wendmark-latin1";
  // The folder has a fixed name, so a run that stopped halfway may have left files in it. An old
  // copy would make the download look as if it had worked.
  std::filesystem::remove_all(local);
  std::filesystem::create_directories(local);
  WorkerHarness h;
  h.Post(Connect(Server::kVsftpdPlain, 0));
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  ASSERT_EQ(h.record().listings.size(), 1u) << h.record().Dump();
  ASSERT_EQ(h.record().listings[0].size(), 2u) << h.record().Dump();
  EXPECT_EQ(h.record().listings[0][1], utf8 + " (5B)");
  // Commands are built from the name kept beside the listing, not from the text shown to the user,
  // which also has the size in it.
  const std::string name = h.record().names[0][1];

  auto download = std::make_unique<TFTPCommand>();
  download->CmdType = ftpDownload;
  download->LocalPath = local.string();
  download->RemotePaths = {name};
  h.Post(std::move(download));
  // Posted right after the download. The worker takes its commands in order, so the file is
  // fetched before it is deleted.
  h.Post(ftpDelete, name);
  ASSERT_TRUE(h.Settle());
  // On the local side the file carries the readable UTF-8 name, while the server's copy was
  // addressed by its own bytes.
  std::ifstream in(local / utf8);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "hello") << h.record().Dump();
  EXPECT_TRUE(h.record().Has("status:" + En(msg::StatusDownloadComplete))) << h.record().Dump();
  EXPECT_FALSE(std::filesystem::exists(s.HomePath(latin1)));
  EXPECT_TRUE(h.record().Has("log:" + En(msg::DeletedItem, {utf8}))) << h.record().Dump();
  std::filesystem::remove_all(local);
}

// When the server ends the session in the middle of a command, the window
// learns it at once, not at the next command.
TEST_F(SessionTest, ServerEndingTheSessionIsReportedAtOnce) {
  ScriptedFtpServer fake;
  fake.SetFile("/f.bin", std::string(100000, 'x'));
  // The file has 100000 bytes but only 1000 are sent before the server says 421 and closes, so the
  // session ends inside the transfer and not between two commands.
  fake.On("RETR", [](ScriptedFtpServer::Session& s, const std::string&) {
    s.Reply(150, "Opening BINARY mode data connection.");
    s.SendData(std::string(1000, 'x'));
    s.Reply(421, "Timeout.");
    s.Close();
  });
  const std::filesystem::path local = std::filesystem::temp_directory_path() / "wendmark-421";
  std::filesystem::remove_all(local);
  std::filesystem::create_directories(local);
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  auto download = std::make_unique<TFTPCommand>();
  download->CmdType = ftpDownload;
  download->RemotePath = "/f.bin";
  download->LocalPath = (local / "f.bin").string();
  h.Post(std::move(download));
  ASSERT_TRUE(h.Settle());
  // No further command was posted, so the end of the session must have been reported by the
  // download itself, and as the last event.
  EXPECT_EQ(h.record().events.back(), "connected:0") << h.record().Dump();
  EXPECT_EQ(h.record().Statuses().back(), En(msg::Disconnected)) << h.record().Dump();
  EXPECT_EQ(h.record().Count("connected:0"), 1);
  std::filesystem::remove_all(local);
}

// Keep-alive, through the fake clock: the loop waits 20 ms per turn.
TEST_F(SessionTest, KeepAliveFollowsTheIdleTime) {
  ScriptedFtpServer fake;
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  ASSERT_TRUE(h.Settle());
  // The commands are fetched anew on every call, because the server keeps adding to them.
  // Connection 0 is the session, the one that has to be kept alive.
  auto noops = [&] {
    auto c = fake.Commands(0);
    return std::count(c.begin(), c.end(), "NOOP");
  };
  // Real time, not the fake clock: 200 ms give the loop about ten turns in which to notice that
  // the clock has moved, or to show that it does nothing.
  auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };

  // One millisecond short of the 30 seconds after which a keep-alive is due. The next step adds
  // the missing one.
  h.clock().Advance(29999);
  idle();
  EXPECT_EQ(noops(), 0);
  h.clock().Advance(1);
  ASSERT_TRUE(h.RunUntil([&] { return noops() == 1; }, std::chrono::seconds(10)));
  idle();
  EXPECT_EQ(noops(), 1);  // the keep-alive restarted the idle time

  h.clock().Advance(20000);
  h.Post(ftpList);  // a command postpones the next keep-alive
  ASSERT_TRUE(h.Settle());
  // Now 35 seconds since the keep-alive but only 15 since the listing. No NOOP may be sent,
  // because the command restarted the idle time; another 15 seconds make it 30.
  h.clock().Advance(15000);
  idle();
  EXPECT_EQ(noops(), 1);
  h.clock().Advance(15000);
  ASSERT_TRUE(h.RunUntil([&] { return noops() == 2; }, std::chrono::seconds(10)));
}

// A failed keep-alive logs in again; only when that fails too does the
// session end.
TEST_F(SessionTest, FailedKeepAliveEndsTheSession) {
  ScriptedFtpServer fake;
  fake.On("NOOP", ScriptedFtpServer::CloseConnection());
  fake.On("PASS", [](ScriptedFtpServer::Session& s, const std::string& arg) {
    // The first login works and later ones are refused, so the attempt to log in again after the
    // broken keep-alive is bound to fail.
    if (s.index() == 0) return s.RunDefault("PASS", arg);
    s.Reply(530, "Login incorrect.");  // the listing connection's, and the login again
  });
  WorkerHarness h;
  h.Post(Connect(fake.port(), 0, "alice", "pw"));
  ASSERT_TRUE(h.Settle());
  h.clock().Advance(30000);
  ASSERT_TRUE(h.RunUntil([&] { return h.record().Has("connected:0"); }, std::chrono::seconds(10)))
      << h.record().Dump();
  const auto logs = h.record().Logs();
  const std::string prefix = En(msg::KeepAliveFailed, {std::string("")});
  // The failure is logged a single time, even though the login that follows fails as well; the
  // last line then gives the reason for that one.
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }),
      1)
      << h.record().Dump();
  EXPECT_EQ(logs.back(), En(msg::ConnectFailedWith, {std::string("530 Login incorrect.")}));
  // Inactive now: no further keep-alives.
  h.clock().Advance(60000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto c = fake.Commands(0);
  // Two more keep-alive intervals have passed since the session ended. The single NOOP is the one
  // that broke it.
  EXPECT_EQ(std::count(c.begin(), c.end(), "NOOP"), 1);
}

// A session the server dropped while idle is logged in again, by the
// keep-alive or by the next command, and the user never sees it end.
TEST_F(SessionTest, SessionDroppedWhileIdleIsLoggedInAgain) {
  // The drop is found in two ways: by the keep-alive, after the full idle time, or by the next
  // command, before a keep-alive is due. Both must end the same for the user.
  for (const bool keepAliveFirst : {true, false}) {
    ScriptedFtpServer fake;
    fake.SetList("/", "-rw-r--r-- 1 ftp ftp 3 Jan 01 10:00 x.txt\r\n");
    fake.AddFolder("/sub");
    fake.On("NOOP", [](ScriptedFtpServer::Session& s, const std::string& arg) {
      // Only the first connection is closed. The login that replaces it gets a higher number and
      // is answered normally.
      if (s.index() == 0) return s.Close();  // the server's idle time-out
      s.RunDefault("NOOP", arg);
    });
    WorkerHarness h;
    h.Post(Connect(fake.port(), 0, "alice", "pw"));
    h.Post(ftpChangeDir, "sub");
    ASSERT_TRUE(h.Settle());
    // One second is far below the 30 of the keep-alive, so in the second round no NOOP can find
    // the drop before the listing does.
    const uint32_t idle = keepAliveFirst ? 30000 : 1000;
    if (!keepAliveFirst) fake.Drop(0);  // closed by the server before the keep-alive's turn
    h.clock().Advance(idle);
    if (keepAliveFirst) {
      // The login message appears once for the first connect and again when the keep-alive has
      // logged in anew. Waiting for the second keeps the listing below from being the one that
      // finds the drop.
      ASSERT_TRUE(h.RunUntil([&] { return h.record().Count("log:" + En(msg::LoggedIn)) == 2; },
                             std::chrono::seconds(10)))
          << h.record().Dump();
    }
    h.Post(ftpList);
    ASSERT_TRUE(h.Settle());
    EXPECT_FALSE(h.record().Has("connected:0")) << idle << h.record().Dump();
    EXPECT_EQ(h.record().Count("log:" + En(msg::LoggedIn)), 2) << h.record().Dump();
    EXPECT_EQ(h.record().Count("list:"), 2) << h.record().Dump();  // the folder change's, and the last
    // The new login went back into the folder the user was in.
    bool back = false;
    for (const auto& connection : fake.AllCommands()) {
      back = back || std::find(connection.begin(), connection.end(), "CWD /sub") != connection.end();
    }
    EXPECT_TRUE(back) << ::testing::PrintToString(fake.AllCommands());
  }
}

TEST_F(SessionTest, NoKeepAliveWithoutSession) {
  WorkerHarness h;
  // More than three keep-alive intervals. Without a session there is nothing to keep alive, and
  // nothing may be logged or reported either.
  h.clock().Advance(100000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Drained before the check, so that an event still waiting there would reach the record and fail
  // the test.
  h.dispatcher().Drain();
  EXPECT_TRUE(h.record().events.empty()) << h.record().Dump();
}

}  // namespace
}  // namespace wendmark
