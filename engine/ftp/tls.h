// The TLS layer of the FTP client (RFC 4217): a client context with the
// certificate checks, and a TLS stream over a connected socket with the same
// interface as the plain one (socket.h).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/net/socket.h"

namespace wendmark::ftp {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct SslSessionFree {
  void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

// A failed TLS handshake, read, write or shutdown.
class TlsError : public net::NetworkError {
 public:
  explicit TlsError(std::string message) : net::NetworkError(std::move(message), Kind::Tls) {}
};

// What a server's certificate says, for the user to judge it.
struct CertificateFacts {
  std::string subject;
  std::string issuer;
  std::string validFrom;  // "2026-01-31 10:15:00 UTC"
  std::string validUntil;
  std::vector<std::string> names;  // the host names and addresses it covers
  std::string fingerprint;         // SHA-256 of its DER form, "AB:CD:..."
  std::string problem;             // why it did not verify
};

// Asked, after the handshake, about a certificate that did not verify and
// whose fault the policy does not accept: true trusts it for this session.
using CertificateDecision = std::function<bool(const CertificateFacts&)>;

// Which certificate faults the user has chosen to accept. With none set the
// certificate must chain to the trust store and match the host, or be
// trusted through `decide`.
struct CertificatePolicy {
  bool trustSelfSigned = false;    // self-signed or unknown issuer
  bool ignoreValidity = false;     // expired or not yet valid
  bool ignoreConstraints = false;  // host name mismatch, purpose, CA constraints
  CertificateDecision decide;
};

// Whether `policy` accepts a certificate failing with the X509_V_ERR_* code.
bool CertificateErrorAccepted(const CertificatePolicy& policy, int x509Error);

// A client context: TLS 1.2 or later, the system trust store (which honours
// SSL_CERT_FILE and SSL_CERT_DIR), peer verification under `policy`.
class TlsContext {
 public:
  // `maxTls12` caps the protocol at TLS 1.2.
  TlsContext(const CertificatePolicy& policy, bool maxTls12);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* Get() const { return ctx_.get(); }
  const CertificatePolicy& Policy() const { return policy_; }
  // Fingerprints trusted through the decision, for this context's later
  // connections (data connections of the same session).
  bool Trusted(const std::string& fingerprint) const;
  void Trust(const std::string& fingerprint) const;

 private:
  // The verify callback reads the policy through the context, so it lives at
  // a fixed address as long as the context.
  CertificatePolicy policy_;
  SslCtxPtr ctx_;
  mutable std::mutex mutex_;
  mutable std::set<std::string> trusted_;
};

// The facts of `cert`, with `problem` as given.
CertificateFacts FactsOf(X509* cert, std::string problem);

// TLS on a connected socket, which it borrows: the stream must be destroyed
// before the socket is closed.
class TlsStream final : public net::Stream {
 public:
  // Runs the client handshake. `host` is what the certificate must match
  // (names and IP literals) and, when it is a name, the SNI; `resume`, when
  // given, is offered for resumption (it should be a copy: OpenSSL marks a
  // TLS 1.3 session used once it has been resumed).
  TlsStream(const TlsContext& context, net::Socket& socket, const std::string& host, SslSessionPtr resume,
            int timeoutMs);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Read() returns 0 only at the peer's close_notify; a connection closed
  // without one throws TlsError (a truncation cannot be told from the end).
  size_t Read(char* buffer, size_t size) override;
  size_t ReadNow(char* buffer, size_t size) override;
  void Write(const char* data, size_t size) override;
  bool AtEnd() const override { return atEnd_; }

  // Sends close_notify and waits for the peer's (discarding anything else),
  // so the peer has read all we wrote before the socket is closed. A peer
  // that closes without close_notify ends the wait too.
  void ShutdownAndWait();
  // Sends close_notify when it can go out at once; never waits.
  void ShutdownNoWait();

  bool SessionReused() const { return SSL_session_reused(ssl_.get()) == 1; }
  std::string Version() const { return SSL_get_version(ssl_.get()); }
  // The current session (after a TLS 1.3 ticket has been read, a resumable one).
  SslSessionPtr Session() const { return SslSessionPtr(SSL_get1_session(ssl_.get())); }

 private:
  size_t ReadSome(char* buffer, size_t size, bool wait);
  // Waits as SSL_get_error asks; throws for any other outcome.
  void WaitOrThrow(int result, const char* what);

  // After a handshake that went through a fault the policy left to its
  // decision: trusted, or TlsError.
  void Decide(const TlsContext& context);

  net::Socket& socket_;
  int timeoutMs_;
  SslPtr ssl_;
  bool atEnd_ = false;
  int firstFault_ = X509_V_OK;  // the verify callback writes it
};

}  // namespace wendmark::ftp
