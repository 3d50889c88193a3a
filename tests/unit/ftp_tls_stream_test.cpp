// The TLS layer against a small OpenSSL server in the test process: how a
// stream ends (close_notify or not), the upload shutdown, writes to a peer
// that has gone, SNI and host checks, and resuming a copied session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ftp/tls.h"
#include "platform/unique_fd.h"

namespace wendmark::ftp {
namespace {

using net::Socket;

using platform::UniqueFd;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

// A server context with a fresh self-signed certificate for DNS:localhost
// and IP:127.0.0.1.
SslCtxPtr MakeServerContext() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) return nullptr;
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (san == nullptr) return nullptr;
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) return nullptr;

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), x) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return nullptr;
  }
  return ctx;
}

// Accepts `connections` TLS connections one after the other on 127.0.0.1
// and runs `session` on each after the handshake.
class TlsTestServer {
 public:
  TlsTestServer(SSL_CTX* ctx, int connections, std::function<void(SSL*)> session) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), length) != 0 ||
        ::listen(listener_.Get(), 4) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, ctx, connections, session = std::move(session)] {
      // This thread's writes to a client that has gone must not stop the
      // process; the client side is what the tests are about.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      for (int i = 0; i < connections; ++i) {
        pollfd p{listener_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return;
        UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        SslPtr ssl(SSL_new(ctx));
        SSL_set_fd(ssl.get(), fd.Get());
        if (SSL_accept(ssl.get()) != 1) {
          ERR_clear_error();
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
          names_.push_back(sni != nullptr ? sni : "");
        }
        session(ssl.get());
        ERR_clear_error();
      }
    });
  }
  ~TlsTestServer() { Join(); }

  uint16_t port() const { return port_; }
  // Waits until the server has run all its sessions.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The SNI of each accepted connection ("" when none was sent); complete
  // after Join().
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// Reads until close_notify (or an error); returns the bytes read.
size_t ReadToEnd(SSL* ssl) {
  char buffer[64 * 1024];
  size_t total = 0;
  size_t n = 0;
  while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) total += n;
  return total;
}

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverCtx_ = MakeServerContext();
    ASSERT_TRUE(serverCtx_) << "cannot make the test certificate";
  }

  // The test certificate is self-signed: trusted through the opt-in here.
  const TlsContext trusting_{CertificatePolicy{true, false, false, {}}, false};
  SslCtxPtr serverCtx_;
};

TEST_F(TlsStreamTest, ReadEndsAtTheServersCloseNotify) {
  TlsTestServer server(serverCtx_.get(), 1, [](SSL* ssl) {
    SSL_write(ssl, "hello", 5);
    SSL_shutdown(ssl);
  });
  Socket socket = Socket::Connect("127.0.0.1", server.port(), 5000);
  TlsStream stream(trusting_, socket, "127.0.0.1", nullptr, 5000);
  std::string received;
  char buffer[64];
  while (const size_t n = stream.Read(buffer, sizeof buffer)) received.append(buffer, n);
  EXPECT_EQ(received, "hello");
  EXPECT_TRUE(stream.AtEnd());
}

TEST_F(TlsStreamTest, EndWithoutCloseNotifyIsAnError) {
  TlsTestServer server(serverCtx_.get(), 1, [](SSL* ssl) { SSL_write(ssl, "hello", 5); });
  Socket socket = Socket::Connect("127.0.0.1", server.port(), 5000);
  TlsStream stream(trusting_, socket, "127.0.0.1", nullptr, 5000);
  char buffer[64];
  size_t received = 0;
  try {
    while (const size_t n = stream.Read(buffer, sizeof buffer)) received += n;
    ADD_FAILURE() << "a cut-off stream read as complete";
  } catch (const TlsError& e) {
    EXPECT_NE(std::string(e.what()).find("close_notify"), std::string::npos) << e.what();
  }
  EXPECT_EQ(received, 5u);
  EXPECT_FALSE(stream.AtEnd());
}

TEST_F(TlsStreamTest, ShutdownAndWaitReturnsAfterTheServerHasReadEverything) {
  std::optional<size_t> serverReceived;
  {
    TlsTestServer server(serverCtx_.get(), 1, [&](SSL* ssl) {
      serverReceived = ReadToEnd(ssl);
      SSL_shutdown(ssl);
    });
    Socket socket = Socket::Connect("127.0.0.1", server.port(), 5000);
    TlsStream stream(trusting_, socket, "127.0.0.1", nullptr, 5000);
    const std::string block(3 * 1024 * 1024 + 5, 'u');
    stream.Write(block.data(), block.size());
    stream.ShutdownAndWait();
    EXPECT_TRUE(stream.AtEnd());
  }
  EXPECT_EQ(serverReceived, 3u * 1024 * 1024 + 5);
}

// With SIGPIPE at its default this process would end inside Write().
TEST_F(TlsStreamTest, WritingToAServerThatHasGoneThrows) {
  TlsTestServer server(serverCtx_.get(), 1, [](SSL*) {});
  Socket socket = Socket::Connect("127.0.0.1", server.port(), 5000);
  TlsStream stream(trusting_, socket, "127.0.0.1", nullptr, 5000);
  const std::vector<char> block(1 << 20, 'x');
  EXPECT_THROW(
      {
        for (int i = 0; i < 64; ++i) stream.Write(block.data(), block.size());
      },
      TlsError);
}

TEST_F(TlsStreamTest, HostChecksAndServerNames) {
  struct Case {
    const char* host;
    CertificatePolicy policy;
    const char* failure;  // nullptr: accepted
    const char* sni;
  };
  const Case cases[] = {
      {"localhost", {true, false, false, {}}, nullptr, "localhost"},
      {"127.0.0.1", {true, false, false, {}}, nullptr, ""},  // no SNI for addresses
      {"localhost", {false, false, false, {}}, "self-signed certificate", nullptr},
      // "127.1" reaches 127.0.0.1 but is a name the certificate lacks.
      {"127.1", {true, false, false, {}}, "hostname mismatch", nullptr},
      {"127.1", {true, false, true, {}}, nullptr, "127.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const TlsContext context(c.policy, false);
    TlsTestServer server(serverCtx_.get(), 1, [](SSL* ssl) { SSL_shutdown(ssl); });
    {
      Socket socket = Socket::Connect(c.host, server.port(), 5000);
      try {
        TlsStream stream(context, socket, c.host, nullptr, 5000);
        char buffer[8];
        EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
        EXPECT_EQ(c.failure, nullptr) << "accepted";
      } catch (const TlsError& e) {
        ASSERT_NE(c.failure, nullptr) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
      }
    }
    server.Join();
    if (c.sni != nullptr) {
      EXPECT_EQ(server.names(), std::vector<std::string>{c.sni});
    }
  }
}

// Each data connection resumes its own copy of the control connection's
// session, taken after the first read (a TLS 1.3 ticket comes after the
// handshake).
TEST_F(TlsStreamTest, CopiesOfOneSessionAreEachResumed) {
  TlsTestServer server(serverCtx_.get(), 4, [](SSL* ssl) {
    SSL_write(ssl, "x", 1);
    SSL_shutdown(ssl);
  });
  Socket control = Socket::Connect("127.0.0.1", server.port(), 5000);
  TlsStream first(trusting_, control, "127.0.0.1", nullptr, 5000);
  char buffer[8];
  while (first.Read(buffer, sizeof buffer) > 0) {
  }
  EXPECT_EQ(first.Version(), "TLSv1.3");
  const SslSessionPtr kept = first.Session();
  ASSERT_TRUE(kept);
  ASSERT_EQ(SSL_SESSION_is_resumable(kept.get()), 1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Socket socket = Socket::Connect("127.0.0.1", server.port(), 5000);
    TlsStream data(trusting_, socket, "127.0.0.1", SslSessionPtr(SSL_SESSION_dup(kept.get())), 5000);
    EXPECT_TRUE(data.SessionReused());
    while (data.Read(buffer, sizeof buffer) > 0) {
    }
  }
}

}  // namespace
}  // namespace wendmark::ftp
