// TLS for the FTP client over OpenSSL 3: RFC 4217 (FTP over TLS), RFC 8446
// (TLS 1.3: session tickets arrive after the handshake), RFC 6066 (SNI: names
// only, never IP literals), RFC 6125 (host checks).
#include "engine/ftp/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace wendmark::ftp {
namespace {

// The OpenSSL error queue as text, emptied.
std::string DrainErrorQueue() {
  // ERR_get_error removes the oldest entry on each call and returns 0 once the queue is empty, so
  // the texts come out oldest first, joined with "; ". An empty result means OpenSSL recorded
  // nothing, which callers use as the sign to fall back on errno.
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

// --- A socket BIO that sends with MSG_NOSIGNAL: a peer that drops the
// connection (vsftpd does after a refused data connection) must not end the
// process with SIGPIPE. It borrows the descriptor.

int BioFd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// Returns 1 with the count sent, which may be less than size, or 0 on failure. The retry flag set
// for a full send buffer is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE. Other errors
// leave it clear and are reported as failures, with errno still holding the cause.
int SocketBioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(BioFd(bio), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

// Mirrors SocketBioWrite, with one more case: recv returning 0 is the peer's FIN, not an error. No
// retry flag is set then, so the TLS layer does not wait for bytes that cannot come.
int SocketBioRead(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(BioFd(bio), data, size, 0);
    if (n > 0) {
      *read = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      // Lets OpenSSL tell an EOF without close_notify from a read error.
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

long SocketBioCtrl(BIO* bio, int command, long, void* ptr) {
  switch (command) {
    // OpenSSL flushes the BIO after its handshake messages and takes a result of 0 as a failure.
    // Nothing is buffered here, so there is nothing to do but report success.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    // Hands back the mark left by SocketBioRead. OpenSSL asks for it after a failed read, and
    // WaitOrThrow depends on the resulting "unexpected EOF" reason to report a cut-off stream.
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = BioFd(bio);
      return BioFd(bio);
    default:
      return 0;
  }
}

struct BioMethodFree {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

// The method table is built once and shared by all connections. If building it fails, the
// once_flag is still spent, so later calls throw as well instead of trying again.
const BIO_METHOD* SocketBioMethod() {
  static std::unique_ptr<BIO_METHOD, BioMethodFree> method;
  static std::once_flag once;
  std::call_once(once, [] {
    method.reset(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "wendmark socket"));
    if (!method) return;
    BIO_meth_set_write_ex(method.get(), SocketBioWrite);
    BIO_meth_set_read_ex(method.get(), SocketBioRead);
    BIO_meth_set_ctrl(method.get(), SocketBioCtrl);
  });
  if (!method) throw TlsError("cannot create the socket BIO: " + DrainErrorQueue());
  return method.get();
}

// --- Certificate checks.

// Where a connection's verify callback notes the first fault it let through
// for the decision after the handshake.
int FaultSlot() {
  // An ex_data index is allotted for the whole process, so it is requested once and reused; a new
  // index per call would make the callback look in a different slot from the one the constructor
  // filled.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this during the handshake for each check result; returning 0 ends the handshake. A
// fault goes first to the policy's flags, and if they do not cover it, is noted for Decide. A
// missing connection or policy counts as refusal.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return 1;
  const auto* ssl =
      static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  const auto* policy = static_cast<const CertificatePolicy*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (policy == nullptr) return 0;
  const int fault = X509_STORE_CTX_get_error(store);
  if (CertificateErrorAccepted(*policy, fault)) return 1;
  // Left to the user: the handshake goes on, nothing is sent over it before
  // the decision (TlsStream::Decide).
  auto* first = static_cast<int*>(SSL_get_ex_data(ssl, FaultSlot()));
  // With no decide function there is nobody to ask later, so the fault has to fail the handshake
  // here.
  if (!policy->decide || first == nullptr) return 0;
  // Later faults of the same chain do not overwrite the first, so the user is shown the one met
  // first.
  if (*first == X509_V_OK) *first = fault;
  return 1;
}

// Gives the name in RFC 2253 form. Clearing ASN1_STRFLGS_ESC_MSB keeps non-ASCII bytes as they are
// instead of turning them into backslash escapes. A null name or a failed allocation gives an
// empty string.
std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the memory BIO, so they are copied before BIO_free releases them.
  std::string text(data, static_cast<size_t>(size > 0 ? size : 0));
  BIO_free(bio);
  return text;
}

// Gives text such as "2031-04-09 08:30:00 UTC", or an empty string for a null or unparsable time.
std::string TimeText(const ASN1_TIME* time) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return {};
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return buffer;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

// Sorts verification errors into three groups, each switched by its own policy flag: unknown
// issuer, validity period, and name or usage constraints. A flag covers its own group only, so an
// expired self-signed certificate raises faults in two groups and needs both flags to pass without
// a question.
bool CertificateErrorAccepted(const CertificatePolicy& policy, int x509Error) {
  switch (x509Error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return policy.trustSelfSigned;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return policy.ignoreValidity;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_EXTENSION:
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return policy.ignoreConstraints;
    default:
      // Bad signatures, revoked or explicitly rejected certificates are
      // never accepted.
      return false;
  }
}

// Collects what the user needs to judge a certificate. With a null certificate only the problem is
// filled in; the fingerprint stays empty, which Decide treats as a refusal.
CertificateFacts FactsOf(X509* cert, std::string problem) {
  CertificateFacts facts;
  facts.problem = std::move(problem);
  if (cert == nullptr) return facts;
  facts.subject = NameText(X509_get_subject_name(cert));
  facts.issuer = NameText(X509_get_issuer_name(cert));
  facts.validFrom = TimeText(X509_get0_notBefore(cert));
  facts.validUntil = TimeText(X509_get0_notAfter(cert));
  if (auto* names =
          static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_DNS) {
        const ASN1_STRING* dns = name->d.dNSName;
        facts.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                 static_cast<size_t>(ASN1_STRING_length(dns)));
      } else if (name->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
        // An address entry is raw bytes, 4 for IPv4 and 16 for IPv6. Other lengths are skipped, as
        // inet_ntop could not format them.
        if (ASN1_STRING_length(ip) == 4 || ASN1_STRING_length(ip) == 16) {
          ::inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text);
          facts.names.emplace_back(text);
        }
      }
    }
    // X509_get_ext_d2i returned a decoded copy that the caller owns, unlike the get0 results
    // above.
    GENERAL_NAMES_free(names);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) == 1) {
    static const char kHex[] = "0123456789ABCDEF";
    // Each byte becomes two hex digits, high half first: 0xA7 gives index 10 and 7, so "A7". The
    // 32 bytes of SHA-256 make 64 digits and 31 colons, 95 characters. Trusted and Trust compare
    // this exact text, so changing the format changes the key.
    for (unsigned int i = 0; i < length; ++i) {
      if (i > 0) facts.fingerprint += ':';
      facts.fingerprint += kHex[digest[i] >> 4];
      facts.fingerprint += kHex[digest[i] & 15];
    }
  }
  return facts;
}

// The set is shared by the connections made from this context, so both this and Trust take the
// mutex.
bool TlsContext::Trusted(const std::string& fingerprint) const {
  std::lock_guard lock(mutex_);
  return trusted_.count(fingerprint) > 0;
}

void TlsContext::Trust(const std::string& fingerprint) const {
  std::lock_guard lock(mutex_);
  trusted_.insert(fingerprint);
}

TlsContext::TlsContext(const CertificatePolicy& policy, bool maxTls12) : policy_(policy) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) throw TlsError("cannot create a TLS context: " + DrainErrorQueue());
  SSL_CTX* ctx = ctx_.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (maxTls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // A missing system store is not fatal here: verification fails later with
  // a clear reason unless the user accepts unknown issuers.
  SSL_CTX_set_default_verify_paths(ctx);
  // Failing to load the system store leaves entries in the error queue, which would otherwise turn
  // up in the message of some later, unrelated failure.
  ERR_clear_error();
  // VerifyCallback finds the policy through this pointer. An SSL keeps its SSL_CTX alive but not
  // the policy, so policy_ must stay at this address while connections are in use.
  SSL_CTX_set_app_data(ctx, &policy_);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  // Read whole socket buffers rather than one record header at a time, and
  // up to 256 KiB at once: a download then takes a third of the receive
  // calls it took with the default (one record's worth).
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, size_t{256} << 10);
  // Partial writes let SSL_write_ex succeed with fewer bytes than offered, so callers must loop as
  // TlsStream::Write does. The second mode allows a retry from a buffer at another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::TlsStream(const TlsContext& context, net::Socket& socket, const std::string& hostIn,
                     SslSessionPtr resume, int timeoutMs)
    : socket_(socket), timeoutMs_(timeoutMs) {
  ERR_clear_error();
  ssl_.reset(SSL_new(context.Get()));
  if (!ssl_) throw TlsError("cannot create a TLS connection: " + DrainErrorQueue());
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) throw TlsError("cannot create the socket BIO: " + DrainErrorQueue());
  // The BIO stores the descriptor number in its data pointer and never closes it, so the socket
  // must stay open for as long as this stream is used. BIO_set_init marks the BIO ready; OpenSSL
  // refuses reads and writes on it before that.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket.Fd())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns the BIO now

  std::string host = hostIn;
  // Strips the brackets of an IPv6 literal, as the checks below need the bare address: "[::1]" has
  // 5 characters and becomes the 3 in "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Without a host set, any name passes: always set it (IP literals too).
  if (SSL_set1_host(ssl_.get(), host.c_str()) != 1) {
    throw TlsError("cannot set the host name to verify: " + DrainErrorQueue());
  }
  if (!IsIpLiteral(host) && SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1) {
    throw TlsError("cannot set the server name: " + DrainErrorQueue());
  }
  if (resume && SSL_set_session(ssl_.get(), resume.get()) != 1) {
    throw TlsError("cannot offer the TLS session: " + DrainErrorQueue());
  }
  SSL_set_connect_state(ssl_.get());
  // Must come before SSL_connect, since the callback writes through this pointer during the
  // handshake.
  SSL_set_ex_data(ssl_.get(), FaultSlot(), &firstFault_);

  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl_.get());
    if (rc == 1) break;
    // Saved at once, because the calls that follow may change errno before the message is built.
    const int savedErrno = errno;
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ) {
      socket_.WaitReadable(timeoutMs_, "TLS handshake");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      socket_.WaitWritable(timeoutMs_, "TLS handshake");
    } else {
      std::string text = "TLS handshake failed";
      // The verify result is meaningful only when it is what failed: a fault
      // the policy accepted stays recorded there too.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        text += std::string(": certificate verify failed: ") +
                X509_verify_cert_error_string(SSL_get_verify_result(ssl_.get()));
      }
      const std::string queue = DrainErrorQueue();
      if (!queue.empty()) {
        text += " (" + queue + ")";
      } else if (err == SSL_ERROR_SYSCALL) {
        text += ": " + (savedErrno != 0 ? net::ErrnoText(savedErrno)
                                        : std::string("connection closed by the server"));
      }
      throw TlsError(text);
    }
  }
  // The handshake may have succeeded only because the callback let a fault through. Deciding
  // inside the constructor means no caller gets a stream whose certificate is still in question.
  if (firstFault_ != X509_V_OK) Decide(context);
}

// Settles a noted fault: returns if the certificate is accepted, throws if not. A fingerprint
// accepted earlier on this context passes without asking, so further connections showing the same
// certificate do not repeat the question. With no fingerprint nothing can be remembered, and the
// answer is no.
void TlsStream::Decide(const TlsContext& context) {
  X509* cert = SSL_get0_peer_certificate(ssl_.get());
  CertificateFacts facts = FactsOf(cert, X509_verify_cert_error_string(firstFault_));
  if (!facts.fingerprint.empty() && context.Trusted(facts.fingerprint)) return;
  bool trusted = false;
  if (!facts.fingerprint.empty() && context.Policy().decide) trusted = context.Policy().decide(facts);
  if (!trusted) {
    ShutdownNoWait();
    throw TlsError("TLS handshake failed: certificate verify failed: " + facts.problem +
                   "; the certificate was not trusted");
  }
  context.Trust(facts.fingerprint);
}

// Returns only when the socket is ready and the caller should repeat the same SSL call; every
// other outcome throws. The caller must clear the error queue before its SSL call, or an old entry
// could be taken for the cause.
void TlsStream::WaitOrThrow(int err, const char* what) {
  const int savedErrno = errno;
  if (err == SSL_ERROR_WANT_READ) {
    socket_.WaitReadable(timeoutMs_, what);
    return;
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    socket_.WaitWritable(timeoutMs_, what);
    return;
  }
  std::string text = std::string(what) + " failed";
  if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    throw TlsError(text +
                   ": the connection was closed without a TLS close_notify (the data may be cut short)");
  }
  const std::string queue = DrainErrorQueue();
  if (!queue.empty()) {
    text += ": " + queue;
  } else if (err == SSL_ERROR_SYSCALL) {
    text += ": " + (savedErrno != 0 ? net::ErrnoText(savedErrno) : std::string("connection closed"));
  }
  throw TlsError(text);
}

// Tries SSL_read_ex before any wait. With read-ahead, decrypted or buffered data may already sit
// inside the SSL while the socket itself has nothing to read, so polling first could time out with
// data at hand. A return of 0 means the end if atEnd_ is set, otherwise that nothing is ready yet.
size_t TlsStream::ReadSome(char* buffer, size_t size, bool wait) {
  if (atEnd_) return 0;
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), buffer, size, &n);
    if (rc == 1) return n;
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_ZERO_RETURN) {
      atEnd_ = true;
      return 0;
    }
    // Both directions count as "nothing yet", since TLS may have to send a message of its own
    // before it can go on reading.
    if (!wait && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) return 0;
    WaitOrThrow(err, "TLS read");
  }
}

size_t TlsStream::Read(char* buffer, size_t size) { return ReadSome(buffer, size, true); }

size_t TlsStream::ReadNow(char* buffer, size_t size) { return ReadSome(buffer, size, false); }

// Advances by what each call accepted: if 16384 of 40000 bytes are taken, the next call offers the
// remaining 23616. After a wait, data and size are unchanged, as OpenSSL requires when a write is
// repeated.
void TlsStream::Write(const char* data, size_t size) {
  while (size > 0) {
    ERR_clear_error();
    size_t n = 0;
    const int rc = SSL_write_ex(ssl_.get(), data, size, &n);
    if (rc == 1) {
      data += n;
      size -= n;
      continue;
    }
    WaitOrThrow(SSL_get_error(ssl_.get(), rc), "TLS write");
  }
}

// Sends close_notify, then reads until the peer closes too. SSL_shutdown returns 0 when ours is
// sent but the peer's has not arrived, which leads to the second loop.
void TlsStream::ShutdownAndWait() {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_shutdown(ssl_.get());
    if (rc == 1) {  // the peer's close_notify had already come
      atEnd_ = true;
      return;
    }
    if (rc == 0) break;
    WaitOrThrow(SSL_get_error(ssl_.get(), rc), "TLS shutdown");
  }
  char scratch[16 * 1024];
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), scratch, sizeof scratch, &n);
    // Application data still arriving is discarded; it only has to be read to reach the peer's
    // close_notify behind it.
    if (rc == 1) continue;
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ) {
      socket_.WaitReadable(timeoutMs_, "waiting for the server's TLS close_notify");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      socket_.WaitWritable(timeoutMs_, "waiting for the server's TLS close_notify");
    } else {
      // close_notify, or a close without one: either way the peer has
      // stopped reading, which is all an upload waits for; its reply on the
      // control connection tells whether the data arrived.
      ERR_clear_error();
      atEnd_ = true;
      return;
    }
  }
}

// Makes one attempt to send close_notify and ignores the result, so it neither waits nor throws.
// The last clear keeps a failure here out of the next operation's error text.
void TlsStream::ShutdownNoWait() {
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace wendmark::ftp
