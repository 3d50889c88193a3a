// The SFTP session: SSH over a TCP connection, the server's host key checked
// before the password leaves, password (or keyboard-interactive) login, and
// the SFTP subsystem. Every wait is bounded and ends when the owner gives up;
// transfers keep several requests in flight and stream through the caller's
// reader or writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/net/socket.h"
#include "engine/remote/remote_session.h"

namespace wendmark::sftp {

// The server's host key as presented during the key exchange.
struct ServerHostKey {
  std::string host;         // as the user typed it
  std::string blob;         // the key in SSH wire format
  int libssh2Type = 0;      // LIBSSH2_HOSTKEY_TYPE_*
  std::string typeName;     // "ED25519", "ECDSA", "RSA", as OpenSSH names them
  std::string fingerprint;  // "SHA256:..." as OpenSSH prints it
};

// What the key check concluded before the handler was asked.
enum class HostKeyCheck { Match, Mismatch, NotFound };

struct SftpSessionSettings {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
  int connectTimeoutMs = 15000;
  int readTimeoutMs = 30000;
  // Every wait ends once this says the owner has given up.
  net::StopCheck abandoned;
  net::Resolver resolver = net::SystemResolve;
  // Compares the presented key with the stored ones.
  std::function<HostKeyCheck(const ServerHostKey&)> checkHostKey;
  // Asked when the key is unknown or differs; false refuses the server
  // before the password is sent.
  std::function<bool(const ServerHostKey&, HostKeyCheck)> acceptHostKey;
};

class SftpSession final : public RemoteSession {
 public:
  explicit SftpSession(SftpSessionSettings settings);
  ~SftpSession() override;
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  void Open() override;
  bool Active() const override;
  void Disconnect() override;
  void Close() noexcept override;
  // Nothing is sent: the session keeps no keep-alive of its own.
  void KeepAlive() override {}
  std::string CurrentDir() override;
  void ChangeDir(const std::string& path) override;
  std::vector<RemoteEntry> List(const std::string& path) override;
  void MakeDir(const std::string& path) override;
  void RemoveDir(const std::string& path) override;
  void Delete(const std::string& path) override;
  int64_t Size(const std::string& path) override;
  void Upload(DataSource& source, const std::string& path, int64_t offset, int64_t total,
              TransferObserver& observer) override;
  void Download(const std::string& path, DataSink& sink, int64_t offset, TransferObserver& observer) override;
  void Abort() override {}

  // The entries of a folder in the server's order, or nothing when the
  // server will not open it (missing, not a folder, no permission). Other
  // errors are thrown; `openFailed` then tells whether opening failed
  // rather than reading.
  std::optional<std::vector<RemoteEntry>> ReadFolder(const std::string& path,
                                                     bool* openFailed = nullptr) override;
  std::optional<RemoteEntry> Stat(const std::string& path) override;

  // Bounds on what one transfer call hands to the library.
  static constexpr size_t kReadBlock = 1024 * 1024;
  static constexpr size_t kWriteBlock = 2 * 1024 * 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendmark::sftp
