// Known SSH host keys, kept in an OpenSSH known_hosts file inside the key
// folder so that the usual tools can read and edit it. Keys are filed as
// OpenSSH files them: under the host name as the user typed it for port 22,
// under "[host]:port" for any other port. The user's own known_hosts files
// (~/.ssh/known_hosts) count too, but are only ever read.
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
  // (local file) when that fails. `userFiles` are read after our own file
  // and never written; missing ones are skipped.
  explicit HostKeyStore(std::filesystem::path folder, std::vector<std::filesystem::path> userFiles = {});

  const std::filesystem::path& File() const { return file_; }

  // The files are read at every check, so a line removed by the user counts
  // at the next connect. A key that matches in any file is known, as
  // OpenSSH has it; a key of another type under the same name counts as a
  // different key: a server cannot get past the check by presenting a type
  // it was never seen with. Names compare without regard to the case of
  // ASCII letters, as host names do; hashed names (|1|salt|hash) are
  // matched too, and a key marked @revoked in any file is refused.
  HostKeyLookup Lookup(const ServerHostKey& key) const;
  HostKeyCheck Check(const ServerHostKey& key) const { return Lookup(key).check; }
  // Adds a line for the key; lines already there are kept as they are.
  void Store(const ServerHostKey& key);
  // Takes the key's name out of every line of our file that names it (a line
  // left without names goes), then adds a line for the key. Other lines,
  // @revoked ones among them, stay as they are; the user's own files are
  // not touched, and a key they hold for the name no longer matters once
  // ours matches.
  void Replace(const ServerHostKey& key);
  // The key types known for the host and port, in the files' order: the key
  // exchange asks for these first, so that a server with several keys
  // presents the one we know.
  std::vector<std::string> KeyTypes(const std::string& host, int port) const;

 private:
  std::vector<std::filesystem::path> Files() const;
  std::string LineFor(const ServerHostKey& key) const;

  std::filesystem::path file_;
  std::vector<std::filesystem::path> userFiles_;
};

}  // namespace wendmark::sftp
