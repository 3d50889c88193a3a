// FTP and FTPS client used by the worker: one control connection, passive
// data connections, explicit or implicit TLS.
//
// Reading list: RFC 959 (FTP), RFC 2228 (security extensions: AUTH, PBSZ,
// PROT), RFC 2428 (EPSV), RFC 3659 (SIZE, MLSD, REST STREAM), RFC 4217
// (FTP over TLS), RFC 2389 (FEAT, OPTS).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ftp/listing.h"

namespace wendmark::ftp {

enum class TlsMode { None, Explicit, Implicit };

// An error the client raises. `code` is the server's reply code, or -1 for an
// error that is not a reply (network, TLS, local file, cancellation).
// what() is the whole reply text for a reply error, otherwise a short
// description with its source (e.g. the OpenSSL error).
class FtpError : public std::runtime_error {
 public:
  FtpError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Raised from a data transfer that the progress callback cancelled.
class FtpCancelled : public FtpError {
 public:
  FtpCancelled() : FtpError(-1, "Transfer cancelled") {}
};

// Where downloaded bytes go and uploaded bytes come from. Streams, so a file
// is never held whole in memory.
class DataSink {
 public:
  virtual ~DataSink() = default;
  virtual void Write(const char* data, size_t size) = 0;  // throws on failure
};
class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual size_t Read(char* buffer, size_t size) = 0;  // 0 at end; throws on failure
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
  bool UsePassive = true;  // only passive mode is implemented
  bool UseUTF8 = true;     // sends OPTS UTF8 ON when FEAT offers UTF8
  TlsMode Tls = TlsMode::None;
  bool EncryptDataChannel = false;  // PROT P after login when set (and TLS is on)
  // The user's opt-in: accept self-signed, expired and mismatched certificates.
  bool TrustSelfSignedCertificate = false;
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  // Caps TLS at version 1.2 (tests, and servers that fail with TLS 1.3).
  bool LimitToTls12 = false;
  int ConnectTimeoutMs = 15000;
  int ReadTimeoutMs = 30000;

  // Called after every block of a transfer: upload (R, 0) first, then
  // (R, sent so far); download (0, received so far) and finally
  // (received, received). Setting cancel stops the transfer (FtpCancelled).
  // An exception thrown here ends the transfer like any transfer error.
  std::function<void(int64_t total, int64_t current, bool& cancel)> OnProgress;

  // Called when a reply does not carry an expected code (code, whole reply
  // text) or a transfer fails (-1, message). `fail` arrives true; when it is
  // left true the operation throws FtpError, otherwise the operation returns
  // as though it had succeeded. A 421 reply closes the session before the
  // callback runs. Errors of Connect (network, TLS) always throw.
  std::function<void(int code, const std::string& message, bool& fail)> OnError;

  // Optional protocol log: every command sent (PASS masked) and reply read.
  std::function<void(std::string_view line)> OnTrace;

  void Connect();  // TCP (+ TLS when implicit), greeting, FEAT (explicit TLS: in Login, after AUTH)
  void Login();    // AUTH TLS (explicit), USER, PASS, PBSZ 0/PROT P, OPTS UTF8, TYPE I
  bool Active() const;
  void Disconnect();  // QUIT and close; never leaves the client active
  void Noop();
  void Abort();  // ABOR and resynchronise

  void ChangeDir(const std::string& path);
  std::string GetCurrentDir();  // PWD, the quoted path
  // Detailed listing of `path` (empty: the current folder); MLSD where the
  // server offers it, otherwise plain LIST parsed as Unix or DOS style.
  void ListDirDetails(const std::string& path = "");
  const std::vector<FtpListEntry>& DirectoryListing() const { return listing_; }

  void MakeDir(const std::string& path);
  void RemoveDir(const std::string& path);
  void Delete(const std::string& path);
  // TYPE I, SIZE; -1 when the size is not known (SIZE refused or unparsable).
  // A refused SIZE does not go through OnError.
  int64_t Size(const std::string& path);

  // STOR (or REST n + STOR when restartAt > 0) of the bytes `source` gives;
  // `source` is already positioned at restartAt. `total` is the number of
  // bytes to send (for progress), -1 when not known.
  void Upload(DataSource& source, const std::string& remotePath, int64_t restartAt, int64_t total);
  // RETR (or REST n + RETR) into `sink`.
  void Download(const std::string& remotePath, DataSink& sink, int64_t restartAt);

  // For tests: the TLS protocol of the control connection ("TLSv1.3"...),
  // empty when plain; whether the last TLS data connection resumed the session.
  std::string TlsVersion() const;
  bool LastDataSessionReused() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<FtpListEntry> listing_;
};

}  // namespace wendmark::ftp
