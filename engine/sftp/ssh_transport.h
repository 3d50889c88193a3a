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
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/net/socket.h"
#include "engine/sftp/host_key.h"
#include "engine/sftp/sftp_client.h"

namespace wendmark::sftp {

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
  std::function<HostKeyCheck(const ServerHostKey&)> checkHostKey;
  std::function<bool(const ServerHostKey&, HostKeyCheck)> acceptHostKey;
  // Key types already known for the host, asked for first.
  std::function<std::vector<std::string>(const std::string& host)> knownHostKeyTypes;
  // Bytes the server may send ahead on the SFTP channel.
  size_t receiveWindow = 9 << 20;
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
