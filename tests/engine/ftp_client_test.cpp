// The FTP client against the real servers the test run starts (vsftpd plain,
// explicit and implicit TLS; pure-ftpd plain and explicit TLS with MLSD) and
// against the scripted server for faults real servers do not produce.
#include "engine/ftp/ftp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_servers.h"

namespace wendmark::ftp {
namespace {

using testing::ScriptedFtpServer;
using testing::Server;
using testing::TestServers;

// Gathers a download in memory. Blocks are appended in the order they arrive, so `content` can be
// compared with the whole remote file, or with its tail after a restart.
class StringSink : public DataSink {
 public:
  void Write(const char* data, size_t size) override { content.append(data, size); }
  std::string content;
};

// Feeds an upload from a string it does not own: only a view is kept, so the caller's string has
// to outlive the transfer.
class StringSource : public DataSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  // Hands out the next bytes and drops them from the front of the view, so the view itself is the
  // read position. With 10 bytes left and a buffer of 4, successive calls return 4, 4, 2 and then
  // 0; an empty source returns 0 at once.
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
    // The count includes the block being written before it is compared, so the block that crosses
    // the limit is the one that throws. Exactly `limit_` bytes still pass: with a limit of 100,
    // two blocks of 50 succeed and one more byte fails. The data itself is dropped, as only the
    // amount matters.
    written_ += size;
    if (written_ > limit_) throw std::runtime_error("No space left on device");
  }

 private:
  size_t limit_;
  size_t written_ = 0;
};

// Watches a transfer: records every progress call and can stop it, like the
// worker does, at a chosen report.
class Observer : public TransferObserver {
 public:
  // The call is recorded before the hook runs, so a report whose hook throws is still in `calls`.
  // The stopped download test relies on this when it expects exactly one entry.
  void Progress(int64_t total, int64_t current) override {
    calls.emplace_back(total, current);
    if (onProgress) onProgress(total, current);
  }
  // The default of SIZE_MAX sets no limit of its own; a test lowers `maxBlock` to see that the
  // client keeps to it.
  size_t MaxBlock() override { return maxBlock; }
  bool StopRequested() override { return stop; }

  std::vector<std::pair<int64_t, int64_t>> calls;
  // Left empty, reports are only recorded. An exception thrown here passes through Progress into
  // the client, which is how tests cancel a transfer or fake a broken handler.
  std::function<void(int64_t total, int64_t current)> onProgress;  // may throw
  size_t maxBlock = SIZE_MAX;
  bool stop = false;
};

// A client with its protocol trace recorded.
struct Recorded {
  FtpClient client;
  std::vector<std::string> trace;
  Observer observer;

  // The trace hook captures `this`, so a Recorded has to stay where it was constructed: a copy or
  // a moved object would carry a hook that still writes to the first one's trace.
  Recorded() {
    // The line arrives as a view, and emplace_back makes a string of its own from it, so the trace
    // does not depend on the client's buffer after the call.
    client.OnTrace = [this](std::string_view line) { trace.emplace_back(line); };
  }

  // The wrappers pass the recording observer to every transfer. `total` is the number of bytes
  // this call sends, not the size of the finished file, so a resumed upload gives only the
  // remainder.
  void Upload(DataSource& source, const std::string& path, int64_t restartAt, int64_t total) {
    client.Upload(source, path, restartAt, total, observer);
  }
  void Download(const std::string& path, DataSink& sink, int64_t restartAt) {
    client.Download(path, sink, restartAt, observer);
  }

  // The commands sent, in order (trace lines that are not replies).
  std::vector<std::string> Commands() const {
    // Replies are told apart by their leading digit, which FTP commands do not have. A reply of
    // several lines is a single trace entry, so its later lines cannot be mistaken for commands.
    // An empty entry is kept, so that it shows up as a difference in a comparison.
    std::vector<std::string> out;
    for (const auto& line : trace) {
      if (line.empty() || !(line[0] >= '0' && line[0] <= '9')) out.push_back(line);
    }
    return out;
  }
};

// The error a call throws; fails the test when it throws none.
template <typename Call>
RemoteError ErrorOf(Call&& call) {
  // Only RemoteError is caught. Any other exception, such as a sink's runtime_error that the
  // client let through unconverted, leaves this helper and fails the test by itself.
  try {
    call();
  } catch (const RemoteError& e) {
    return e;
  }
  // The failure is recorded without ending the test, so a placeholder error has to be returned for
  // the checks that follow in the caller.
  ADD_FAILURE() << "no RemoteError was thrown";
  return RemoteError(RemoteError::Kind::Connection, "(none)");
}

// ------------------------------------------------------------ real servers

struct ServerCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores, as GoogleTest demands of parameter names.
  const char* name;
  Server server;
  TlsMode tls;
};

// The plain and explicit cases of pure-ftpd use the same server entry, and only the client's TLS
// mode differs. vsftpd has a separate entry for each mode.
const ServerCase kServerCases[] = {
    {"VsftpdPlain", Server::kVsftpdPlain, TlsMode::None},
    {"VsftpdExplicit", Server::kVsftpdExplicit, TlsMode::Explicit},
    {"VsftpdImplicit", Server::kVsftpdImplicit, TlsMode::Implicit},
    {"PureFtpdPlain", Server::kPureFtpd, TlsMode::None},
    {"PureFtpdExplicit", Server::kPureFtpd, TlsMode::Explicit},
};

// Sets everything a session needs and must run before Connect. Tests that want other settings,
// such as TLS 1.2 only or strict certificate checks, change them after this call.
void Configure(FtpClient& client, Server server, TlsMode tls) {
  const TestServers& s = TestServers::Get();
  client.HostName = "127.0.0.1";
  client.Port = s.Port(server);
  client.Username = s.user;
  client.Password = s.password;
  client.Tls = tls;
  // The data channel follows the control channel: with TLS both are encrypted, without it neither
  // is.
  client.EncryptDataChannel = tls != TlsMode::None;
  // The servers' certificate is self-signed; its verification has tests of
  // its own (ftp_tls_verify_test).
  client.TrustSelfSignedCertificate = true;
  client.IgnoreServerCertificateValidity = true;
  client.IgnoreServerCertificateConstraints = true;
  client.ConnectTimeoutMs = 10000;
  client.ReadTimeoutMs = 20000;
}

// Runs each test once per entry of kServerCases, in a server folder of its own. Files can be
// prepared and checked directly on disk through TestServers while the client works on the same
// folder over FTP, so an error in the client cannot hide itself by being made in both directions.
class RealServerTest : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    const TestServers& s = TestServers::Get();
    folder_ = std::string("ftpclient_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name of a parameterised test contains a slash, as in
    // "ResumedUploadAndDownload/VsftpdPlain". Without the replacement it would name a nested
    // folder instead of a single one.
    std::replace(folder_.begin(), folder_.end(), '/', '_');
    // Removes what an interrupted earlier run may have left, since several tests count the entries
    // of the listing.
    std::filesystem::remove_all(s.HomePath(folder_));
    s.MakeFolder(folder_);
    Configure(r_.client, GetParam().server, GetParam().tls);
  }
  void TearDown() override {
    if (r_.client.Active()) {
      // A test that failed midway can leave the connection broken. An error on closing is dropped
      // here, so that the folder is still removed and the trace still printed.
      try {
        r_.client.Disconnect();
      } catch (const RemoteError&) {
      }
    }
    std::filesystem::remove_all(TestServers::Get().HomePath(folder_));
    // The protocol trace and the end of the server's log are printed for failed tests only. This
    // comes after Disconnect, so the trace also shows how the session was closed.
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
    // Makes the test's folder the current one, so that List("") and relative names such as "sub"
    // refer to it.
    r_.client.ChangeDir("/" + folder_);
  }

  // The two helpers name the same file from both sides. For "note.txt", Remote gives the absolute
  // FTP path "/<folder>/note.txt", and Local gives "<folder>/note.txt", relative to the server
  // user's home folder on disk.
  std::string Remote(const std::string& name) const { return "/" + folder_ + "/" + name; }
  std::string Local(const std::string& name) const { return folder_ + "/" + name; }

  Recorded r_;
  std::string folder_;
};

TEST_P(RealServerTest, FoldersFilesAndListingsRoundTrip) {
  const TestServers& s = TestServers::Get();
  ConnectAndLogin();
  // Compares two truth values: a TLS version must be reported exactly when the case uses TLS.
  EXPECT_EQ(r_.client.TlsVersion().empty(), GetParam().tls == TlsMode::None);
  EXPECT_EQ(r_.client.GetCurrentDir(), "/" + folder_);

  r_.client.MakeDir("sub");
  EXPECT_TRUE(std::filesystem::is_directory(s.HomePath(Local("sub"))));

  // More than one block, not a multiple of it.
  const std::string content = testing::RandomData(3 * 1024 * 1024 + 12345);
  StringSource source(content);
  r_.Upload(source, Remote("sub/data.bin"), 0, static_cast<int64_t>(content.size()));
  // The upload is checked on disk and not by downloading it again, so the upload and the download
  // below are each proved separately.
  EXPECT_EQ(s.ReadFile(Local("sub/data.bin")), content);
  EXPECT_EQ(r_.client.Size(Remote("sub/data.bin")), static_cast<int64_t>(content.size()));

  StringSink sink;
  r_.Download(Remote("sub/data.bin"), sink, 0);
  EXPECT_EQ(testing::Sha256Hex(sink.content), testing::Sha256Hex(content));

  s.WriteFile(Local("note.txt"), "hello");
  std::vector<FtpListEntry> listing = r_.client.List("");
  // The order of a listing is up to the server, so it is sorted by name before entries are checked
  // by index.
  std::sort(listing.begin(), listing.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].name, "note.txt");
  EXPECT_FALSE(listing[0].isDirectory);
  EXPECT_EQ(listing[0].size, 5);
  EXPECT_EQ(listing[1].name, "sub");
  EXPECT_TRUE(listing[1].isDirectory);

  const std::vector<FtpListEntry> sub = r_.client.List(Remote("sub"));
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].name, "data.bin");
  EXPECT_EQ(sub[0].size, static_cast<int64_t>(content.size()));

  // The file goes first, because RMD is refused for a folder that is not empty.
  r_.client.Delete(Remote("sub/data.bin"));
  EXPECT_FALSE(std::filesystem::exists(s.HomePath(Local("sub/data.bin"))));
  r_.client.RemoveDir(Remote("sub"));
  EXPECT_FALSE(std::filesystem::exists(s.HomePath(Local("sub"))));
  r_.client.Noop();

  r_.client.Disconnect();
  EXPECT_FALSE(r_.client.Active());
}

TEST_P(RealServerTest, ResumedUploadAndDownload) {
  const TestServers& s = TestServers::Get();
  ConnectAndLogin();
  const std::string content = testing::RandomData(1500 * 1000);
  const size_t half = content.size() / 2;

  // The halves are cut from a string_view on purpose. std::string::substr would return a
  // temporary, and the source, which keeps only a view, would point at freed memory once this
  // statement ended.
  StringSource first(std::string_view(content).substr(0, half));
  r_.Upload(first, Remote("r.bin"), 0, static_cast<int64_t>(half));
  StringSource rest(std::string_view(content).substr(half));
  // The restart offset is the 750,000 bytes already stored, and the total is the 750,000 still to
  // send. A server that ignored the offset would leave the second half alone in the file, which
  // the comparison on disk would show.
  r_.Upload(rest, Remote("r.bin"), static_cast<int64_t>(half), static_cast<int64_t>(content.size() - half));
  EXPECT_EQ(s.ReadFile(Local("r.bin")), content);

  StringSink tail;
  r_.Download(Remote("r.bin"), tail, static_cast<int64_t>(half));
  EXPECT_EQ(testing::Sha256Hex(tail.content), testing::Sha256Hex(content.substr(half)));
}

TEST_P(RealServerTest, EmptyFilesMoveBothWays) {
  const TestServers& s = TestServers::Get();
  ConnectAndLogin();
  StringSource empty("");
  r_.Upload(empty, Remote("empty"), 0, 0);
  EXPECT_EQ(s.ReadFile(Local("empty")), "");
  EXPECT_EQ(r_.client.Size(Remote("empty")), 0);

  StringSink sink;
  // The upload reported to the same observer, so its calls are cleared to leave only the
  // download's.
  r_.observer.calls.clear();
  r_.Download(Remote("empty"), sink, 0);
  EXPECT_TRUE(sink.content.empty());
  // With no data there is no block to report, yet the closing report still comes: exactly one
  // call, with total and current both 0.
  EXPECT_EQ(r_.observer.calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
  // The session is still in step for data connections after the empty ones.
  EXPECT_EQ(r_.client.List("").size(), 1u);
}

TEST_P(RealServerTest, RefusedCommandsThrowTheServersReplyAndTheSessionGoesOn) {
  ConnectAndLogin();
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { r_.client.ChangeDir(Remote("does-not-exist")); },
           [&] { r_.client.RemoveDir(Remote("does-not-exist")); },
           [&] { r_.client.Delete(Remote("does-not-exist")); },
       }) {
    // Each refusal must surface as the server's own reply. The code leads the text, and
    // CodeAndText equals what() because the reply already carries its number; local errors get
    // "-1" in that place. DuringTransfer stays false, since none of these commands opens a data
    // connection.
    const RemoteError e = ErrorOf(call);
    EXPECT_TRUE(e.IsReply());
    EXPECT_EQ(e.ReplyCode(), 550);
    EXPECT_EQ(std::string(e.what()).substr(0, 4), "550 ");
    EXPECT_EQ(e.CodeAndText(), e.what());
    EXPECT_FALSE(e.DuringTransfer());
  }
  // Refused SIZE: -1, and not an error.
  EXPECT_EQ(r_.client.Size(Remote("does-not-exist")), -1);
  // One more command with a known answer. Had a refused command left a reply unread, PWD would
  // receive that reply instead of the folder.
  EXPECT_EQ(r_.client.GetCurrentDir(), "/" + folder_);
}

TEST_P(RealServerTest, StoppedDownloadLeavesTheSessionInStep) {
  const TestServers& s = TestServers::Get();
  ConnectAndLogin();
  const std::string content = testing::RandomData(16 * 1024 * 1024);
  s.WriteFile(Local("big.bin"), content);

  // Throws at the first report that counts any data, so the stop falls in the middle of the
  // transfer and not before it.
  r_.observer.onProgress = [](int64_t, int64_t current) {
    if (current > 0) throw ETransferCancelled();
  };
  StringSink sink;
  const RemoteError e = ErrorOf([&] { r_.Download(Remote("big.bin"), sink, 0); });
  EXPECT_TRUE(e.IsStop());
  EXPECT_TRUE(e.DuringTransfer());
  EXPECT_EQ(e.CodeAndText(), "-1 Transfer cancelled by user");
  // The throwing report is the only one: a download sends no opening report with 0, and nothing
  // more is reported after the stop.
  EXPECT_EQ(r_.observer.calls.size(), 1u);
  // The file is 16 MiB so that the first block is far from the end; a small file could arrive
  // whole before the stop took effect.
  EXPECT_LT(sink.content.size(), content.size());

  ASSERT_TRUE(r_.client.Active());
  EXPECT_EQ(r_.client.GetCurrentDir(), "/" + folder_);
  // The hook has to go before the second download, which would otherwise be cancelled at its first
  // block as well.
  r_.observer.onProgress = nullptr;
  StringSink again;
  r_.Download(Remote("big.bin"), again, 0);
  EXPECT_EQ(testing::Sha256Hex(again.content), testing::Sha256Hex(content));
}

TEST_P(RealServerTest, FailingSinkIsATransferErrorAndTheSessionGoesOn) {
  const TestServers& s = TestServers::Get();
  ConnectAndLogin();
  s.WriteFile(Local("big.bin"), testing::RandomData(8 * 1024 * 1024));
  FailingSink full(100 * 1024);
  const RemoteError e = ErrorOf([&] { r_.Download(Remote("big.bin"), full, 0); });
  // The sink's plain runtime_error comes out as a RemoteError of kind LocalFile. Its text is kept,
  // behind "-1" because no server reply is involved.
  EXPECT_EQ(e.kind(), RemoteError::Kind::LocalFile);
  EXPECT_TRUE(e.DuringTransfer());
  EXPECT_EQ(e.CodeAndText(), "-1 No space left on device");
  EXPECT_EQ(r_.client.GetCurrentDir(), "/" + folder_);
}

TEST_P(RealServerTest, ProgressFollowsTheDocumentedCallPattern) {
  ConnectAndLogin();
  const std::string content = testing::RandomData(2 * 1024 * 1024 + 7);
  const auto total = static_cast<int64_t>(content.size());
  StringSource source(content);
  r_.Upload(source, Remote("p.bin"), 0, total);
  const auto& up = r_.observer.calls;
  ASSERT_GE(up.size(), 2u);
  // An upload knows its total from the start: it opens with (total, 0), carries the same total in
  // every call and ends with (total, total). The count in between must grow strictly, so no report
  // is repeated. Here the total is 2,097,159.
  EXPECT_EQ(up.front(), std::make_pair(total, int64_t{0}));
  EXPECT_EQ(up.back(), std::make_pair(total, total));
  for (size_t i = 1; i < up.size(); ++i) {
    EXPECT_EQ(up[i].first, total);
    EXPECT_GT(up[i].second, up[i - 1].second);
  }

  // Blocks never larger than the observer allows (a speed limit's share).
  r_.observer.calls.clear();
  r_.observer.maxBlock = 50'000;
  StringSink sink;
  r_.Download(Remote("p.bin"), sink, 0);
  // `up` and `down` refer to the same vector, so after the clear above `up` no longer holds the
  // upload's reports.
  const auto& down = r_.observer.calls;
  ASSERT_GE(down.size(), 2u);
  EXPECT_EQ(down.back(), std::make_pair(total, total));
  // A download reports a total of 0 until it is complete; only the last call carries the real one.
  // The loop therefore leaves that call out. With blocks of at most 50,000 bytes, the 2,097,159
  // bytes take at least 42 data reports.
  for (size_t i = 0; i + 1 < down.size(); ++i) {
    EXPECT_EQ(down[i].first, 0);
    const int64_t before = i == 0 ? 0 : down[i - 1].second;
    EXPECT_GT(down[i].second, before);
    EXPECT_LE(down[i].second - before, 50'000);
  }
  // The last two calls show the same count: (0, 2097159) for the final block, then (2097159,
  // 2097159) as the closing report.
  EXPECT_EQ(down[down.size() - 2].second, total);
  EXPECT_EQ(testing::Sha256Hex(sink.content), testing::Sha256Hex(content));
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServerTest, ::testing::ValuesIn(kServerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Many data connections in one TLS session: each must resume a copy of the
// control connection's session (vsftpd's require_ssl_reuse refuses others).
struct ReuseCase {
  const char* name;
  Server server;
  TlsMode tls;
  // Holds the client to TLS 1.2. Sessions are resumed differently in 1.2 and 1.3, so both are run
  // against each server.
  bool tls12;
  const char* version;
  // pure-ftpd sends no TLS 1.3 session ticket, so there is nothing to resume
  // (it does not require resumption either).
  bool resumable;
};

class TlsSessionReuseTest : public ::testing::TestWithParam<ReuseCase> {};

// Each of the eight rounds opens four data connections in one login: an upload, an empty upload, a
// download and a listing, which makes 32. The reuse flag describes the latest data connection, so
// it is read right after each operation, before the next one overwrites it.
TEST_P(TlsSessionReuseTest, ThirtyTwoDataConnectionsResumeWhereTheServerOffersASession) {
  const ReuseCase& c = GetParam();
  const TestServers& s = TestServers::Get();
  const std::string folder = std::string("ftpclient_reuse_") + c.name;
  // The folder must start empty, because the listing below is checked against the number of files
  // uploaded so far.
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
    r.Upload(source, name, 0, static_cast<int64_t>(content.size()));
    EXPECT_EQ(r.client.LastDataSessionReused(), c.resumable) << "STOR " << i;
    // An empty upload opens and closes its TLS data connection without any payload, so resumption
    // is checked on its own here.
    StringSource empty("");
    r.Upload(empty, name + ".empty", 0, 0);
    EXPECT_EQ(r.client.LastDataSessionReused(), c.resumable) << "empty STOR " << i;
    StringSink sink;
    r.Download(name, sink, 0);
    EXPECT_EQ(r.client.LastDataSessionReused(), c.resumable) << "RETR " << i;
    EXPECT_EQ(sink.content.size(), content.size());
    const size_t listed = r.client.List("").size();
    EXPECT_EQ(r.client.LastDataSessionReused(), c.resumable) << "LIST " << i;
    // Every round adds two files, the full one and the empty one: 2 entries after round 0 and 16
    // after round 7.
    EXPECT_EQ(listed, static_cast<size_t>(2 * (i + 1)));
  }
  EXPECT_EQ(s.ReadFile(folder + "/f7"), content);
  r.client.Disconnect();
  std::filesystem::remove_all(s.HomePath(folder));
}

// pure-ftpd appears with both outcomes: no resumption in TLS 1.3, but resumption in TLS 1.2. The
// version string is compared with what the client reports, so a case cannot pass with the wrong
// protocol.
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
  r.client.List("");
  r.client.Disconnect();
  // vsftpd offers neither UTF8 nor MLST, so no OPTS and LIST.
  const std::vector<std::string> expected = {"AUTH TLS", "FEAT",   "USER " + s.user, "PASS ****", "PBSZ 0",
                                             "PROT P",   "TYPE I", "EPSV",           "LIST",      "QUIT"};
  // The order matters: AUTH TLS comes first, so the name and password travel encrypted, and PBSZ
  // and PROT P come before the first data connection, so the listing does too.
  EXPECT_EQ(r.Commands(), expected);
  // Searches the whole trace, replies included, as a server could echo the password in its text.
  for (const auto& line : r.trace) EXPECT_EQ(line.find(s.password), std::string::npos) << line;
}

TEST(FtpClientTlsTest, ExplicitTlsAgainstAPlainServerFailsAtAuthBeforeTheName) {
  Recorded r;
  Configure(r.client, Server::kVsftpdPlain, TlsMode::Explicit);
  // Connect succeeds here because in explicit mode the session starts in plain text; AUTH is sent
  // by Login, which is where the refusal appears.
  r.client.Connect();
  const RemoteError e = ErrorOf([&] { r.client.Login(); });
  EXPECT_GE(e.ReplyCode(), 500);
  // Nothing follows the refused AUTH. The client must not fall back to sending the user name over
  // the unencrypted connection.
  EXPECT_EQ(r.Commands(), std::vector<std::string>{"AUTH TLS"});
  EXPECT_FALSE(r.client.Active());
}

TEST(FtpClientTlsTest, ImplicitTlsAgainstAPlainServerFailsAtConnect) {
  Recorded r;
  Configure(r.client, Server::kVsftpdPlain, TlsMode::Implicit);
  // Implicit mode starts the handshake right after the TCP connection, so the failure comes from
  // Connect and no FTP command has been sent by then.
  const RemoteError e = ErrorOf([&] { r.client.Connect(); });
  EXPECT_EQ(e.kind(), RemoteError::Kind::Tls);
  EXPECT_NE(std::string(e.what()).find("TLS handshake failed"), std::string::npos) << e.what();
  EXPECT_FALSE(r.client.Active());
  EXPECT_TRUE(r.Commands().empty());
}

// Without the opt-in and with the system store alone (no SSL_CERT_FILE in
// this process), the test certificate is refused at the handshake.
TEST(FtpClientTlsTest, SelfSignedCertificateRefusedWithoutOptIn) {
  const char* certFile = std::getenv("SSL_CERT_FILE");
  // Checks the premise of the test: if the environment named the test certificate as trusted, the
  // handshake would succeed and the result would mean nothing.
  ASSERT_TRUE(certFile == nullptr || TestServers::Get().ca_cert != certFile)
      << "SSL_CERT_FILE names the test certificate";
  for (const Server server : {Server::kVsftpdExplicit, Server::kVsftpdImplicit}) {
    SCOPED_TRACE(testing::ServerName(server));
    Recorded r;
    Configure(r.client, server, server == Server::kVsftpdImplicit ? TlsMode::Implicit : TlsMode::Explicit);
    r.client.TrustSelfSignedCertificate = false;
    r.client.IgnoreServerCertificateValidity = false;
    r.client.IgnoreServerCertificateConstraints = false;
    // Both calls are wrapped because the handshake belongs to different steps: implicit mode fails
    // in Connect, explicit mode only in Login, after AUTH.
    const RemoteError e = ErrorOf([&] {
      r.client.Connect();
      r.client.Login();
    });
    EXPECT_EQ(e.kind(), RemoteError::Kind::Tls);
    EXPECT_NE(std::string(e.what()).find("self-signed certificate"), std::string::npos) << e.what();
    EXPECT_FALSE(r.client.Active());
    // Explicit mode may already have sent AUTH TLS, so the check is not for an empty list but for
    // the absence of USER.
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
    // "TYPE I" is the last command of the login, so everything after it belongs to the test. If it
    // is not found, the whole list is returned, and a failed comparison then shows how far the
    // login came.
    std::vector<std::string> all = server_.Commands(0);
    const auto it = std::find(all.begin(), all.end(), "TYPE I");
    return it == all.end() ? all : std::vector<std::string>(it + 1, all.end());
  }

  // Declared before the client so that it is destroyed after it: the server is still there when
  // the client goes away.
  ScriptedFtpServer server_;
  Recorded r_;
};

TEST_F(ScriptedTest, LoginSequenceUsesUtf8WhenOffered) {
  ConnectAndLogin();
  // The same login seen from both ends: the server receives the real password, while the client's
  // trace shows only the mask.
  EXPECT_EQ(server_.Commands(0),
            (std::vector<std::string>{"FEAT", "USER alice", "PASS secret", "OPTS UTF8 ON", "TYPE I"}));
  EXPECT_EQ(r_.Commands(),
            (std::vector<std::string>{"FEAT", "USER alice", "PASS ****", "OPTS UTF8 ON", "TYPE I"}));
}

TEST_F(ScriptedTest, RefusedAuthEndsTheLoginBeforeUser) {
  r_.client.Tls = TlsMode::Explicit;
  r_.client.EncryptDataChannel = true;
  r_.client.Connect();
  // The caller wants TLS, so a refused AUTH has to end the session instead of continuing without
  // encryption.
  EXPECT_THROW(r_.client.Login(), RemoteError);
  EXPECT_FALSE(r_.client.Active());
  server_.WaitUntilIdle();
  EXPECT_EQ(server_.Commands(0), (std::vector<std::string>{"AUTH TLS"}));
}

TEST_F(ScriptedTest, ReplyToLoginThatIsRefusedFailsWithTheServersText) {
  server_.On("PASS", ScriptedFtpServer::Reply(530, "Login incorrect."));
  r_.client.Connect();
  const RemoteError e = ErrorOf([&] { r_.client.Login(); });
  EXPECT_EQ(e.ReplyCode(), 530);
  EXPECT_STREQ(e.what(), "530 Login incorrect.");
}

TEST_F(ScriptedTest, ReplySplitAcrossPacketsIsReadWhole) {
  // The cuts fall inside a word and inside a reply code, where "2" and "20 ready" arrive
  // separately. The reply ends only at the line whose code is followed by a space, so "220-" lines
  // must be collected until then.
  server_.On(ScriptedFtpServer::kGreeting,
             ScriptedFtpServer::SendChunks({"220-Wel", "come\r\n220-sec", "ond line\r\n2", "20 ready\r\n"}));
  server_.On("PWD", ScriptedFtpServer::SendChunks({"25", "7 \"/sp", "lit\" is cur", "rent\r\n"}));
  ConnectAndLogin();
  // The folder is the part between the quotes in the reply, `257 "/split" is current`.
  EXPECT_EQ(r_.client.GetCurrentDir(), "/split");
  EXPECT_EQ(r_.trace.front(), "220-Welcome\n220-second line\n220 ready");
}

TEST_F(ScriptedTest, Reply421EndsTheSession) {
  ConnectAndLogin();
  server_.On("CWD",
             ScriptedFtpServer::ReplyAndClose(421, "Service not available, closing control connection."));
  const RemoteError e = ErrorOf([&] { r_.client.ChangeDir("/x"); });
  // The error carries the server's 421 like any other refusal, but this code also announces the
  // end of the session, so the client must turn inactive and refuse the next command.
  EXPECT_EQ(e.ReplyCode(), 421);
  EXPECT_FALSE(r_.client.Active());
  EXPECT_THROW(r_.client.Noop(), RemoteError);
}

TEST_F(ScriptedTest, DroppedControlConnectionThrowsAndLeavesTheClientInactive) {
  ConnectAndLogin();
  server_.On("NOOP", ScriptedFtpServer::CloseConnection());
  const RemoteError e = ErrorOf([&] { r_.client.Noop(); });
  EXPECT_EQ(e.kind(), RemoteError::Kind::Connection);
  EXPECT_FALSE(r_.client.Active());
}

TEST_F(ScriptedTest, PassiveConnectionGoesToThePeerNotToTheAddressInThePasvReply) {
  server_.On("EPSV", ScriptedFtpServer::Reply(500, "EPSV not understood"));
  // The reply names an address other than the one the client is connected to. The listing arrives
  // only if the client takes the port from the reply and keeps the host of the control connection.
  server_.On("PASV", ScriptedFtpServer::PasvNaming("10.255.255.1"));
  server_.SetList("/", "-rw-r--r--    1 1000     1000            5 Jan 01 12:00 a.txt\r\n");
  ConnectAndLogin();
  const std::vector<FtpListEntry> listing = r_.client.List("");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].name, "a.txt");
  // EPSV was refused once; the second listing goes straight to PASV.
  r_.client.List("");
  EXPECT_EQ(CommandsAfterLogin(), (std::vector<std::string>{"EPSV", "PASV", "LIST", "PASV", "LIST"}));
}

TEST_F(ScriptedTest, MlsdWhereFeatOffersMlstOtherwiseList) {
  server_.SetFeatures({"EPSV", "MLST type*;size*;modify*;", "UTF8"});
  server_.SetMlsd("/", "type=dir;modify=20240101120000; docs\r\ntype=file;size=42; b.bin\r\n");
  ConnectAndLogin();
  const std::vector<FtpListEntry> listing = r_.client.List("");
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_TRUE(listing[0].isDirectory);
  EXPECT_EQ(listing[1].size, 42);

  // A server that lists MLST but refuses MLSD: LIST from then on.
  server_.On("MLSD", ScriptedFtpServer::Reply(500, "Unknown command."));
  server_.SetList("/", "drwxr-xr-x 2 0 0 4096 Jan 01 12:00 docs\r\n");
  EXPECT_EQ(r_.client.List("").size(), 1u);
  r_.client.List("");
  // The first listing uses MLSD. In the second MLSD is refused, and a new EPSV precedes LIST. The
  // third goes to LIST directly, which shows that the refusal is remembered.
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
  const std::vector<std::string> sent = server_.Commands(0);
  // Size was asked four times for this file but sent three times. Neither the refusal for
  // "/missing" nor the unreadable 213 reply stops later SIZE commands; only the 502, which says
  // the command is not implemented, does.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "SIZE /f.bin"), 3);
}

TEST_F(ScriptedTest, StoppedDownloadResynchronisesBeforeTheNextCommand) {
  server_.SetFile("/big.bin", std::string(32 * 1024 * 1024, 'x'));
  ConnectAndLogin();
  r_.observer.onProgress = [](int64_t, int64_t current) {
    if (current > 0) throw ETransferCancelled();
  };
  StringSink sink;
  EXPECT_TRUE(ErrorOf([&] { r_.Download("/big.bin", sink, 0); }).IsStop());
  EXPECT_TRUE(r_.client.Active());
  // The transfer's own final reply and ABOR's are read up to NOOP's; PWD
  // gets its own.
  EXPECT_EQ(r_.client.GetCurrentDir(), "/");
  // NOOP serves as a marker. The number of replies still to come after an abort is uncertain, so
  // the client reads on until NOOP's answer, and the next command starts with nothing left over.
  EXPECT_EQ(CommandsAfterLogin(), (std::vector<std::string>{"EPSV", "RETR /big.bin", "ABOR", "NOOP", "PWD"}));
}

// The user's stop also ends a wait for data that does not come.
TEST_F(ScriptedTest, StopEndsAWaitForData) {
  server_.On("RETR", [](ScriptedFtpServer::Session& s, const std::string&) {
    s.Reply(150, "Opening BINARY mode data connection.");
    // ... and no data while the test runs.
    s.HoldUntilTheEnd();
    s.Reply(426, "Transfer aborted.");
  });
  // Far longer than the stop should take, so that an end by timeout would be visible: it would not
  // be reported as a stop.
  r_.client.ReadTimeoutMs = 20000;
  ConnectAndLogin();
  // With no data there is no Progress call to throw from, so the client has to ask StopRequested
  // while it waits.
  r_.observer.stop = true;  // pressed before any data came
  StringSink sink;
  const RemoteError e = ErrorOf([&] { r_.Download("/slow.bin", sink, 0); });
  EXPECT_TRUE(e.IsStop()) << e.what();
  EXPECT_TRUE(r_.client.Active());
  EXPECT_EQ(r_.client.GetCurrentDir(), "/");
}

TEST_F(ScriptedTest, ResynchronisationThatTimesOutDropsTheSession) {
  server_.SetFile("/big.bin", std::string(8 * 1024 * 1024, 'x'));
  // The server stops answering once the transfer has failed.
  const auto silent = [](ScriptedFtpServer::Session&, const std::string&) {};
  // Both commands of the resynchronisation stay unanswered, so the client can only run into its
  // read timeout, kept at 300 ms to make the test short.
  server_.On("ABOR", silent);
  server_.On("NOOP", silent);
  r_.client.ReadTimeoutMs = 300;
  ConnectAndLogin();
  FailingSink full(100 * 1024);
  const RemoteError e = ErrorOf([&] { r_.Download("/big.bin", full, 0); });
  // The kind remains that of the first failure, the full disk. The lost session is added to the
  // text and shown by Active() being false.
  EXPECT_EQ(e.kind(), RemoteError::Kind::LocalFile);
  EXPECT_NE(std::string(e.what()).find("did not recover"), std::string::npos) << e.what();
  EXPECT_FALSE(r_.client.Active());
}

TEST_F(ScriptedTest, ExceptionFromTheObserverIsATransferError) {
  ConnectAndLogin();
  r_.observer.onProgress = [](int64_t, int64_t current) {
    // An upload's opening report has a count of 0 and passes; the exception comes with the first
    // report of data sent, while the transfer is under way.
    if (current > 0) throw std::runtime_error("handler failed");
  };
  const std::string content(3 * 1024 * 1024, 'y');
  StringSource source(content);
  const RemoteError e = ErrorOf([&] { r_.Upload(source, "/up.bin", 0, 3 * 1024 * 1024); });
  EXPECT_EQ(e.CodeAndText(), "-1 handler failed");
  EXPECT_TRUE(e.DuringTransfer());
  EXPECT_EQ(r_.client.GetCurrentDir(), "/");
}

// A transfer the server ends with an error after the data: the reply,
// marked as part of the transfer.
TEST_F(ScriptedTest, FailedTransferReplyIsPartOfTheTransfer) {
  server_.On("RETR", [](ScriptedFtpServer::Session& s, const std::string&) {
    s.Reply(150, "Opening BINARY mode data connection.");
    s.SendData("partial");
    s.Reply(426, "Failure writing network stream.");
  });
  server_.On("STOR", ScriptedFtpServer::Reply(553, "Could not create file."));
  ConnectAndLogin();
  StringSink sink;
  // The two errors differ in when the server refuses. The 426 comes after 150 and some data, so it
  // counts as part of the transfer, and the bytes received stay in the sink. The 553 answers STOR
  // itself, before any data moved, so DuringTransfer is false.
  const RemoteError late = ErrorOf([&] { r_.Download("/f.bin", sink, 0); });
  EXPECT_EQ(late.ReplyCode(), 426);
  EXPECT_TRUE(late.DuringTransfer());
  EXPECT_EQ(sink.content, "partial");
  StringSource source("x");
  const RemoteError early = ErrorOf([&] { r_.Upload(source, "/f.bin", 0, 1); });
  EXPECT_EQ(early.ReplyCode(), 553);
  EXPECT_FALSE(early.DuringTransfer());
  EXPECT_TRUE(r_.client.Active());
}

TEST_F(ScriptedTest, AbortWithoutATransferReadsItsOneReply) {
  ConnectAndLogin();
  // With no transfer running, ABOR gets a single reply. If it were left unread, the following PWD
  // would take it for its own; waiting for a second one would run into the timeout.
  r_.client.Abort();
  EXPECT_EQ(r_.client.GetCurrentDir(), "/");
  EXPECT_EQ(CommandsAfterLogin(), (std::vector<std::string>{"ABOR", "PWD"}));
}

TEST_F(ScriptedTest, RestartOffsetsSendRestBeforeTheTransfer) {
  server_.SetFile("/f.bin", "0123456789");
  ConnectAndLogin();
  StringSink sink;
  // The offset counts bytes to skip: 4 of "0123456789" leaves "456789". The upload below starts at
  // 10, the current end of the file, and so appends its 3 bytes.
  r_.Download("/f.bin", sink, 4);
  EXPECT_EQ(sink.content, "456789");
  StringSource source("ABC");
  r_.Upload(source, "/f.bin", 10, 3);
  EXPECT_EQ(server_.File("/f.bin"), "0123456789ABC");
  // REST comes directly before RETR or STOR, after EPSV, because it applies to the command that
  // follows it.
  EXPECT_EQ(CommandsAfterLogin(),
            (std::vector<std::string>{"EPSV", "REST 4", "RETR /f.bin", "EPSV", "REST 10", "STOR /f.bin"}));
}

TEST_F(ScriptedTest, LineBreakInAPathIsRefusedBeforeAnythingIsSent) {
  ConnectAndLogin();
  // Sent as it stands, this name would end the MKD line early and make the server read "DELE b" as
  // a second command. It is refused before sending, so the session stays usable.
  const RemoteError e = ErrorOf([&] { r_.client.MakeDir("a\r\nDELE b"); });
  EXPECT_EQ(e.kind(), RemoteError::Kind::Argument);
  EXPECT_TRUE(CommandsAfterLogin().empty());
  EXPECT_TRUE(r_.client.Active());
}

TEST_F(ScriptedTest, GreetingOtherThan220FailsWithTheServersText) {
  server_.On(ScriptedFtpServer::kGreeting, ScriptedFtpServer::ReplyAndClose(421, "Too many users"));
  // The greeting is read within Connect, so a server that turns the client away is reported there,
  // with its own text, and not at the login.
  const RemoteError e = ErrorOf([&] { r_.client.Connect(); });
  EXPECT_EQ(e.ReplyCode(), 421);
  EXPECT_STREQ(e.what(), "421 Too many users");
  EXPECT_FALSE(r_.client.Active());
}

TEST_F(ScriptedTest, ServerThatNeverAnswersTimesOut) {
  server_.On("PWD", [](ScriptedFtpServer::Session&, const std::string&) {});
  r_.client.ReadTimeoutMs = 200;
  ConnectAndLogin();
  EXPECT_EQ(ErrorOf([&] { r_.client.GetCurrentDir(); }).kind(), RemoteError::Kind::Connection);
  // After a timeout the reply could still arrive and be taken for the answer to a later command,
  // so the session is dropped instead of kept.
  EXPECT_FALSE(r_.client.Active());
}

}  // namespace
}  // namespace wendmark::ftp
