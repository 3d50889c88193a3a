// The real FTP and SSH servers the test run starts on 127.0.0.1
// (tests/servers/start-all), as the tests see them: ports, account,
// certificate, host keys, logs, and the servers' root folder on disk, which
// tests fill and read back directly.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendmark::testing {

enum class Server {
  kVsftpdPlain,     // FTP only; AUTH TLS refused
  kVsftpdExplicit,  // AUTH TLS required for login and data
  kVsftpdImplicit,  // TLS from the first byte
  kPureFtpd,        // TLS optional, MLSD
};

// A readable name for failure messages ("vsftpd explicit TLS").
std::string_view ServerName(Server server);

class TestServers {
 public:
  // Reads WENDMARK_TEST_SERVERS_DIR "/env" once. Throws std::runtime_error
  // naming the file when the servers were not started (the test then fails
  // with that message).
  static const TestServers& Get();

  std::string user;
  std::string password;
  // The FTP servers' root folder ("/" to an FTP client). sshd does not
  // chroot: SFTP sessions start here and see it under this absolute path.
  std::filesystem::path home;
  std::filesystem::path ca_cert;  // the servers' self-signed certificate
  uint16_t vsftpd_plain_port = 0;
  uint16_t vsftpd_explicit_port = 0;
  uint16_t vsftpd_implicit_port = 0;
  uint16_t pureftpd_port = 0;
  // Plain FTP that takes two connections per address at a time (a third is
  // refused with 421).
  uint16_t vsftpd_limited_port = 0;
  std::filesystem::path vsftpd_limited_log;
  std::filesystem::path vsftpd_plain_log;
  std::filesystem::path vsftpd_explicit_log;
  std::filesystem::path vsftpd_implicit_log;
  std::filesystem::path pureftpd_log;
  std::filesystem::path pureftpd_transfer_log;

  // sshd instances; all but sshd-pubkey log the account in with its
  // password.
  uint16_t sshd_port = 0;           // password and keyboard-interactive
  uint16_t sshd_otherkey_port = 0;  // the same, under the other host key
  uint16_t sshd_kbdonly_port = 0;   // keyboard-interactive only
  uint16_t sshd_chacha_port = 0;    // chacha20-poly1305@openssh.com only
  uint16_t sshd_idle_port = 0;      // drops a client silent for a few seconds (four to five)
  uint16_t sshd_pubkey_port = 0;    // public keys only (ssh_client_key), under an ECDSA host key
  // A jump host: ssh_client_key only, under sshd-pubkey's host key; it
  // forwards to 127.0.0.1 at sshd_port, sshd_pubkey_port and its own port.
  uint16_t sshd_jump_port = 0;
  std::filesystem::path sshd_log;
  std::filesystem::path sshd_otherkey_log;
  std::filesystem::path sshd_kbdonly_log;
  std::filesystem::path sshd_chacha_log;
  std::filesystem::path sshd_idle_log;
  std::filesystem::path sshd_pubkey_log;
  std::filesystem::path sshd_jump_log;
  // OpenSSH public key files ("ssh-ed25519 BASE64 COMMENT"): the host key of
  // every sshd but sshd-otherkey, and sshd-otherkey's.
  std::filesystem::path ssh_host_key_pub;
  std::filesystem::path ssh_other_host_key_pub;
  std::filesystem::path ssh_pubkey_host_key_pub;  // sshd-pubkey's
  // The ED25519 private key (OpenSSH's format, no passphrase) sshd-pubkey
  // takes, readable by the tests; its public key beside it (".pub").
  std::filesystem::path ssh_client_key;
  std::string sshd_version;  // its identification after "SSH-2.0-"

  // Of the test account. When the tests do not run as root the account
  // shares their uid, so SFTP listings name the tests' user as the owner.
  uid_t uid = 0;
  gid_t gid = 0;

  uint16_t Port(Server server) const;
  const std::filesystem::path& Log(Server server) const;

  // RELATIVE is a path below the home ("a/b.txt"); absolute paths and ".."
  // are refused with std::invalid_argument.
  std::filesystem::path HomePath(std::string_view relative) const;

  // Creates the file (and missing folders) owned by the test account, so the
  // servers can read, overwrite and delete it. Returns its path on disk.
  std::filesystem::path WriteFile(std::string_view relative, std::string_view content) const;
  std::filesystem::path MakeFolder(std::string_view relative) const;

  // The file's content, or nothing when it does not exist.
  std::optional<std::string> ReadFile(std::string_view relative) const;

  // Removes everything below the home, leaving the home itself.
  void ClearHome() const;

  // The last LINES lines of a server's log, headed by its name and path.
  std::string LogTail(Server server, std::size_t lines = 40) const;
  // The same for an sshd log (sshd_log and the like).
  std::string SshdLogTail(const std::filesystem::path& log, std::size_t lines = 40) const;
};

// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);
// Throws std::runtime_error when the file cannot be read.
std::string Sha256OfFile(const std::filesystem::path& path);

// SIZE bytes from the OpenSSL random generator: test content that no
// compression or lucky equality can fake.
std::string RandomData(std::size_t size);

}  // namespace wendmark::testing
