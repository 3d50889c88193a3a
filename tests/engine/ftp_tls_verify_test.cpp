// Certificate verification without the user's opt-in, against the test
// servers' certificate made trusted through SSL_CERT_FILE: real chain and
// host-name checks. A process of its own, because the variable must be set
// before the first TLS context reads the trust store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/ftp/ftp_client.h"
#include "tests/support/test_servers.h"

namespace wendmark::ftp {
namespace {

using testing::Server;
using testing::TestServers;

struct VerifyCase {
  const char* name;
  Server server;
  TlsMode tls;
  const char* host;
};

class TrustedCertificateTest : public ::testing::TestWithParam<VerifyCase> {
 protected:
  static void SetUpTestSuite() {
    ::setenv("SSL_CERT_FILE", TestServers::Get().ca_cert.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }

  void Configure(FtpClient& client, const VerifyCase& c) {
    const TestServers& s = TestServers::Get();
    client.HostName = c.host;
    client.Port = s.Port(c.server);
    client.Username = s.user;
    client.Password = s.password;
    client.Tls = c.tls;
    client.EncryptDataChannel = true;
    client.ConnectTimeoutMs = 10000;
    client.ReadTimeoutMs = 20000;
  }
};

// The certificate names IP:127.0.0.1 and DNS:localhost.
const VerifyCase kMatchingNames[] = {
    {"ExplicitByAddress", Server::kVsftpdExplicit, TlsMode::Explicit, "127.0.0.1"},
    {"ExplicitByName", Server::kVsftpdExplicit, TlsMode::Explicit, "localhost"},
    {"ImplicitByAddress", Server::kVsftpdImplicit, TlsMode::Implicit, "127.0.0.1"},
    {"PureFtpdByName", Server::kPureFtpd, TlsMode::Explicit, "localhost"},
};

TEST_P(TrustedCertificateTest, AcceptedWithoutOptInWhenTrustedAndTheNameMatches) {
  FtpClient client;
  Configure(client, GetParam());
  client.Connect();
  client.Login();
  EXPECT_TRUE(client.Active());
  // Data connections are verified too (or resume the verified session).
  client.List("");
  client.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Servers, TrustedCertificateTest, ::testing::ValuesIn(kMatchingNames),
                         [](const auto& info) { return std::string(info.param.name); });

// "127.1" reaches 127.0.0.1 but is a name the certificate does not carry.
class WrongNameTest : public TrustedCertificateTest {};

TEST_P(WrongNameTest, RefusedWithoutOptInAcceptedWhenConstraintsAreIgnored) {
  {
    FtpClient client;
    Configure(client, GetParam());
    try {
      client.Connect();
      client.Login();
      ADD_FAILURE() << "a certificate for another name was accepted";
    } catch (const RemoteError& e) {
      EXPECT_EQ(e.kind(), RemoteError::Kind::Tls);
      EXPECT_NE(std::string(e.what()).find("hostname mismatch"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client.Active());
  }
  FtpClient client;
  Configure(client, GetParam());
  client.IgnoreServerCertificateConstraints = true;
  client.Connect();
  client.Login();
  EXPECT_TRUE(client.Active());
  client.Disconnect();
}

const VerifyCase kWrongNames[] = {
    {"Explicit", Server::kVsftpdExplicit, TlsMode::Explicit, "127.1"},
    {"Implicit", Server::kVsftpdImplicit, TlsMode::Implicit, "127.1"},
};

INSTANTIATE_TEST_SUITE_P(Servers, WrongNameTest, ::testing::ValuesIn(kWrongNames),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wendmark::ftp
