// SSH host keys and logins with keys, against sshd on loopback: a key met for
// the first time is asked about (Always stores it under the host and port,
// Once lets this connection in, Refuse fails it, Stop ends the wait); a
// changed key is refused, named with both fingerprints and the file that
// holds the stored one, and replaced only on Always; the user's own
// ~/.ssh/known_hosts counts and is never written. Logins: a key file named
// by the connection or found in ~/.ssh, encrypted ones with their
// passphrase (refused unasked when it asks for too many rounds), a real
// ssh-agent, and servers that accept none of them. HOME is a folder of the
// test's, and no agent is used but the test's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/sftp/base64.h"
#include "engine/sftp/host_key_store.h"
#include "lang/catalogue.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::ReadText;
using testing::TempFolder;
using testing::TestServers;
using testing::WorkerHarness;
using testing::WriteText;

template <typename... Args>
std::string En(int id, const Args&... args) {
  return lang::Format(lang::MessageTable(id, 0), args...);
}

std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(data.data()),
                                                 static_cast<int>(data.size()))));
  return out;
}

// The type and base64 fields of an OpenSSH public key file.
std::pair<std::string, std::string> PublicKeyOf(const fs::path& pub) {
  std::ifstream in(pub);
  std::string type, base64;
  in >> type >> base64;
  return {type, base64};
}

// "SHA256:..." of an OpenSSH public key file, computed here on its own.
std::string FingerprintOf(const fs::path& pub) {
  const std::string base64 = PublicKeyOf(pub).second;
  std::string blob(base64.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                      reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  n -= static_cast<int>(std::count(base64.end() - 2, base64.end(), '='));
  blob.resize(static_cast<size_t>(n));
  unsigned char hash[32];
  unsigned int length = 0;
  EVP_Digest(blob.data(), blob.size(), hash, &length, EVP_sha256(), nullptr);
  std::string out = Base64(std::string(reinterpret_cast<char*>(hash), length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return "SHA256:" + out;
}

// A known_hosts line for `name` with the key of a public key file.
std::string KnownLine(const std::string& name, const fs::path& pub) {
  const auto [type, base64] = PublicKeyOf(pub);
  return name + " " + type + " " + base64;
}

// OpenSSH's hashed form of a name: |1|salt|HMAC-SHA1(salt, name).
std::string Hashed(const std::string& name) {
  const std::string salt = "wendmark-test-salt-1";
  unsigned char mac[20];
  unsigned int length = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &length);
  return "|1|" + Base64(salt) + "|" + Base64(std::string(reinterpret_cast<char*>(mac), length));
}

std::string Name(uint16_t port) { return "[127.0.0.1]:" + std::to_string(port); }

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void RunOrFail(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {}) {
  const testing::RunResult run = testing::RunToEnd(program, arguments, environment);
  ASSERT_EQ(run.status, 0) << program << ": " << run.standardError;
}

// A private key file of the test's: a copy of the one sshd-pubkey takes, or a
// new key it does not know; with a passphrase when one is given.
void MakeKey(const fs::path& file, bool authorized, const std::string& passphrase = "") {
  fs::create_directories(file.parent_path());
  if (authorized) {
    fs::copy_file(TestServers::Get().ssh_client_key, file, fs::copy_options::overwrite_existing);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  } else {
    RunOrFail("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "unknown", "-f", file.string()});
  }
  if (!passphrase.empty()) {
    RunOrFail("/usr/bin/ssh-keygen", {"-q", "-p", "-P", "", "-N", passphrase, "-f", file.string()});
  }
}

// A real ssh-agent of the test's, holding one key.
class Agent {
 public:
  explicit Agent(const fs::path& key)
      : socket_(folder_.Path() / "agent.sock"), agent_("/usr/bin/ssh-agent", {"-D", "-a", socket_.string()}) {
    EXPECT_TRUE(testing::WaitForFile(socket_, 30)) << "ssh-agent made no socket";
    RunOrFail("/usr/bin/ssh-add", {"-q", key.string()}, {"SSH_AUTH_SOCK=" + socket_.string()});
  }
  const fs::path& Socket() const { return socket_; }

 private:
  TempFolder folder_;
  fs::path socket_;
  testing::ChildProcess agent_;
};

using TrustAnswer = std::function<std::optional<TTrustChoice>(const TTrustQuestion&)>;
using PassphraseAnswer = std::function<std::optional<TPassphraseAnswer>(const TPassphraseQuestion&)>;

class SshLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServers::Get().ClearHome();
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.Path().c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
  }
  void TearDown() override {
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
  }

  // A worker whose owner answers trust and passphrase questions as told
  // (none: no handler; an answer of nothing leaves the question open),
  // writing them down.
  std::unique_ptr<WorkerHarness> Worker(TrustAnswer trust, PassphraseAnswer passphrase = nullptr) {
    TWorkerOptions o;
    o.KeyFolder = data_.Path() / "sftpkeys";
    o.FtpConnectTimeoutMs = 10000;
    auto h = std::make_unique<WorkerHarness>(std::move(o), std::function<void(WorkerCore&)>{}, false);
    TFTPWorkerEvents events = h->record().Events();
    if (trust) {
      events.OnTrustQuestion = [this, trust](const TTrustQuestion& q, TTrustReply reply) {
        trustQuestions_.push_back(q);
        if (auto a = trust(q)) reply->Give(*a);
      };
    }
    if (passphrase) {
      events.OnPassphraseQuestion = [this, passphrase](const TPassphraseQuestion& q, TPassphraseReply reply) {
        passphraseQuestions_.push_back(q);
        if (auto a = passphrase(q)) reply->Give(*a);
      };
    }
    events.OnPassphraseToRemember = [this](const TPassphraseToRemember& p) { remembered_.push_back(p); };
    h->worker().Start(std::move(events));
    return h;
  }

  static std::unique_ptr<TFTPCommand> Connect(uint16_t port, std::string keyFile = {},
                                              std::string password = {}) {
    const auto& s = TestServers::Get();
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->Protocol = 1;
    cmd->Server = "127.0.0.1";
    cmd->Port = port;
    cmd->Username = s.user;
    cmd->Password = password.empty() ? s.password : password;
    cmd->KeyFile = std::move(keyFile);
    return cmd;
  }

  // Connects, lists, disconnects; true when it was connected.
  static bool Session(WorkerHarness& h, std::unique_ptr<TFTPCommand> connect) {
    const int before = h.record().Count("connected:1");
    h.Post(std::move(connect));
    h.Post(ftpList);
    EXPECT_TRUE(h.Settle());
    const bool connected = h.record().Count("connected:1") > before;
    auto bye = std::make_unique<TFTPCommand>();
    bye->CmdType = ftpDisconnect;
    h.Post(std::move(bye));
    EXPECT_TRUE(h.Settle());
    return connected;
  }

  // The log line of a failed connect.
  static std::string Failure(WorkerHarness& h) {
    const auto logs = h.record().Logs();
    const auto failed = std::find_if(logs.begin(), logs.end(), [](const std::string& line) {
      return line.rfind(En(msg::ConnectFailedWith, ""), 0) == 0;
    });
    return failed == logs.end() ? std::string() : *failed;
  }

  fs::path KnownHosts() const { return data_.Path() / "sftpkeys" / sftp::HostKeyStore::kFileName; }
  fs::path UserKnownHosts() const { return home_.Path() / ".ssh" / "known_hosts"; }

  TempFolder data_;
  TempFolder home_;
  std::optional<std::string> savedHome_;
  std::vector<TTrustQuestion> trustQuestions_;
  std::vector<TPassphraseQuestion> passphraseQuestions_;
  std::vector<TPassphraseToRemember> remembered_;
};

// ---------------------------------------------------------------- host keys

TEST_F(SshLoginTest, FirstContactIsAskedAndTheAnswerCounts) {
  const auto& s = TestServers::Get();
  const std::string fingerprint = FingerprintOf(s.ssh_host_key_pub);
  const std::string name = Name(s.sshd_port);
  struct Case {
    TTrustChoice choice;
    bool connected;
    bool stored;
  } cases[] = {
      {TTrustChoice::Refuse, false, false},
      {TTrustChoice::Once, true, false},
      {TTrustChoice::Always, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.choice));
    fs::remove(KnownHosts());
    trustQuestions_.clear();
    auto h = Worker([&](const TTrustQuestion&) { return c.choice; });
    EXPECT_EQ(Session(*h, Connect(s.sshd_port)), c.connected) << h->record().Dump();
    ASSERT_EQ(trustQuestions_.size(), 1u);
    const TTrustQuestion& q = trustQuestions_[0];
    EXPECT_EQ(q.Kind, TTrustKind::HostKey);
    EXPECT_EQ(q.Host, "127.0.0.1");
    EXPECT_EQ(q.Port, s.sshd_port);
    EXPECT_EQ(q.KeyType, "ED25519");
    EXPECT_EQ(q.Fingerprint, fingerprint);
    EXPECT_TRUE(q.KnownFingerprint.empty());
    EXPECT_TRUE(q.KnownWhere.empty());
    if (c.stored) {
      EXPECT_EQ(Lines(KnownHosts()), std::vector<std::string>{KnownLine(name, s.ssh_host_key_pub)});
      EXPECT_TRUE(
          h->record().Has("log:Host key of " + name + " stored: ED25519 key fingerprint is " + fingerprint));
    } else {
      EXPECT_TRUE(Lines(KnownHosts()).empty());
    }
    if (!c.connected) {
      EXPECT_EQ(Failure(*h),
                En(msg::ConnectFailedWith, "host key verification failed: the ED25519 key " + fingerprint +
                                               " of " + name + " was not trusted"));
    }
    // The next connect asks again, unless the key was stored.
    EXPECT_EQ(Session(*h, Connect(s.sshd_port)), c.connected || c.stored);
    EXPECT_EQ(trustQuestions_.size(), c.stored ? 1u : 2u);
  }
}

TEST_F(SshLoginTest, TwoPortsWithDifferentKeysAreEachRememberedUnderTheirOwnName) {
  const auto& s = TestServers::Get();
  auto h = Worker([](const TTrustQuestion&) { return TTrustChoice::Always; });
  ASSERT_TRUE(Session(*h, Connect(s.sshd_port))) << h->record().Dump();
  ASSERT_TRUE(Session(*h, Connect(s.sshd_otherkey_port))) << h->record().Dump();
  ASSERT_EQ(trustQuestions_.size(), 2u);
  EXPECT_EQ(trustQuestions_[0].Fingerprint, FingerprintOf(s.ssh_host_key_pub));
  EXPECT_EQ(trustQuestions_[1].Fingerprint, FingerprintOf(s.ssh_other_host_key_pub));
  EXPECT_TRUE(trustQuestions_[1].KnownFingerprint.empty());
  EXPECT_EQ(Lines(KnownHosts()),
            (std::vector<std::string>{KnownLine(Name(s.sshd_port), s.ssh_host_key_pub),
                                      KnownLine(Name(s.sshd_otherkey_port), s.ssh_other_host_key_pub)}));
  // Both known now: a worker without anyone to ask gets in to both, and
  // stores nothing more.
  auto quiet = Worker(nullptr);
  EXPECT_TRUE(Session(*quiet, Connect(s.sshd_port)));
  EXPECT_TRUE(Session(*quiet, Connect(s.sshd_otherkey_port)));
  EXPECT_EQ(quiet->record().Count("log:Host key of"), 0) << quiet->record().Dump();
  EXPECT_EQ(Lines(KnownHosts()).size(), 2u);
}

// A changed key: refused with both fingerprints and the stored key's file;
// Once lets the connection in and keeps the old line; only Always replaces
// it.
TEST_F(SshLoginTest, ChangedKeyIsRefusedAndReplacedOnlyOnAlways) {
  const auto& s = TestServers::Get();
  const std::string name = Name(s.sshd_otherkey_port);
  const std::string stored = KnownLine(name, s.ssh_host_key_pub);
  fs::create_directories(KnownHosts().parent_path());
  const std::string before =
      "# mine\n" + KnownLine(Name(s.sshd_port), s.ssh_host_key_pub) + "\n" + stored + "\n";
  WriteText(KnownHosts(), before);
  const std::string refusal =
      En(msg::ConnectFailedWith,
         "host key verification failed: " + name + " presented the ED25519 key " +
             FingerprintOf(s.ssh_other_host_key_pub) + ", which differs from the ED25519 key " +
             FingerprintOf(s.ssh_host_key_pub) + " stored for it in " + KnownHosts().string() +
             " (line 3); if the server's key was changed on purpose, remove that line");

  for (TTrustChoice choice : {TTrustChoice::Refuse, TTrustChoice::Once}) {
    auto h = Worker([choice](const TTrustQuestion&) { return choice; });
    EXPECT_EQ(Session(*h, Connect(s.sshd_otherkey_port)), choice == TTrustChoice::Once) << h->record().Dump();
    if (choice == TTrustChoice::Refuse) {
      EXPECT_EQ(Failure(*h), refusal);
    }
    EXPECT_EQ(ReadText(KnownHosts()), before);
  }
  ASSERT_EQ(trustQuestions_.size(), 2u);
  for (const TTrustQuestion& q : trustQuestions_) {
    EXPECT_EQ(q.Fingerprint, FingerprintOf(s.ssh_other_host_key_pub));
    EXPECT_EQ(q.KnownFingerprint, FingerprintOf(s.ssh_host_key_pub));
    EXPECT_EQ(q.KnownWhere, KnownHosts().string());
  }

  // Without anyone to ask it is refused the same way.
  auto quiet = Worker(nullptr);
  EXPECT_FALSE(Session(*quiet, Connect(s.sshd_otherkey_port)));
  EXPECT_EQ(Failure(*quiet), refusal);

  auto h = Worker([](const TTrustQuestion&) { return TTrustChoice::Always; });
  ASSERT_TRUE(Session(*h, Connect(s.sshd_otherkey_port))) << h->record().Dump();
  EXPECT_TRUE(h->record().Has("log:Host key of " + name + " replaced: ED25519 key fingerprint is " +
                              FingerprintOf(s.ssh_other_host_key_pub)));
  EXPECT_EQ(ReadText(KnownHosts()), "# mine\n" + KnownLine(Name(s.sshd_port), s.ssh_host_key_pub) + "\n" +
                                        KnownLine(name, s.ssh_other_host_key_pub) + "\n");
  EXPECT_TRUE(Session(*quiet, Connect(s.sshd_otherkey_port))) << quiet->record().Dump();
}

// A key marked @revoked is refused without a question, whatever else the
// files say of it.
TEST_F(SshLoginTest, RevokedKeyIsRefusedWithoutAsking) {
  const auto& s = TestServers::Get();
  const std::string name = Name(s.sshd_port);
  fs::create_directories(KnownHosts().parent_path());
  WriteText(KnownHosts(), KnownLine(name, s.ssh_host_key_pub) + "\n@revoked " +
                              KnownLine("*", s.ssh_other_host_key_pub) + "\n@revoked " +
                              KnownLine(name, s.ssh_host_key_pub) + "\n");
  auto h = Worker([](const TTrustQuestion&) { return TTrustChoice::Always; });
  EXPECT_FALSE(Session(*h, Connect(s.sshd_port)));
  EXPECT_TRUE(trustQuestions_.empty());
  EXPECT_EQ(Failure(*h),
            En(msg::ConnectFailedWith,
               "host key verification failed: the ED25519 key " + FingerprintOf(s.ssh_host_key_pub) + " of " +
                   name + " is marked as revoked in " + KnownHosts().string() + " (line 3)"));
}

TEST_F(SshLoginTest, StopEndsTheWaitForTheHostKeyAnswer) {
  const auto& s = TestServers::Get();
  auto h = Worker([](const TTrustQuestion&) { return std::nullopt; });
  h->Post(Connect(s.sshd_port));
  ASSERT_TRUE(h->RunUntil([&] { return !trustQuestions_.empty(); }));
  h->worker().SetCancelRequested(true);
  ASSERT_TRUE(h->Settle(std::chrono::seconds(10)));
  EXPECT_TRUE(h->record().Has("connected:0")) << h->record().Dump();
  EXPECT_FALSE(h->record().Has("connected:1"));
  EXPECT_TRUE(Lines(KnownHosts()).empty());
}

// ~/.ssh/known_hosts (hashed names too) counts as known; a changed key there
// is shown with that file, and Always writes only our own file.
TEST_F(SshLoginTest, TheUsersKnownHostsCountAndAreNeverWritten) {
  const auto& s = TestServers::Get();
  fs::create_directories(UserKnownHosts().parent_path());
  const std::string userText = KnownLine(Hashed(Name(s.sshd_port)), s.ssh_host_key_pub) + "\n" +
                               KnownLine(Name(s.sshd_otherkey_port), s.ssh_host_key_pub) + "\n";
  WriteText(UserKnownHosts(), userText);
  WriteText(home_.Path() / ".ssh" / "known_hosts2", "");
  fs::permissions(home_.Path() / ".ssh", fs::perms::owner_read | fs::perms::owner_exec);  // read only

  auto h = Worker([](const TTrustQuestion&) { return TTrustChoice::Always; });
  ASSERT_TRUE(Session(*h, Connect(s.sshd_port))) << h->record().Dump();
  EXPECT_TRUE(trustQuestions_.empty());
  ASSERT_TRUE(Session(*h, Connect(s.sshd_otherkey_port))) << h->record().Dump();
  ASSERT_EQ(trustQuestions_.size(), 1u);
  EXPECT_EQ(trustQuestions_[0].KnownFingerprint, FingerprintOf(s.ssh_host_key_pub));
  EXPECT_EQ(trustQuestions_[0].KnownWhere, UserKnownHosts().string());
  EXPECT_EQ(Lines(KnownHosts()),
            std::vector<std::string>{KnownLine(Name(s.sshd_otherkey_port), s.ssh_other_host_key_pub)});
  // Ours now matches: no question, whatever the user's file still says.
  ASSERT_TRUE(Session(*h, Connect(s.sshd_otherkey_port)));
  EXPECT_EQ(trustQuestions_.size(), 1u);
  fs::permissions(home_.Path() / ".ssh", fs::perms::owner_all);
  EXPECT_EQ(ReadText(UserKnownHosts()), userText);
  EXPECT_EQ(ReadText(home_.Path() / ".ssh" / "known_hosts2"), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.Path() / ".ssh"), fs::directory_iterator()), 2);
}

// ---------------------------------------------------------------- logins

TEST_F(SshLoginTest, KeyFilesLogIn) {
  const auto& s = TestServers::Get();
  struct Case {
    const char* name;
    fs::path file;        // where the key is put, below HOME
    std::string keyFile;  // what the connection names
    std::string shown;
  } cases[] = {
      {"the usual place", ".ssh/id_ed25519", "", "~/.ssh/id_ed25519"},
      {"the usual place after missing ones", ".ssh/id_rsa", "", "~/.ssh/id_rsa"},
      {"named from the home", "keys/mine", "~/keys/mine", "~/keys/mine"},
      {"named by its path", "keys/mine", (home_.Path() / "keys" / "mine").string(), "~/keys/mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.Path() / ".ssh");
    fs::remove_all(home_.Path() / "keys");
    MakeKey(home_.Path() / c.file, true);
    const int accepted = Occurrences(ReadText(s.sshd_pubkey_log), "Accepted publickey for " + s.user);
    auto h = Worker(nullptr);
    ASSERT_TRUE(Session(*h, Connect(s.sshd_pubkey_port, c.keyFile))) << h->record().Dump();
    EXPECT_TRUE(h->record().Has("log:Logged in with the key " + c.shown)) << h->record().Dump();
    EXPECT_EQ(Occurrences(ReadText(s.sshd_pubkey_log), "Accepted publickey for " + s.user), accepted + 1);
  }
}

TEST_F(SshLoginTest, EncryptedKeyAsksForItsPassphrase) {
  const auto& s = TestServers::Get();
  const std::string right = "correct horse " + testing::Sha256Hex(s.password).substr(0, 6);
  const fs::path key = home_.Path() / ".ssh" / "id_ed25519";
  MakeKey(key, true, right);
  auto give = [](std::string text, bool remember = false) {
    return TPassphraseAnswer{std::move(text), remember, false};
  };
  struct Case {
    const char* name;
    std::vector<TPassphraseAnswer> answers;  // empty: no handler
    std::string kept;                        // posted as KeyPassphrase
    bool connected;
    std::string refused;  // how the key is named in the failure
  } cases[] = {
      {"asked until right", {give("wrong 1"), give("wrong 2"), give(right, true)}, "", true, ""},
      {"right at once, not to be remembered", {give(right)}, "", true, ""},
      {"wrong three times",
       {give("wrong 1"), give("wrong 2"), give("wrong 3")},
       "",
       false,
       "the key ~/.ssh/id_ed25519 (wrong passphrase, 3 times)"},
      {"skipped",
       {TPassphraseAnswer{"", false, true}},
       "",
       false,
       "the key ~/.ssh/id_ed25519 (skipped: no passphrase was given)"},
      {"the kept passphrase", {give("never asked")}, right, true, ""},
      {"a wrong kept passphrase, then asked", {give(right)}, "stale", true, ""},
      {"no one to ask",
       {},
       "",
       false,
       "the key ~/.ssh/id_ed25519 (skipped: it needs a passphrase and no one was asked)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passphraseQuestions_.clear();
    remembered_.clear();
    auto answers = std::make_shared<std::deque<TPassphraseAnswer>>(c.answers.begin(), c.answers.end());
    PassphraseAnswer answer;
    if (!c.answers.empty()) {
      answer = [answers](const TPassphraseQuestion&) -> std::optional<TPassphraseAnswer> {
        if (answers->empty()) return TPassphraseAnswer{"", false, true};
        TPassphraseAnswer a = answers->front();
        answers->pop_front();
        return a;
      };
    }
    auto h = Worker(nullptr, answer);
    auto cmd = Connect(s.sshd_pubkey_port);
    cmd->KeyPassphrase = c.kept;
    EXPECT_EQ(Session(*h, std::move(cmd)), c.connected) << h->record().Dump();
    const size_t asked = c.kept == right ? 0 : c.answers.size();
    ASSERT_EQ(passphraseQuestions_.size(), asked);
    for (size_t i = 0; i < asked; ++i) {
      EXPECT_EQ(passphraseQuestions_[i].KeyFile, "~/.ssh/id_ed25519");
      EXPECT_EQ(passphraseQuestions_[i].Attempt, static_cast<int32_t>(i + 1));
    }
    if (c.connected) {
      EXPECT_TRUE(h->record().Has("log:Logged in with the key ~/.ssh/id_ed25519")) << h->record().Dump();
    } else {
      EXPECT_EQ(Failure(*h), En(msg::ConnectFailedWith, "authentication failed for " + s.user + "; tried " +
                                                            c.refused + "; the server offers: publickey"));
    }
    // Handed back to be kept only when the owner asked for it, and only once
    // it opened the key.
    if (std::string(c.name) == "asked until right") {
      ASSERT_EQ(remembered_.size(), 1u);
      EXPECT_EQ(remembered_[0].KeyFile, key.string());
      EXPECT_EQ(remembered_[0].Passphrase, right);
    } else {
      EXPECT_TRUE(remembered_.empty());
    }
    for (const std::string& line : h->record().Logs()) {
      EXPECT_EQ(line.find(right), std::string::npos) << line;
      EXPECT_EQ(line.find("wrong 1"), std::string::npos) << line;
    }
  }
}

// Sets the bcrypt rounds an OpenSSH key file asks for (its header is in clear).
void SetKdfRounds(const fs::path& file, uint32_t rounds) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  const std::string text = ReadText(file);
  ASSERT_EQ(text.rfind(begin, 0), 0u) << text;
  std::string base64 = text.substr(begin.size(), text.find(end) - begin.size());
  std::erase(base64, '\n');
  std::optional<std::string> blob = sftp::Base64Decode(base64);
  ASSERT_TRUE(blob.has_value());
  const size_t kdf = blob->find("bcrypt");
  ASSERT_NE(kdf, std::string::npos);
  // After "bcrypt": the options' length, the salt's length and the salt, then the rounds.
  const size_t salt = kdf + 6 + 4;
  ASSERT_LT(salt + 4, blob->size());
  const size_t at = salt + 4 + static_cast<unsigned char>((*blob)[salt + 3]);
  ASSERT_LE(at + 4, blob->size());
  for (size_t i = 0; i < 4; ++i) (*blob)[at + i] = static_cast<char>(rounds >> (24 - 8 * i));
  const std::string encoded = sftp::Base64Encode(*blob);
  std::string out = begin;
  for (size_t i = 0; i < encoded.size(); i += 70) out += encoded.substr(i, 70) + "\n";
  WriteText(file, out + end);
}

// libssh would spend hours on one passphrase of a key file that asks for
// billions of rounds: the login refuses it before anyone is asked.
TEST_F(SshLoginTest, KeyAskingForTooManyRoundsIsRefusedUnasked) {
  const auto& s = TestServers::Get();
  MakeKey(home_.Path() / ".ssh" / "id_ed25519", true, "some passphrase");
  SetKdfRounds(home_.Path() / ".ssh" / "id_ed25519", 0xffffffff);
  auto h = Worker(nullptr, [](const TPassphraseQuestion&) { return TPassphraseAnswer{"", false, true}; });
  EXPECT_FALSE(Session(*h, Connect(s.sshd_pubkey_port))) << h->record().Dump();
  EXPECT_TRUE(passphraseQuestions_.empty());
  EXPECT_EQ(Failure(*h),
            En(msg::ConnectFailedWith,
               "authentication failed for " + s.user +
                   "; tried the key ~/.ssh/id_ed25519 (its passphrase takes 4294967295 rounds to "
                   "open, more than 10000); the server offers: publickey"));
}

TEST_F(SshLoginTest, StopEndsTheWaitForAPassphrase) {
  const auto& s = TestServers::Get();
  MakeKey(home_.Path() / ".ssh" / "id_ed25519", true, "some passphrase");
  auto h = Worker(nullptr, [](const TPassphraseQuestion&) { return std::nullopt; });
  h->Post(Connect(s.sshd_pubkey_port));
  ASSERT_TRUE(h->RunUntil([&] { return !passphraseQuestions_.empty(); }));
  h->worker().SetCancelRequested(true);
  ASSERT_TRUE(h->Settle(std::chrono::seconds(10)));
  EXPECT_TRUE(h->record().Has("connected:0")) << h->record().Dump();
  EXPECT_FALSE(h->record().Has("connected:1"));
}

// The agent comes first: its key logs in while the key files are never read.
TEST_F(SshLoginTest, TheAgentsKeyLogsIn) {
  const auto& s = TestServers::Get();
  TempFolder keys;
  MakeKey(keys.Path() / "agent-key", true);
  Agent agent(keys.Path() / "agent-key");
  ::setenv("SSH_AUTH_SOCK", agent.Socket().c_str(), 1);
  // A key file that would ask for a passphrase, were it reached.
  MakeKey(home_.Path() / ".ssh" / "id_ed25519", true, "not asked");
  auto h = Worker(nullptr, [](const TPassphraseQuestion&) { return TPassphraseAnswer{"", false, true}; });
  ASSERT_TRUE(Session(*h, Connect(s.sshd_pubkey_port))) << h->record().Dump();
  EXPECT_TRUE(h->record().Has("log:Logged in with a key of the agent")) << h->record().Dump();
  EXPECT_TRUE(passphraseQuestions_.empty());
}

// Servers that accept nothing the client has: the failure names every
// method tried and why it failed, and what the server offers.
TEST_F(SshLoginTest, ServerThatAcceptsNoneOfThemNamesTheMethodsTried) {
  const auto& s = TestServers::Get();
  TempFolder keys;
  MakeKey(keys.Path() / "unknown-agent-key", false);
  Agent agent(keys.Path() / "unknown-agent-key");
  const std::string wrong = "not-the-password-" + testing::Sha256Hex(s.password).substr(0, 8);
  const std::string noAgent = (keys.Path() / "no-agent.sock").string();
  struct Case {
    const char* name;
    uint16_t port;
    std::string agent;
    std::string keyFile;
    std::string password;
    std::string tried;
    std::string offered;
  } cases[] = {
      {"keys only, unknown keys", s.sshd_pubkey_port, agent.Socket().string(), "", "",
       "a key of the agent (none of its keys was accepted), the key ~/.ssh/id_ed25519 (refused)",
       "publickey"},
      {"keys only, a named file that is not there", s.sshd_pubkey_port, "", "~/keys/none", "",
       "the key ~/keys/none (no such file)", "publickey"},
      {"keys only, no agent where it is said to be", s.sshd_pubkey_port, noAgent, "~/keys/none", "",
       "the agent (not reachable at " + noAgent + "), the key ~/keys/none (no such file)", "publickey"},
      {"keys and passwords, none right", s.sshd_port, "", "", wrong,
       "the key ~/.ssh/id_ed25519 (refused), the password (refused)",
       "publickey, password, keyboard-interactive"},
  };
  MakeKey(home_.Path() / ".ssh" / "id_ed25519", false);
  // Known hosts, so that only the login is in question.
  auto h = Worker(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSH_AUTH_SOCK", c.agent.c_str(), 1);
    const size_t logs = h->record().Logs().size();
    EXPECT_FALSE(Session(*h, Connect(c.port, c.keyFile, c.password))) << h->record().Dump();
    const auto all = h->record().Logs();
    const auto failed =
        std::find_if(all.begin() + static_cast<std::ptrdiff_t>(logs), all.end(),
                     [](const auto& line) { return line.rfind(En(msg::ConnectFailedWith, ""), 0) == 0; });
    ASSERT_NE(failed, all.end()) << h->record().Dump();
    EXPECT_EQ(*failed, En(msg::ConnectFailedWith, "authentication failed for " + s.user + "; tried " +
                                                      c.tried + "; the server offers: " + c.offered));
  }
}

// sshd ends the login after six refused keys (its MaxAuthTries): the
// failure still says what had been tried.
TEST_F(SshLoginTest, ServerThatEndsTheLoginAfterTooManyKeysSaysWhatWasTried) {
  const auto& s = TestServers::Get();
  TempFolder keys;
  std::vector<std::string> agentKeys;
  for (int i = 0; i < 4; ++i) {
    const fs::path key = keys.Path() / ("unknown-" + std::to_string(i));
    MakeKey(key, false);
    agentKeys.push_back(key.string());
  }
  Agent agent(agentKeys[0]);
  for (size_t i = 1; i < agentKeys.size(); ++i) {
    RunOrFail("/usr/bin/ssh-add", {"-q", agentKeys[i]}, {"SSH_AUTH_SOCK=" + agent.Socket().string()});
  }
  ::setenv("SSH_AUTH_SOCK", agent.Socket().c_str(), 1);
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) MakeKey(home_.Path() / ".ssh" / name, false);
  auto h = Worker(nullptr);
  EXPECT_FALSE(Session(*h, Connect(s.sshd_pubkey_port))) << h->record().Dump();
  const std::string failure = Failure(*h);
  EXPECT_EQ(failure.rfind(En(msg::ConnectFailedWith, "SSH login failed: "), 0), 0u) << failure;
  EXPECT_NE(failure.find(" (after trying a key of the agent (none of its keys was accepted), the key "
                         "~/.ssh/id_ed25519 (refused))"),
            std::string::npos)
      << failure;
}

}  // namespace
}  // namespace wendmark
