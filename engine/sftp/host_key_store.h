// Known SSH host keys, kept in an OpenSSH known_hosts file inside the key
// folder so that the usual tools can read and edit it. Keys are filed under
// the host name exactly as the user typed it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/sftp/host_key.h"

namespace wendmark::sftp {

class HostKeyStore {
 public:
  static constexpr const char* kFileName = "known_hosts";

  // Creates the folder and its parents when missing; throws RemoteError
  // (local file) when that fails.
  explicit HostKeyStore(std::filesystem::path folder);

  const std::filesystem::path& File() const { return file_; }

  // The file is read at every check, so a line removed by the user counts
  // at the next connect. A key of another type under the same name counts
  // as a different key: a server cannot get past the check by presenting a
  // type it was never seen with. Names compare without regard to the case
  // of ASCII letters, as host names do; hashed names (|1|salt|hash) are
  // matched too, and a key marked @revoked never matches.
  HostKeyCheck Check(const ServerHostKey& key) const;
  // Adds a line for the key; lines already there are kept as they are.
  void Store(const ServerHostKey& key);
  // The key types stored for `host`, in the file's order: the key exchange
  // asks for these first, so that a server with several keys presents the
  // one we know.
  std::vector<std::string> KeyTypes(const std::string& host) const;

 private:
  std::filesystem::path file_;
};

}  // namespace wendmark::sftp
