// Certificates the user chose to trust always, per server: one line per host
// and port, "host:port FINGERPRINT" ("[::1]:990" for an IPv6 address), in a
// file of its own beside the SSH key folder.
#pragma once

#include <filesystem>
#include <string>

namespace wendmark::ftp {

class CertificateStore {
 public:
  static constexpr const char* kFileName = "trusted_certificates";

  explicit CertificateStore(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& File() const { return file_; }

  enum class Check { Match, Mismatch, NotFound };
  struct Result {
    Check check = Check::NotFound;
    std::string known;  // the fingerprint remembered, when it differs
  };
  // The file is read at every lookup, so a line the user removed counts at
  // the next connect. A file that cannot be read trusts nothing.
  Result Lookup(const std::string& host, int port, const std::string& fingerprint) const;
  // Remembers the fingerprint for the server, replacing what it had; throws
  // std::runtime_error when the file cannot be written.
  void Remember(const std::string& host, int port, const std::string& fingerprint);

  // "host:port" as the file names a server (host names in lower case).
  static std::string ServerKey(const std::string& host, int port);

 private:
  std::filesystem::path file_;
};

}  // namespace wendmark::ftp
