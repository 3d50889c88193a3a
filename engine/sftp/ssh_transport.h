// The SSH connection under the SFTP client, on libssh: the TCP socket that
// our net layer opened (name lookup time-out, stop), TCP_NODELAY, the key
// exchange with the methods of kex_offer.h, the server's host key checked
// before any secret leaves, the login, and the "sftp" subsystem on a
// session channel, which it then carries as an SftpChannel. libssh runs
// non-blocking: every wait is ours, bounded, and ended by the owner's stop.
//
// The first bytes of the key exchange pass through a relay of ours (a
// socket pair), so that each side's first KEXINIT is read from the wire:
// that is what shows whether strict key exchange was agreed (libssh does not
// say). Once both have passed, libssh's end of the pair becomes the TCP
// socket itself (dup2), and the relay is gone.
//
// The login follows OpenSSH's order, each method only when the server
// offers it: the agent's keys, then the key files, then the password (or
// keyboard-interactive when the server takes no password). A key file's
// public key is offered before its passphrase is asked for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/net/socket.h"
#include "engine/sftp/host_key.h"
#include "engine/sftp/sftp_client.h"
#include "platform/unique_fd.h"

namespace wendmark::sftp {

// A passphrase given for an encrypted key file.
struct KeyPassphrase {
  std::string text;
  bool remember = false;  // the owner wants it kept once it has opened the key
};

struct SshSettings {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
  int connectTimeoutMs = 15000;
  // The key exchange and login must be done within this; later, the wait for
  // anything the server owes.
  int readTimeoutMs = 30000;
  // Asked during every wait; true ends it with ETransferCancelled.
  std::function<bool()> stop;
  net::Resolver resolver = net::SystemResolve;
  std::function<HostKeyLookup(const ServerHostKey&)> checkHostKey;
  // Asked unless the key matched; may wait for the user (the login's time
  // starts again after it).
  std::function<bool(const ServerHostKey&, const HostKeyLookup&)> acceptHostKey;
  // Key types already known for the host and port, asked for first.
  std::function<std::vector<std::string>(const std::string& host, int port)> knownHostKeyTypes;
  // The agent's socket; empty: no agent.
  std::string agentSocket;
  // Private key files, tried in this order. Named: the connection names
  // them, and one that is missing is reported; otherwise they are the usual
  // places, which need not exist.
  std::vector<std::string> keyFiles;
  bool keyFilesNamed = false;
  // How a key file is named in texts ("~/.ssh/id_ed25519"); none: its path.
  std::function<std::string(const std::string& keyFile)> shownKeyFile;
  // Tried first on an encrypted key file, without asking.
  std::vector<std::string> keyPassphrases;
  // The passphrase of an encrypted key file, `attempt` counting from 1;
  // nothing skips the key. May wait for the user.
  std::function<std::optional<KeyPassphrase>(const std::string& keyFile, int attempt)> askPassphrase;
  // An answer of askPassphrase opened its key file.
  std::function<void(const std::string& keyFile, const KeyPassphrase& passphrase)> passphraseOpened;
  // The login succeeded, and how: "the key ~/.ssh/id_ed25519", "a key of the
  // agent", "the password", "keyboard-interactive".
  std::function<void(const std::string& how)> loggedIn;
  // Bytes the server may send ahead on the SFTP channel.
  size_t receiveWindow = 9 << 20;
  // A stream connected already (our end of a jump host's forwarding, see
  // Forward): the key exchange runs over it, and host and port only name
  // the server.
  std::shared_ptr<platform::UniqueFd> connection;
  // False for a jump host: neither the password nor keyboard-interactive,
  // so that the password meant for the server behind it never reaches it.
  bool passwordLogin = true;
  // False for a jump host: only the login, no SFTP channel.
  bool startSftp = true;
};

// What the key exchange agreed on, in the wire's names.
struct SshMethods {
  std::string kex;
  std::string hostKey;
  std::string cipherIn;
  std::string cipherOut;
  std::string macIn;
  std::string macOut;
  bool strictKex = false;
};

class SshTransport final : public SftpChannel {
 public:
  explicit SshTransport(SshSettings settings);
  ~SshTransport() override;
  SshTransport(const SshTransport&) = delete;
  SshTransport& operator=(const SshTransport&) = delete;

  // Connects, agrees on keys, checks the host key, logs in and starts the
  // SFTP subsystem. Throws RemoteError; the transport is then closed.
  void Open();
  bool Usable() const;
  const SshMethods& Methods() const { return methods_; }
  // A forwarding through this connection to `host` and `port` (the server
  // connects there), as a stream whose other end is returned. A thread of
  // the transport carries the bytes until either side closes or the
  // transport closes; nothing else may be asked of the transport after it.
  // Throws RemoteError (a refusal says the server's reason).
  platform::UniqueFd Forward(const std::string& host, int port);
  // An orderly end (channel closed, disconnect message), within `timeoutMs`.
  void Goodbye(int timeoutMs);
  // Ends the connection without waiting for anything; never throws.
  void CloseNow() noexcept;

  size_t Send(const char* data, size_t size) override;
  bool CanSend() override;
  size_t Receive(char* buffer, size_t size, int waitMs) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  SshMethods methods_;
};

}  // namespace wendmark::sftp
