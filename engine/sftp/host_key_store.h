// Known SSH host keys, kept in an OpenSSH known_hosts file inside the key
// folder so that the usual tools can read and edit it. Keys are filed under
// the host name exactly as the user typed it.
#pragma once

#include <filesystem>

#include "engine/sftp/sftp_session.h"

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
  // type it was never seen with.
  HostKeyCheck Check(const ServerHostKey& key) const;
  // Adds a line for the key; lines already there are kept as they are.
  void Store(const ServerHostKey& key);

 private:
  std::filesystem::path file_;
};

}  // namespace wendmark::sftp
