// The FTP client against the real servers the test run starts (vsftpd plain,
// explicit and implicit TLS; pure-ftpd plain and explicit TLS with MLSD) and
// against the scripted server for faults real servers do not produce.
#include "engine/ftp/ftp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_servers.h"

namespace wendmark::ftp {
namespace {

using testing::ScriptedFtpServer;
using testing::Server;
using testing::TestServers;

class StringSink : public DataSink {
 public:
  void Write(const char* data, size_t size) override { content.append(data, size); }
  std::string content;
};

class StringSource : public DataSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  size_t Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, data_.size());
    std::copy_n(data_.data(), n, buffer);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// A sink whose disk is full after `limit` bytes.
class FailingSink : public DataSink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  void Write(const char*, size_t size) override {
    written_ += size;
    if (written_ > limit_) throw std::runtime_error("No space left on device");
  }

 private:
  size_t limit_;
  size_t written_ = 0;
};

struct ErrorRecord {
  int code;
  std::string message;
  bool activeDuringCallback;
};

// A client with its callbacks recorded: trace lines, errors, progress calls.
struct Recorded {
  FtpClient client;
  std::vector<std::string> trace;
  std::vector<ErrorRecord> errors;
  std::vector<std::pair<int64_t, int64_t>> progress;
  bool clearFail = false;  // what the error handler does with `fail`

  Recorded() {
    client.OnTrace = [this](std::string_view line) { trace.emplace_back(line); };
    client.OnError = [this](int code, const std::string& message, bool& fail) {
      errors.push_back({code, message, client.Active()});
      if (clearFail) fail = false;
    };
    client.OnProgress = [this](int64_t total, int64_t current, bool&) {
      progress.emplace_back(total, current);
    };
  }

  // The commands sent, in order (trace lines that are not replies).
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& line : trace) {
      if (line.empty() || !(line[0] >= '0' && line[0] <= '9')) out.push_back(line);
    }
    return out;
  }
};

// ------------------------------------------------------------ real servers

struct ServerCase {
  const char* name;
  Server server;
  TlsMode tls;
};

const ServerCase kServerCases[] = {
    {"VsftpdPlain", Server::kVsftpdPlain, TlsMode::None},
    {"VsftpdExplicit", Server::kVsftpdExplicit, TlsMode::Explicit},
    {"VsftpdImplicit", Server::kVsftpdImplicit, TlsMode::Implicit},
    {"PureFtpdPlain", Server::kPureFtpd, TlsMode::None},
    {"PureFtpdExplicit", Server::kPureFtpd, TlsMode::Explicit},
};

void Configure(FtpClient& client, Server server, TlsMode tls) {
  const TestServers& s = TestServers::Get();
  client.HostName = "127.0.0.1";
  client.Port = s.Port(server);
  client.Username = s.user;
  client.Password = s.password;
  client.Tls = tls;
  client.EncryptDataChannel = tls != TlsMode::None;
  // The servers' certificate is self-signed; its verification has tests of
  // its own (ftp_tls_verify_test).
  client.TrustSelfSignedCertificate = true;
  client.IgnoreServerCertificateValidity = true;
  client.IgnoreServerCertificateConstraints = true;
  client.ConnectTimeoutMs = 10000;
  client.ReadTimeoutMs = 20000;
}

class RealServerTest : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    const TestServers& s = TestServers::Get();
    folder_ = std::string("ftpclient_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(folder_.begin(), folder_.end(), '/', '_');
    std::filesystem::remove_all(s.HomePath(folder_));
    s.MakeFolder(folder_);
    Configure(r_.client, GetParam().server, GetParam().tls);
  }
  void TearDown() override {
    if (r_.client.Active()) {
      try {
        r_.client.Disconnect();
      } catch (const FtpError&) {
      }
    }
    std::filesystem::remove_all(TestServers::Get().HomePath(folder_));
    if (HasFailure()) {
      std::string trace;
      for (const auto& line : r_.trace) trace += line + "\n";
      ADD_FAILURE() << "protocol trace:\n" << trace << TestServers::Get().LogTail(GetParam().server);
    }
  }

  void ConnectAndLogin() {
    r_.client.Connect();
    r_.client.Login();
    ASSERT_TRUE(r_.client.Active());
    r_.client.ChangeDir("/" + folder_);
  }

  std::string Remote(const std::string& name) const { return "/" + folder_ + "/" + name; }
  std::string Local(const std::string& name) const { return folder_ + "/" + name; }

  Recorded r_;
  std::string folder_;
};

TEST_P(RealServerTest, FoldersFilesAndListingsRoundTrip) {
  const TestServers& s = TestServers::Get();
  ConnectAndLogin();
  EXPECT_EQ(r_.client.TlsVersion().empty(), GetParam().tls == TlsMode::None);
  EXPECT_EQ(r_.client.GetCurrentDir(), "/" + folder_);

  r_.client.MakeDir("sub");
  EXPECT_TRUE(std::filesystem::is_directory(s.HomePath(Local("sub"))));

  // More than one block, not a multiple of it.
  const std::string content = testing::RandomData(3 * 1024 * 1024 + 12345);
  StringSource source(content);
  r_.client.Upload(source, Remote("sub/data.bin"), 0, static_cast<int64_t>(content.size()));
  EXPECT_EQ(s.ReadFile(Local("sub/data.bin")), content);
  EXPECT_EQ(r_.client.Size(Remote("sub/data.bin")), static_cast<int64_t>(content.size()));

  StringSink sink;
  r_.client.Download(Remote("sub/data.bin"), sink, 0);
  EXPECT_EQ(testing::Sha256Hex(sink.content), testing::Sha256Hex(content));

  s.WriteFile(Local("note.txt"), "hello");
  r_.client.ListDirDetails("");
  std::vector<FtpListEntry> listing = r_.client.DirectoryListing();
  std::sort(listing.begin(), listing.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].name, "note.txt");
  EXPECT_FALSE(listing[0].isDirectory);
  EXPECT_EQ(listing[0].size, 5);
  EXPECT_EQ(listing[1].name, "sub");
  EXPECT_TRUE(listing[1].isDirectory);

  r_.client.ListDirDetails(Remote("sub"));
  ASSERT_EQ(r_.client.DirectoryListing().size(), 1u);
  EXPECT_EQ(r_.client.DirectoryListing()[0].name, "data.bin");
  EXPECT_EQ(r_.client.DirectoryListing()[0].size, static_cast<int64_t>(content.size()));

  r_.client.Delete(Remote("sub/data.bin"));
  EXPECT_FALSE(std::filesystem::exists(s.HomePath(Local("sub/data.bin"))));
  r_.client.RemoveDir(Remote("sub"));
  EXPECT_FALSE(std::filesystem::exists(s.HomePath(Local("sub"))));
  r_.client.Noop();
  EXPECT_TRUE(r_.errors.empty()) << r_.errors.front().message;

  r_.client.Disconnect();
  EXPECT_FALSE(r_.client.Active());
}

TEST_P(RealServerTest, ResumedUploadAndDownload) {
  const TestServers& s = TestServers::Get();
  ConnectAndLogin();
  const std::string content = testing::RandomData(1500 * 1000);
  const size_t half = content.size() / 2;

  StringSource first(std::string_view(content).substr(0, half));
  r_.client.Upload(first, Remote("r.bin"), 0, static_cast<int64_t>(half));
  StringSource rest(std::string_view(content).substr(half));
  r_.client.Upload(rest, Remote("r.bin"), static_cast<int64_t>(half),
                   static_cast<int64_t>(content.size() - half));
  EXPECT_EQ(s.ReadFile(Local("r.bin")), content);

  StringSink tail;
  r_.client.Download(Remote("r.bin"), tail, static_cast<int64_t>(half));
  EXPECT_EQ(testing::Sha256Hex(tail.content), testing::Sha256Hex(content.substr(half)));
  EXPECT_TRUE(r_.errors.empty());
}

TEST_P(RealServerTest, EmptyFilesMoveBothWays) {
  const TestServers& s = TestServers::Get();
  ConnectAndLogin();
  StringSource empty("");
  r_.client.Upload(empty, Remote("empty"), 0, 0);
  EXPECT_EQ(s.ReadFile(Local("empty")), "");
  EXPECT_EQ(r_.client.Size(Remote("empty")), 0);

  StringSink sink;
  r_.progress.clear();
  r_.client.Download(Remote("empty"), sink, 0);
  EXPECT_TRUE(sink.content.empty());
  EXPECT_EQ(r_.progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
  // The session is still in step for data connections after the empty ones.
  r_.client.ListDirDetails("");
  ASSERT_EQ(r_.client.DirectoryListing().size(), 1u);
  EXPECT_TRUE(r_.errors.empty());
}

TEST_P(RealServerTest, MissingFolderGoesToErrorHandlerWithoutThrowingWhenCleared) {
  ConnectAndLogin();
  r_.clearFail = true;
  EXPECT_NO_THROW(r_.client.ChangeDir(Remote("does-not-exist")));
  ASSERT_EQ(r_.errors.size(), 1u);
  EXPECT_EQ(r_.errors[0].code, 550);
  EXPECT_EQ(r_.errors[0].message.substr(0, 4), "550 ");

  r_.clearFail = false;
  try {
    r_.client.RemoveDir(Remote("does-not-exist"));
    ADD_FAILURE() << "RMD of a missing folder did not throw";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.code(), 550);
  }
  // Refused SIZE: -1, and not an error.
  EXPECT_EQ(r_.client.Size(Remote("does-not-exist")), -1);
  EXPECT_EQ(r_.errors.size(), 2u);
  EXPECT_EQ(r_.client.GetCurrentDir(), "/" + folder_);
}

TEST_P(RealServerTest, CancelledDownloadLeavesTheSessionInStep) {
  const TestServers& s = TestServers::Get();
  ConnectAndLogin();
  const std::string content = testing::RandomData(16 * 1024 * 1024);
  s.WriteFile(Local("big.bin"), content);

  r_.clearFail = true;
  int calls = 0;
  r_.client.OnProgress = [&](int64_t, int64_t current, bool& cancel) {
    ++calls;
    if (current > 0) cancel = true;
  };
  StringSink sink;
  EXPECT_NO_THROW(r_.client.Download(Remote("big.bin"), sink, 0));
  EXPECT_EQ(calls, 1);
  EXPECT_LT(sink.content.size(), content.size());
  ASSERT_EQ(r_.errors.size(), 1u);
  EXPECT_EQ(r_.errors[0].code, -1);
  EXPECT_EQ(r_.errors[0].message, FtpCancelled().what());

  ASSERT_TRUE(r_.client.Active());
  EXPECT_EQ(r_.client.GetCurrentDir(), "/" + folder_);
  r_.client.OnProgress = nullptr;
  StringSink again;
  r_.client.Download(Remote("big.bin"), again, 0);
  EXPECT_EQ(testing::Sha256Hex(again.content), testing::Sha256Hex(content));
  EXPECT_EQ(r_.errors.size(), 1u);
}

TEST_P(RealServerTest, FailingSinkIsATransferErrorAndTheSessionGoesOn) {
  const TestServers& s = TestServers::Get();
  ConnectAndLogin();
  s.WriteFile(Local("big.bin"), testing::RandomData(8 * 1024 * 1024));
  FailingSink full(100 * 1024);
  try {
    r_.client.Download(Remote("big.bin"), full, 0);
    ADD_FAILURE() << "a failing sink did not throw";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "No space left on device");
  }
  ASSERT_EQ(r_.errors.size(), 1u);
  EXPECT_EQ(r_.errors[0].message, "No space left on device");
  EXPECT_EQ(r_.client.GetCurrentDir(), "/" + folder_);
}

TEST_P(RealServerTest, ProgressFollowsTheDocumentedCallPattern) {
  ConnectAndLogin();
  const std::string content = testing::RandomData(2 * 1024 * 1024 + 7);
  const auto total = static_cast<int64_t>(content.size());
  StringSource source(content);
  r_.client.Upload(source, Remote("p.bin"), 0, total);
  ASSERT_GE(r_.progress.size(), 2u);
  EXPECT_EQ(r_.progress.front(), std::make_pair(total, int64_t{0}));
  EXPECT_EQ(r_.progress.back(), std::make_pair(total, total));
  for (size_t i = 1; i < r_.progress.size(); ++i) {
    EXPECT_EQ(r_.progress[i].first, total);
    EXPECT_GT(r_.progress[i].second, r_.progress[i - 1].second);
  }

  r_.progress.clear();
  StringSink sink;
  r_.client.Download(Remote("p.bin"), sink, 0);
  ASSERT_GE(r_.progress.size(), 2u);
  EXPECT_EQ(r_.progress.back(), std::make_pair(total, total));
  for (size_t i = 0; i + 1 < r_.progress.size(); ++i) {
    EXPECT_EQ(r_.progress[i].first, 0);
    EXPECT_GT(r_.progress[i].second, i == 0 ? 0 : r_.progress[i - 1].second);
  }
  EXPECT_EQ(r_.progress[r_.progress.size() - 2].second, total);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServerTest, ::testing::ValuesIn(kServerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many data connections in one TLS session: each must resume a copy of the
// control connection's session (vsftpd's require_ssl_reuse refuses others).
struct ReuseCase {
  const char* name;
  Server server;
  TlsMode tls;
  bool tls12;
  const char* version;
  // pure-ftpd sends no TLS 1.3 session ticket, so there is nothing to resume
  // (it does not require resumption either).
  bool resumable;
};

class TlsSessionReuseTest : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(TlsSessionReuseTest, ThirtyTwoDataConnectionsResumeWhereTheServerOffersASession) {
  const ReuseCase& c = GetParam();
  const TestServers& s = TestServers::Get();
  const std::string folder = std::string("ftpclient_reuse_") + c.name;
  std::filesystem::remove_all(s.HomePath(folder));
  s.MakeFolder(folder);
  const std::string content = testing::RandomData(200 * 1000);

  Recorded r;
  Configure(r.client, c.server, c.tls);
  r.client.LimitToTls12 = c.tls12;
  r.client.Connect();
  r.client.Login();
  EXPECT_EQ(r.client.TlsVersion(), c.version);
  r.client.ChangeDir("/" + folder);
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i);
    StringSource source(content);
    r.client.Upload(source, name, 0, static_cast<int64_t>(content.size()));
    EXPECT_EQ(r.client.LastDataSessionReused(), c.resumable) << "STOR " << i;
    StringSource empty("");
    r.client.Upload(empty, name + ".empty", 0, 0);
    EXPECT_EQ(r.client.LastDataSessionReused(), c.resumable) << "empty STOR " << i;
    StringSink sink;
    r.client.Download(name, sink, 0);
    EXPECT_EQ(r.client.LastDataSessionReused(), c.resumable) << "RETR " << i;
    EXPECT_EQ(sink.content.size(), content.size());
    r.client.ListDirDetails("");
    EXPECT_EQ(r.client.LastDataSessionReused(), c.resumable) << "LIST " << i;
    EXPECT_EQ(r.client.DirectoryListing().size(), static_cast<size_t>(2 * (i + 1)));
  }
  EXPECT_EQ(s.ReadFile(folder + "/f7"), content);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front().message;
  r.client.Disconnect();
  std::filesystem::remove_all(s.HomePath(folder));
}

const ReuseCase kReuseCases[] = {
    {"VsftpdExplicitTls13", Server::kVsftpdExplicit, TlsMode::Explicit, false, "TLSv1.3", true},
    {"VsftpdExplicitTls12", Server::kVsftpdExplicit, TlsMode::Explicit, true, "TLSv1.2", true},
    {"VsftpdImplicitTls13", Server::kVsftpdImplicit, TlsMode::Implicit, false, "TLSv1.3", true},
    {"VsftpdImplicitTls12", Server::kVsftpdImplicit, TlsMode::Implicit, true, "TLSv1.2", true},
    {"PureFtpdExplicitTls13", Server::kPureFtpd, TlsMode::Explicit, false, "TLSv1.3", false},
    {"PureFtpdExplicitTls12", Server::kPureFtpd, TlsMode::Explicit, true, "TLSv1.2", true},
};
INSTANTIATE_TEST_SUITE_P(Servers, TlsSessionReuseTest, ::testing::ValuesIn(kReuseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FtpClientTlsTest, ExplicitTlsSendsAuthBeforeTheNameAndMasksThePassword) {
  const TestServers& s = TestServers::Get();
  Recorded r;
  Configure(r.client, Server::kVsftpdExplicit, TlsMode::Explicit);
  r.client.Connect();
  r.client.Login();
  r.client.ListDirDetails("");
  r.client.Disconnect();
  // vsftpd offers neither UTF8 nor MLST, so no OPTS and LIST.
  const std::vector<std::string> expected = {"AUTH TLS", "FEAT",   "USER " + s.user, "PASS ****", "PBSZ 0",
                                             "PROT P",   "TYPE I", "EPSV",           "LIST",      "QUIT"};
  EXPECT_EQ(r.Commands(), expected);
  for (const auto& line : r.trace) EXPECT_EQ(line.find(s.password), std::string::npos) << line;
}

TEST(FtpClientTlsTest, ExplicitTlsAgainstAPlainServerFailsAtAuthBeforeTheName) {
  Recorded r;
  Configure(r.client, Server::kVsftpdPlain, TlsMode::Explicit);
  r.client.Connect();
  r.clearFail = true;  // even a cleared failure must not send the name in clear text
  try {
    r.client.Login();
    ADD_FAILURE() << "login without TLS succeeded";
  } catch (const FtpError& e) {
    EXPECT_GE(e.code(), 500);
  }
  EXPECT_EQ(r.Commands(), std::vector<std::string>{"AUTH TLS"});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_GE(r.errors[0].code, 500);
}

TEST(FtpClientTlsTest, ImplicitTlsAgainstAPlainServerFailsAtConnect) {
  Recorded r;
  Configure(r.client, Server::kVsftpdPlain, TlsMode::Implicit);
  try {
    r.client.Connect();
    ADD_FAILURE() << "implicit TLS to a plain server connected";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_NE(std::string(e.what()).find("TLS handshake failed"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(r.client.Active());
  EXPECT_TRUE(r.Commands().empty());
}

// Without the opt-in and with the system store alone (no SSL_CERT_FILE in
// this process), the test certificate is refused at the handshake.
TEST(FtpClientTlsTest, SelfSignedCertificateRefusedWithoutOptIn) {
  const char* certFile = std::getenv("SSL_CERT_FILE");
  ASSERT_TRUE(certFile == nullptr || TestServers::Get().ca_cert != certFile)
      << "SSL_CERT_FILE names the test certificate";
  for (const Server server : {Server::kVsftpdExplicit, Server::kVsftpdImplicit}) {
    SCOPED_TRACE(testing::ServerName(server));
    Recorded r;
    Configure(r.client, server, server == Server::kVsftpdImplicit ? TlsMode::Implicit : TlsMode::Explicit);
    r.client.TrustSelfSignedCertificate = false;
    r.client.IgnoreServerCertificateValidity = false;
    r.client.IgnoreServerCertificateConstraints = false;
    try {
      r.client.Connect();
      r.client.Login();
      ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const FtpError& e) {
      EXPECT_EQ(e.code(), -1);
      EXPECT_NE(std::string(e.what()).find("self-signed certificate"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(r.client.Active());
    for (const auto& command : r.Commands()) EXPECT_NE(command.substr(0, 4), "USER");
  }
}

// --------------------------------------------------------- scripted server

class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.client.HostName = "127.0.0.1";
    r_.client.Port = server_.port();
    r_.client.Username = "alice";
    r_.client.Password = "secret";
    r_.client.ConnectTimeoutMs = 5000;
    r_.client.ReadTimeoutMs = 5000;
  }

  void ConnectAndLogin() {
    r_.client.Connect();
    r_.client.Login();
  }

  // What the server received on the first connection, after the login.
  std::vector<std::string> CommandsAfterLogin() {
    std::vector<std::string> all = server_.Commands(0);
    const auto it = std::find(all.begin(), all.end(), "TYPE I");
    return it == all.end() ? all : std::vector<std::string>(it + 1, all.end());
  }

  ScriptedFtpServer server_;
  Recorded r_;
};

TEST_F(ScriptedTest, LoginSequenceUsesUtf8WhenOffered) {
  ConnectAndLogin();
  EXPECT_EQ(server_.Commands(0),
            (std::vector<std::string>{"FEAT", "USER alice", "PASS secret", "OPTS UTF8 ON", "TYPE I"}));
  EXPECT_EQ(r_.Commands(),
            (std::vector<std::string>{"FEAT", "USER alice", "PASS ****", "OPTS UTF8 ON", "TYPE I"}));
}

TEST_F(ScriptedTest, RefusedAuthEndsTheLoginBeforeUser) {
  r_.client.Tls = TlsMode::Explicit;
  r_.client.EncryptDataChannel = true;
  r_.client.Connect();
  EXPECT_THROW(r_.client.Login(), FtpError);
  r_.client.Disconnect();
  server_.WaitUntilIdle();
  EXPECT_EQ(server_.Commands(0), (std::vector<std::string>{"AUTH TLS", "QUIT"}));
}

TEST_F(ScriptedTest, ReplyToLoginThatIsRefusedFailsWithTheServersText) {
  server_.On("PASS", ScriptedFtpServer::Reply(530, "Login incorrect."));
  r_.client.Connect();
  try {
    r_.client.Login();
    ADD_FAILURE() << "refused login did not throw";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.code(), 530);
    EXPECT_STREQ(e.what(), "530 Login incorrect.");
  }
}

TEST_F(ScriptedTest, ReplySplitAcrossPacketsIsReadWhole) {
  server_.On(ScriptedFtpServer::kGreeting,
             ScriptedFtpServer::SendChunks({"220-Wel", "come\r\n220-sec", "ond line\r\n2", "20 ready\r\n"}));
  server_.On("PWD", ScriptedFtpServer::SendChunks({"25", "7 \"/sp", "lit\" is cur", "rent\r\n"}));
  ConnectAndLogin();
  EXPECT_EQ(r_.client.GetCurrentDir(), "/split");
  EXPECT_EQ(r_.trace.front(), "220-Welcome\n220-second line\n220 ready");
}

TEST_F(ScriptedTest, Reply421MakesTheClientInactiveBeforeTheErrorHandlerRuns) {
  ConnectAndLogin();
  server_.On("CWD",
             ScriptedFtpServer::ReplyAndClose(421, "Service not available, closing control connection."));
  try {
    r_.client.ChangeDir("/x");
    ADD_FAILURE() << "421 did not throw";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.code(), 421);
  }
  ASSERT_EQ(r_.errors.size(), 1u);
  EXPECT_EQ(r_.errors[0].code, 421);
  EXPECT_FALSE(r_.errors[0].activeDuringCallback);
  EXPECT_FALSE(r_.client.Active());
  EXPECT_THROW(r_.client.Noop(), FtpError);
}

TEST_F(ScriptedTest, DroppedControlConnectionThrowsAndLeavesTheClientInactive) {
  ConnectAndLogin();
  server_.On("NOOP", ScriptedFtpServer::CloseConnection());
  r_.clearFail = true;  // not a reply: the handler is not asked
  try {
    r_.client.Noop();
    ADD_FAILURE() << "a dropped connection did not throw";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.code(), -1);
  }
  EXPECT_TRUE(r_.errors.empty());
  EXPECT_FALSE(r_.client.Active());
}

TEST_F(ScriptedTest, PassiveConnectionGoesToThePeerNotToTheAddressInThePasvReply) {
  server_.On("EPSV", ScriptedFtpServer::Reply(500, "EPSV not understood"));
  server_.On("PASV", ScriptedFtpServer::PasvNaming("10.255.255.1"));
  server_.SetList("/", "-rw-r--r--    1 1000     1000            5 Jan 01 12:00 a.txt\r\n");
  ConnectAndLogin();
  r_.client.ListDirDetails("");
  ASSERT_EQ(r_.client.DirectoryListing().size(), 1u);
  EXPECT_EQ(r_.client.DirectoryListing()[0].name, "a.txt");
  // EPSV was refused once; the second listing goes straight to PASV.
  r_.client.ListDirDetails("");
  EXPECT_EQ(CommandsAfterLogin(), (std::vector<std::string>{"EPSV", "PASV", "LIST", "PASV", "LIST"}));
  EXPECT_TRUE(r_.errors.empty());
}

TEST_F(ScriptedTest, MlsdWhereFeatOffersMlstOtherwiseList) {
  server_.SetFeatures({"EPSV", "MLST type*;size*;modify*;", "UTF8"});
  server_.SetMlsd("/", "type=dir;modify=20240101120000; docs\r\ntype=file;size=42; b.bin\r\n");
  ConnectAndLogin();
  r_.client.ListDirDetails("");
  ASSERT_EQ(r_.client.DirectoryListing().size(), 2u);
  EXPECT_TRUE(r_.client.DirectoryListing()[0].isDirectory);
  EXPECT_EQ(r_.client.DirectoryListing()[1].size, 42);

  // A server that lists MLST but refuses MLSD: LIST from then on.
  server_.On("MLSD", ScriptedFtpServer::Reply(500, "Unknown command."));
  server_.SetList("/", "drwxr-xr-x 2 0 0 4096 Jan 01 12:00 docs\r\n");
  r_.client.ListDirDetails("");
  ASSERT_EQ(r_.client.DirectoryListing().size(), 1u);
  r_.client.ListDirDetails("");
  EXPECT_EQ(CommandsAfterLogin(),
            (std::vector<std::string>{"EPSV", "MLSD", "EPSV", "MLSD", "EPSV", "LIST", "EPSV", "LIST"}));
}

TEST_F(ScriptedTest, SizeIsMinusOneWhenRefusedOrUnparsableAndNeverAnError) {
  server_.SetFile("/f.bin", "12345");
  ConnectAndLogin();
  EXPECT_EQ(r_.client.Size("/f.bin"), 5);
  EXPECT_EQ(r_.client.Size("/missing"), -1);
  server_.On("SIZE", ScriptedFtpServer::Reply(213, "about 5 bytes"));
  EXPECT_EQ(r_.client.Size("/f.bin"), -1);
  server_.On("SIZE", ScriptedFtpServer::Reply(502, "SIZE not implemented"));
  EXPECT_EQ(r_.client.Size("/f.bin"), -1);
  // Remembered: no SIZE is sent any more.
  EXPECT_EQ(r_.client.Size("/f.bin"), -1);
  EXPECT_TRUE(r_.errors.empty());
  const std::vector<std::string> sent = server_.Commands(0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "SIZE /f.bin"), 3);
}

TEST_F(ScriptedTest, CancelledDownloadResynchronisesBeforeTheNextCommand) {
  server_.SetFile("/big.bin", std::string(32 * 1024 * 1024, 'x'));
  ConnectAndLogin();
  r_.clearFail = true;
  r_.client.OnProgress = [](int64_t, int64_t current, bool& cancel) { cancel = current > 0; };
  StringSink sink;
  r_.client.Download("/big.bin", sink, 0);
  ASSERT_EQ(r_.errors.size(), 1u);
  EXPECT_EQ(r_.errors[0].message, FtpCancelled().what());
  EXPECT_TRUE(r_.client.Active());
  // The transfer's own final reply and ABOR's are read up to NOOP's; PWD
  // gets its own.
  EXPECT_EQ(r_.client.GetCurrentDir(), "/");
  EXPECT_EQ(CommandsAfterLogin(), (std::vector<std::string>{"EPSV", "RETR /big.bin", "ABOR", "NOOP", "PWD"}));
}

TEST_F(ScriptedTest, CancelThrowsFtpCancelledWhenTheFailureStands) {
  server_.SetFile("/big.bin", std::string(8 * 1024 * 1024, 'x'));
  ConnectAndLogin();
  r_.client.OnProgress = [](int64_t, int64_t, bool& cancel) { cancel = true; };
  StringSink sink;
  EXPECT_THROW(r_.client.Download("/big.bin", sink, 0), FtpCancelled);
  EXPECT_EQ(r_.client.GetCurrentDir(), "/");
}

TEST_F(ScriptedTest, ResynchronisationThatTimesOutDropsTheSession) {
  server_.SetFile("/big.bin", std::string(8 * 1024 * 1024, 'x'));
  // The server stops answering once the transfer has failed.
  const auto silent = [](ScriptedFtpServer::Session&, const std::string&) {};
  server_.On("ABOR", silent);
  server_.On("NOOP", silent);
  r_.client.ReadTimeoutMs = 300;
  ConnectAndLogin();
  r_.clearFail = true;
  r_.client.OnProgress = [](int64_t, int64_t current, bool& cancel) { cancel = current > 0; };
  StringSink sink;
  try {
    r_.client.Download("/big.bin", sink, 0);
    ADD_FAILURE() << "a failed resynchronisation did not throw";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_NE(std::string(e.what()).find("did not recover"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(r_.client.Active());
}

TEST_F(ScriptedTest, ExceptionFromTheProgressCallbackIsATransferError) {
  ConnectAndLogin();
  r_.clearFail = true;
  r_.client.OnProgress = [](int64_t, int64_t current, bool&) {
    if (current > 0) throw std::runtime_error("handler failed");
  };
  const std::string content(3 * 1024 * 1024, 'y');
  StringSource source(content);
  r_.client.Upload(source, "/up.bin", 0, 3 * 1024 * 1024);
  ASSERT_EQ(r_.errors.size(), 1u);
  EXPECT_EQ(r_.errors[0].code, -1);
  EXPECT_EQ(r_.errors[0].message, "handler failed");
  EXPECT_EQ(r_.client.GetCurrentDir(), "/");
}

TEST_F(ScriptedTest, AbortWithoutATransferReadsItsOneReply) {
  ConnectAndLogin();
  r_.client.Abort();
  EXPECT_EQ(r_.client.GetCurrentDir(), "/");
  EXPECT_EQ(CommandsAfterLogin(), (std::vector<std::string>{"ABOR", "PWD"}));
}

TEST_F(ScriptedTest, RestartOffsetsSendRestBeforeTheTransfer) {
  server_.SetFile("/f.bin", "0123456789");
  ConnectAndLogin();
  StringSink sink;
  r_.client.Download("/f.bin", sink, 4);
  EXPECT_EQ(sink.content, "456789");
  StringSource source("ABC");
  r_.client.Upload(source, "/f.bin", 10, 3);
  EXPECT_EQ(server_.File("/f.bin"), "0123456789ABC");
  EXPECT_EQ(CommandsAfterLogin(),
            (std::vector<std::string>{"EPSV", "REST 4", "RETR /f.bin", "EPSV", "REST 10", "STOR /f.bin"}));
}

TEST_F(ScriptedTest, LineBreakInAPathIsRefusedBeforeAnythingIsSent) {
  ConnectAndLogin();
  r_.clearFail = true;
  r_.client.MakeDir("a\r\nDELE b");
  ASSERT_EQ(r_.errors.size(), 1u);
  EXPECT_EQ(r_.errors[0].code, -1);
  EXPECT_TRUE(CommandsAfterLogin().empty());
}

TEST_F(ScriptedTest, GreetingOtherThan220GoesThroughTheErrorRule) {
  server_.On(ScriptedFtpServer::kGreeting, ScriptedFtpServer::ReplyAndClose(421, "Too many users"));
  try {
    r_.client.Connect();
    ADD_FAILURE() << "421 greeting did not throw";
  } catch (const FtpError& e) {
    EXPECT_EQ(e.code(), 421);
    EXPECT_STREQ(e.what(), "421 Too many users");
  }
  EXPECT_FALSE(r_.client.Active());
}

TEST_F(ScriptedTest, ServerThatNeverAnswersTimesOut) {
  server_.On("PWD", [](ScriptedFtpServer::Session&, const std::string&) {});
  r_.client.ReadTimeoutMs = 200;
  ConnectAndLogin();
  EXPECT_THROW(r_.client.GetCurrentDir(), FtpError);
  EXPECT_FALSE(r_.client.Active());
}

}  // namespace
}  // namespace wendmark::ftp
