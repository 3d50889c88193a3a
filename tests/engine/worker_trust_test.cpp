// Trust decisions at connect: a server certificate that does not verify is
// shown to the owner, who trusts it once, always, or not at all; "always" is
// remembered per server with the fingerprint, and a different certificate
// asks again. Against vsftpd with its self-signed certificate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/ftp/certificate_store.h"
#include "lang/catalogue.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::Server;
using testing::TempFolder;
using testing::TestServers;
using testing::WorkerHarness;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CertificateTrustTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override { TestServers::Get().ClearHome(); }

  // A worker whose owner answers trust questions with `answer` (none: the
  // question stays open), writing them down.
  std::unique_ptr<WorkerHarness> Worker(
      std::function<std::optional<TTrustChoice>(const TTrustQuestion&)> answer) {
    TWorkerOptions o;
    o.KeyFolder = data_.Path() / "sftpkeys";
    o.ReadTrustSelfSigned = [] { return false; };
    auto h = std::make_unique<WorkerHarness>(std::move(o), std::function<void(WorkerCore&)>{}, false);
    TFTPWorkerEvents events = h->record().Events();
    events.OnTrustQuestion = [this, answer](const TTrustQuestion& q, TTrustReply reply) {
      questions_.push_back(q);
      if (auto a = answer(q)) reply->Give(*a);
    };
    h->worker().Start(std::move(events));
    return h;
  }

  std::unique_ptr<TFTPCommand> Connect() const {
    const auto& s = TestServers::Get();
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->Server = "127.0.0.1";
    cmd->Port = s.Port(GetParam());
    cmd->Username = s.user;
    cmd->Password = s.password;
    cmd->TLSMode = GetParam() == Server::kVsftpdImplicit ? 2 : 1;
    return cmd;
  }

  // Connects, lists, disconnects; true when it was connected.
  bool Session(WorkerHarness& h) {
    h.Post(Connect());
    h.Post(ftpList);
    // (A disconnect posted meanwhile would end the connect.)
    EXPECT_TRUE(h.Settle());
    auto bye = std::make_unique<TFTPCommand>();
    bye->CmdType = ftpDisconnect;
    h.Post(std::move(bye));
    EXPECT_TRUE(h.Settle());
    return h.record().Has("connected:1");
  }

  fs::path StoreFile() const { return data_.Path() / ftp::CertificateStore::kFileName; }

  TempFolder data_;
  std::vector<TTrustQuestion> questions_;
};

TEST_P(CertificateTrustTest, RefusedUnlessTheUserTrustsIt) {
  auto h = Worker([](const TTrustQuestion&) { return TTrustChoice::Refuse; });
  EXPECT_FALSE(Session(*h)) << h->record().Dump();
  ASSERT_EQ(questions_.size(), 1u);
  const TTrustQuestion& q = questions_[0];
  EXPECT_EQ(q.Kind, TTrustKind::Certificate);
  EXPECT_EQ(q.Host, "127.0.0.1");
  EXPECT_EQ(q.Port, TestServers::Get().Port(GetParam()));
  EXPECT_NE(q.Problem.find("self-signed"), std::string::npos) << q.Problem;
  EXPECT_EQ(q.Fingerprint.size(), 32u * 3 - 1) << q.Fingerprint;  // SHA-256 as hex pairs
  EXPECT_FALSE(q.Subject.empty());
  EXPECT_EQ(q.Subject, q.Issuer);  // self-signed
  EXPECT_FALSE(q.ValidUntil.empty());
  EXPECT_NE(std::find(q.Names.begin(), q.Names.end(), "127.0.0.1"), q.Names.end());
  EXPECT_TRUE(q.KnownFingerprint.empty());
  EXPECT_FALSE(fs::exists(StoreFile()));
}

TEST_P(CertificateTrustTest, TrustedOnceForTheSessionAndAskedAgainNextTime) {
  auto h = Worker([](const TTrustQuestion&) { return TTrustChoice::Once; });
  ASSERT_TRUE(Session(*h)) << h->record().Dump();
  // Its data connections (the listing) asked nothing more.
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_EQ(h->record().Count("list:"), 1) << h->record().Dump();
  ASSERT_TRUE(Session(*h));
  EXPECT_EQ(questions_.size(), 2u);
  EXPECT_FALSE(fs::exists(StoreFile()));
}

TEST_P(CertificateTrustTest, TrustedAlwaysIsRememberedAndAChangedOneAsksAgain) {
  auto h = Worker([](const TTrustQuestion&) { return TTrustChoice::Always; });
  ASSERT_TRUE(Session(*h)) << h->record().Dump();
  ASSERT_EQ(questions_.size(), 1u);
  const std::string fingerprint = questions_[0].Fingerprint;
  const std::string port = std::to_string(TestServers::Get().Port(GetParam()));
  EXPECT_EQ(ReadAll(StoreFile()), "127.0.0.1:" + port + " " + fingerprint + "\n");
  EXPECT_EQ(fs::status(StoreFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same certificate passes without a question.
  auto again = Worker([](const TTrustQuestion&) { return TTrustChoice::Refuse; });
  ASSERT_TRUE(Session(*again)) << again->record().Dump();
  EXPECT_EQ(questions_.size(), 1u);

  // Another certificate remembered for the server: the question says it
  // changed, and where the old one is.
  std::ofstream(StoreFile(), std::ios::trunc) << "127.0.0.1:" << port << " AA:BB\n";
  auto changed = Worker([](const TTrustQuestion&) { return TTrustChoice::Refuse; });
  EXPECT_FALSE(Session(*changed));
  ASSERT_EQ(questions_.size(), 2u);
  EXPECT_EQ(questions_[1].KnownFingerprint, "AA:BB");
  EXPECT_EQ(questions_[1].KnownWhere, StoreFile().string());
}

// Stop while the question waits ends the connect.
TEST_P(CertificateTrustTest, StopEndsTheWaitForAnAnswer) {
  auto h = Worker([](const TTrustQuestion&) { return std::nullopt; });
  h->Post(Connect());
  ASSERT_TRUE(h->RunUntil([&] { return !questions_.empty(); }));
  h->worker().SetCancelRequested(true);
  ASSERT_TRUE(h->Settle(std::chrono::seconds(10)));
  EXPECT_TRUE(h->record().Has("connected:0")) << h->record().Dump();
}

INSTANTIATE_TEST_SUITE_P(Servers, CertificateTrustTest,
                         ::testing::Values(Server::kVsftpdExplicit, Server::kVsftpdImplicit),
                         [](const auto& info) {
                           return info.param == Server::kVsftpdExplicit ? "Explicit" : "Implicit";
                         });

}  // namespace
}  // namespace wendmark
