// The real FTP servers the test run starts on 127.0.0.1 (tests/servers/start-all),
// as the tests see them: ports, account, certificate, logs, and the servers'
// root folder on disk, which tests fill and read back directly.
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
  std::filesystem::path home;     // the servers' root folder
  std::filesystem::path ca_cert;  // the servers' self-signed certificate
  uint16_t vsftpd_plain_port = 0;
  uint16_t vsftpd_explicit_port = 0;
  uint16_t vsftpd_implicit_port = 0;
  uint16_t pureftpd_port = 0;
  std::filesystem::path vsftpd_plain_log;
  std::filesystem::path vsftpd_explicit_log;
  std::filesystem::path vsftpd_implicit_log;
  std::filesystem::path pureftpd_log;
  std::filesystem::path pureftpd_transfer_log;
  uid_t uid = 0;  // of the test account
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
};

// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);
// Throws std::runtime_error when the file cannot be read.
std::string Sha256OfFile(const std::filesystem::path& path);

// SIZE bytes from the OpenSSL random generator: test content that no
// compression or lucky equality can fake.
std::string RandomData(std::size_t size);

}  // namespace wendmark::testing
