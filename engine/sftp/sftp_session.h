// The SFTP session: SSH over a TCP connection (libssh, see ssh_transport.h),
// the server's host key checked before any secret leaves, login with the
// agent's keys, key files, the password or keyboard-interactive, and our own SFTP client on the "sftp"
// subsystem (sftp_client.h). Every wait is bounded and ends when the owner
// gives up; transfers keep reads or writes in flight and stream through the
// caller's reader or writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/net/socket.h"
#include "engine/remote/remote_session.h"
#include "engine/sftp/host_key.h"
#include "engine/sftp/ssh_transport.h"

namespace wendmark::sftp {

// A jump host the connection passes through: logged in with the agent and
// key files only (the password is the server's), its host key checked as
// any server's.
struct SshJumpHost {
  std::string host;
  int port = 22;
  std::string user;
  std::vector<std::string> keyFiles;
  bool keyFilesNamed = false;
  bool useAgent = true;
};

struct SftpSessionSettings {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
  int connectTimeoutMs = 15000;
  int readTimeoutMs = 30000;
  // Every wait ends once this says the owner has given up.
  net::StopCheck abandoned;
  // Every wait ends once this says the user stopped (transfers also ask
  // their observer).
  net::StopCheck interrupted;
  net::Resolver resolver = net::SystemResolve;
  // Compares the presented key with the stored ones.
  std::function<HostKeyLookup(const ServerHostKey&)> checkHostKey;
  // Asked when the key is unknown or differs (never when it is revoked);
  // false refuses the server before any secret is sent.
  std::function<bool(const ServerHostKey&, const HostKeyLookup&)> acceptHostKey;
  // The key types stored for a host and port (HostKeyStore::KeyTypes): the
  // server is asked for those first.
  std::function<std::vector<std::string>(const std::string& host, int port)> knownHostKeyTypes;
  // The login's keys: as SshSettings has them.
  std::string agentSocket;
  std::vector<std::string> keyFiles;
  bool keyFilesNamed = false;
  std::function<std::string(const std::string& keyFile)> shownKeyFile;
  std::vector<std::string> keyPassphrases;
  std::function<std::optional<KeyPassphrase>(const std::string& keyFile, int attempt)> askPassphrase;
  std::function<void(const std::string& keyFile, const KeyPassphrase& passphrase)> passphraseOpened;
  std::function<void(const std::string& how)> loggedIn;
  // Jump hosts, first hop first; each forwards the connection to the next,
  // the last to the server.
  std::vector<SshJumpHost> jumps;
  // A jump host was reached and logged in to, and how.
  std::function<void(const SshJumpHost& jump, const std::string& how)> jumpLoggedIn;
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
  // A round trip to the SFTP server: traffic on an idle session that the
  // server sees, and proof that it still answers.
  void KeepAlive() override;
  std::string CurrentDir() override;
  // The session keeps no folder of its own: this only checks that `path`
  // opens as a folder.
  void ChangeDir(const std::string& path) override;
  std::vector<RemoteEntry> List(const std::string& path) override;
  void MakeDir(const std::string& path) override;
  void RemoveDir(const std::string& path) override;
  void Delete(const std::string& path) override;
  // From STAT; -1 when the server refuses it or gives no size.
  int64_t Size(const std::string& path) override;
  void Upload(DataSource& source, const std::string& path, int64_t offset, int64_t total,
              TransferObserver& observer) override;
  void Download(const std::string& path, DataSink& sink, int64_t offset, TransferObserver& observer) override;
  // Nothing to do: a stopped transfer's requests are answered and dropped.
  void Abort() override {}

  // The entries of a folder in the server's order, or nothing when the
  // server will not open it (missing, not a folder, no permission). Other
  // errors are thrown; `openFailed` then tells whether opening failed
  // rather than reading. Links are listed as links, never followed.
  std::optional<std::vector<RemoteEntry>> ReadFolder(const std::string& path,
                                                     bool* openFailed = nullptr) override;

  // The entry of `path` (its last element as the name), following links;
  // nothing when there is no such file.
  std::optional<RemoteEntry> Stat(const std::string& path) override;
  // The same for a link itself.
  std::optional<RemoteEntry> LinkStat(const std::string& path);
  // Fails when `to` exists (version 3 renames never replace).
  void Rename(const std::string& from, const std::string& to) override;
  void SetPermissions(const std::string& path, int mode) override;
  void SetModified(const std::string& path, int64_t unixSeconds);
  // The server's absolute form of `path`.
  std::string RealPath(const std::string& path);

  // What the key exchange agreed on (after Open).
  const SshMethods& Methods() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendmark::sftp
