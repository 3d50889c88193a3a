// The user's ~/.ssh/config at connect, against sshd on loopback: an alias
// stands for its HostName, Port and User; its IdentityFile logs in; a
// ProxyJump passes through the test run's jump host (one hop and two), each
// hop's host key asked about and its login by key only, and files cross it
// whole. A jump host that will not forward, or whose key is refused, fails
// the connect without reaching the server behind it. HOME is a folder of the
// test's; no agent is used.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lang/catalogue.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::TempFolder;
using testing::TestServers;
using testing::WorkerHarness;
using testing::WriteText;

template <typename... Args>
std::string En(int id, const Args&... args) {
  return lang::Format(lang::MessageTable(id, 0), args...);
}

std::string HostPort(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

class SshConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServers::Get().ClearHome();
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.Path().c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    fs::create_directories(home_.Path() / ".ssh");
    fs::create_directories(key_.parent_path());
    // The key the jump host and sshd-pubkey take, kept where only the
    // configuration names it (not among the usual ~/.ssh/id_* files).
    fs::copy_file(TestServers::Get().ssh_client_key, key_);
    fs::permissions(key_, fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
  }

  // ~/.ssh/config with the test's hosts and `extra` first (first value wins).
  void WriteConfig(const std::string& extra = {}) {
    const auto& s = TestServers::Get();
    WriteText(
        home_.Path() / ".ssh" / "config",
        extra +
            "Host plain\n"
            "  HostName 127.0.0.1\n"
            "  Port " +
            std::to_string(s.sshd_port) + "\n  User " + s.user +
            "\n"
            "Host keyed\n"
            "  HostName 127.0.0.1\n"
            "  Port " +
            std::to_string(s.sshd_pubkey_port) + "\n  User " + s.user + "\n  IdentityFile " + key_.string() +
            "\n  IdentitiesOnly yes\n"
            "Host behind\n"
            "  HostName 127.0.0.1\n"
            "  Port " +
            std::to_string(s.sshd_port) + "\n  User " + s.user +
            "\n  ProxyJump jump\n"
            "Host behind2\n"
            "  HostName 127.0.0.1\n"
            "  Port " +
            std::to_string(s.sshd_port) + "\n  User " + s.user +
            "\n  ProxyJump jump,jump\n"
            "Host closed\n"
            "  HostName 127.0.0.1\n"
            "  Port " +
            std::to_string(s.sshd_kbdonly_port) + "\n  User " + s.user +
            "\n  ProxyJump jump\n"
            "Host jump\n"
            "  HostName 127.0.0.1\n"
            "  Port " +
            std::to_string(s.sshd_jump_port) + "\n  User " + s.user + "\n  IdentityFile ~/keys/jump_key\n");
  }

  // A worker that answers every host-key question with `choice` and writes
  // down which server asked.
  std::unique_ptr<WorkerHarness> Worker(TTrustChoice choice = TTrustChoice::Once) {
    TWorkerOptions o;
    o.KeyFolder = data_.Path() / "sftpkeys";
    o.FtpConnectTimeoutMs = 10000;
    auto h = std::make_unique<WorkerHarness>(std::move(o), std::function<void(WorkerCore&)>{}, false);
    TFTPWorkerEvents events = h->record().Events();
    events.OnTrustQuestion = [this, choice](const TTrustQuestion& q, TTrustReply reply) {
      asked_.push_back(q.Host + ":" + std::to_string(q.Port));
      reply->Give(choice);
    };
    h->worker().Start(std::move(events));
    return h;
  }

  // A connect to `alias` as typed in the window: SSH's port, no user unless
  // given, the test account's password.
  static std::unique_ptr<TFTPCommand> Connect(const std::string& alias, const std::string& user = {},
                                              int port = 22) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->Protocol = 1;
    cmd->Server = alias;
    cmd->Port = port;
    cmd->Username = user;
    cmd->Password = TestServers::Get().password;
    return cmd;
  }

  static bool Connected(WorkerHarness& h) { return h.record().Count("connected:1") > 0; }

  static bool Logged(WorkerHarness& h, const std::string& text) {
    const auto logs = h.record().Logs();
    return std::any_of(logs.begin(), logs.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  static void Disconnect(WorkerHarness& h) {
    auto bye = std::make_unique<TFTPCommand>();
    bye->CmdType = ftpDisconnect;
    h.Post(std::move(bye));
    EXPECT_TRUE(h.Settle());
  }

  TempFolder data_;
  TempFolder home_;
  TempFolder local_;
  fs::path key_ = home_.Path() / "keys" / "jump_key";
  std::optional<std::string> savedHome_;
  std::vector<std::string> asked_;
};

TEST_F(SshConfigTest, AnAliasTakesItsHostPortUserAndKeyFromTheFile) {
  const auto& s = TestServers::Get();
  WriteConfig();
  struct Case {
    std::string alias;
    uint16_t port;  // where it must have gone
    bool viaKey;    // logged in with the file's IdentityFile
  } cases[] = {{"plain", s.sshd_port, false}, {"keyed", s.sshd_pubkey_port, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    asked_.clear();
    auto h = Worker();
    h->Post(Connect(c.alias));
    h->Post(ftpList);
    ASSERT_TRUE(h->Settle());
    EXPECT_TRUE(Connected(*h)) << h->record().Dump();
    EXPECT_EQ(asked_, std::vector<std::string>{HostPort(c.port)});
    EXPECT_TRUE(Logged(*h, c.alias + " is " + s.user + "@127.0.0.1:" + std::to_string(c.port)))
        << h->record().Dump();
    EXPECT_EQ(Logged(*h, "Logged in with the key ~/keys/jump_key"), c.viaKey) << h->record().Dump();
    Disconnect(*h);
  }
}

TEST_F(SshConfigTest, WhatIsTypedWinsOverTheFile) {
  const auto& s = TestServers::Get();
  // A port other than 22 and a user typed: "plain" goes to sshd-kbdonly as
  // the typed user (who does not exist there, so the login fails), not to
  // the file's port and user.
  WriteConfig();
  auto h = Worker();
  h->Post(Connect("plain", "nobody-such", s.sshd_kbdonly_port));
  ASSERT_TRUE(h->Settle());
  EXPECT_FALSE(Connected(*h));
  EXPECT_EQ(asked_, std::vector<std::string>{HostPort(s.sshd_kbdonly_port)});
  EXPECT_TRUE(Logged(*h, "authentication failed for nobody-such")) << h->record().Dump();
}

TEST_F(SshConfigTest, FilesCrossOneAndTwoJumpHostsWhole) {
  const auto& s = TestServers::Get();
  WriteConfig();
  // Larger than the forwarding's buffers and the channels' windows.
  const std::string data = testing::RandomData(6 * 1024 * 1024 + 123);
  WriteText(local_.Path() / "up.bin", data);
  struct Case {
    std::string alias;
    size_t hops;
  } cases[] = {{"behind", 1}, {"behind2", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    s.ClearHome();
    asked_.clear();
    auto h = Worker();
    h->Post(Connect(c.alias));
    ASSERT_TRUE(h->Settle());
    ASSERT_TRUE(Connected(*h)) << h->record().Dump();
    // The jump host and the server behind were asked about, the jump host
    // first; its key trusted once counts for its second hop too.
    EXPECT_EQ(asked_, (std::vector<std::string>{HostPort(s.sshd_jump_port), HostPort(s.sshd_port)}));
    EXPECT_EQ(h->record().Count("log:Jump host " + s.user + "@127.0.0.1:" + std::to_string(s.sshd_jump_port) +
                                ": logged in with the key ~/keys/jump_key"),
              static_cast<int>(c.hops))
        << h->record().Dump();
    EXPECT_TRUE(Logged(*h, "Logged in with the password")) << h->record().Dump();

    auto up = std::make_unique<TFTPCommand>();
    up->CmdType = ftpUpload;
    up->LocalPath = (local_.Path() / "up.bin").string();
    up->RemotePath = s.home.string();
    h->Post(std::move(up));
    auto get = std::make_unique<TFTPCommand>();
    get->CmdType = ftpDownload;
    get->RemotePath = s.home.string() + "/up.bin";
    get->LocalPath = (local_.Path() / ("down-" + c.alias + ".bin")).string();
    h->Post(std::move(get));
    ASSERT_TRUE(h->Settle());
    EXPECT_EQ(s.ReadFile("up.bin"), data);
    EXPECT_EQ(testing::ReadText(local_.Path() / ("down-" + c.alias + ".bin")), data);
    Disconnect(*h);
    EXPECT_TRUE(Logged(*h, "Disconnected")) << h->record().Dump();
  }
}

TEST_F(SshConfigTest, AJumpHostThatFailsEndsTheConnectBeforeTheServer) {
  const auto& s = TestServers::Get();
  WriteConfig();
  {
    // The jump host forwards only to the test servers it names: not to
    // sshd-kbdonly.
    auto h = Worker();
    h->Post(Connect("closed"));
    ASSERT_TRUE(h->Settle());
    EXPECT_FALSE(Connected(*h));
    EXPECT_EQ(asked_, std::vector<std::string>{HostPort(s.sshd_jump_port)});
    EXPECT_TRUE(Logged(*h, "did not open a connection to 127.0.0.1:" + std::to_string(s.sshd_kbdonly_port)))
        << h->record().Dump();
  }
  {
    // Its host key refused: nothing goes further.
    asked_.clear();
    auto h = Worker(TTrustChoice::Refuse);
    h->Post(Connect("behind"));
    ASSERT_TRUE(h->Settle());
    EXPECT_FALSE(Connected(*h));
    EXPECT_EQ(asked_, std::vector<std::string>{HostPort(s.sshd_jump_port)});
    EXPECT_FALSE(Logged(*h, "Jump host")) << h->record().Dump();
  }
}

}  // namespace
}  // namespace wendmark
