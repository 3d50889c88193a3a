// FTP and FTPS client: one control connection, passive data connections,
// explicit or implicit TLS. Every failure is thrown as RemoteError; nothing
// is reported from here.
//
// Reading list: RFC 959 (FTP), RFC 2228 (security extensions: AUTH, PBSZ,
// PROT), RFC 2428 (EPSV), RFC 3659 (SIZE, MLSD, REST STREAM), RFC 4217
// (FTP over TLS), RFC 2389 (FEAT, OPTS).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ftp/listing.h"
#include "engine/ftp/tls.h"
#include "engine/net/socket.h"
#include "engine/remote/remote_session.h"

namespace wendmark::ftp {

enum class TlsMode { None, Explicit, Implicit };

// How the client reaches the server: over TCP unless a test or a fuzz target
// gives its own byte streams. Plain FTP only: TLS needs a socket.
class FtpTransport {
 public:
  virtual ~FtpTransport() = default;
  virtual std::unique_ptr<net::Stream> ConnectControl() = 0;
  // The passive data connection to `port` of the control connection's peer.
  virtual std::unique_ptr<net::Stream> ConnectData(uint16_t port) = 0;
};

class FtpClient {
 public:
  FtpClient();
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Settings, read at Connect/Login.
  std::string HostName;
  int Port = 21;  // 0 means 21
  std::string Username;
  std::string Password;
  bool UseUTF8 = true;  // sends OPTS UTF8 ON when FEAT offers UTF8
  TlsMode Tls = TlsMode::None;
  bool EncryptDataChannel = false;  // PROT P after login when set (and TLS is on)
  // The user's opt-in: accept self-signed, expired and mismatched certificates.
  bool TrustSelfSignedCertificate = false;
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  // Caps TLS at version 1.2 (tests, and servers that fail with TLS 1.3).
  bool LimitToTls12 = false;
  // Asked about a certificate that does not verify and whose fault the
  // options above do not accept; none: it is refused.
  CertificateDecision DecideCertificate;
  int ConnectTimeoutMs = 15000;
  // The longest wait for data; also the time within which a whole reply
  // must have arrived, however slowly the server sends it.
  int ReadTimeoutMs = 30000;
  // A listing that brings less than 1 KiB in this long is given up.
  int ListingStallMs = 30000;
  // True once whoever owns the client has given up on it (the program is
  // closing): every wait ends at once and the session is dropped.
  net::StopCheck Abandoned;
  // True once the user has asked to stop: a wait for a reply ends too, and
  // with it the session (the reply may still come, so the connection is out
  // of step). The waits of a resynchronisation after a transfer are exempt.
  net::StopCheck Interrupted;
  // How host names are looked up (tests).
  net::Resolver Resolver = net::SystemResolve;
  // None: TCP to HostName and Port.
  std::shared_ptr<FtpTransport> Transport;

  // Optional protocol log: every command sent (PASS masked) and reply read.
  std::function<void(std::string_view line)> OnTrace;

  void Connect();  // TCP (+ TLS when implicit), greeting, FEAT (explicit TLS: in Login, after AUTH)
  void Login();    // AUTH TLS (explicit), USER, PASS, PBSZ 0/PROT P, OPTS UTF8, TYPE I
  // Connected: false before Connect, after Close or Disconnect, and once the
  // server ended the session (421) or the control connection failed.
  bool Active() const;
  // The server has closed the control connection, as far as can be seen
  // without reading (a reply it sent before, such as 421, counts not).
  bool PeerClosed() const;
  void Disconnect();  // QUIT and close; never leaves the client active
  void Close() noexcept;
  void Noop();
  void Abort();  // ABOR and resynchronise

  void ChangeDir(const std::string& path);
  std::string GetCurrentDir();  // PWD, the quoted path
  // Detailed listing of folder `path` (empty: the current folder), entered
  // first when the connection is not known to be in it; MLSD where the
  // server offers it, otherwise plain LIST parsed as Unix or DOS style.
  std::vector<FtpListEntry> List(const std::string& path = "");

  void MakeDir(const std::string& path);
  void RemoveDir(const std::string& path);
  void Delete(const std::string& path);
  // RNFR and RNTO; most servers replace an existing `to`, so the caller
  // checks first.
  void Rename(const std::string& from, const std::string& to);
  // SITE CHMOD with the mode in octal.
  void SetPermissions(const std::string& path, int mode);
  // TYPE I, SIZE; -1 when the size is not known (SIZE refused or unparsable).
  int64_t Size(const std::string& path);

  // STOR (or REST n + STOR when restartAt > 0) of the bytes `source` gives;
  // `source` is already positioned at restartAt. `total` is the number of
  // bytes to send (for progress), -1 when not known.
  void Upload(DataSource& source, const std::string& remotePath, int64_t restartAt, int64_t total,
              TransferObserver& observer);
  // RETR (or REST n + RETR) into `sink`.
  void Download(const std::string& remotePath, DataSink& sink, int64_t restartAt, TransferObserver& observer);

  // For tests: the TLS protocol of the control connection ("TLSv1.3"...),
  // empty when plain; whether the last TLS data connection resumed the session.
  std::string TlsVersion() const;
  bool LastDataSessionReused() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendmark::ftp
