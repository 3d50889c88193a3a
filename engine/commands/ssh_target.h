// An SFTP connection as the user's OpenSSH configuration completes it: the
// host an alias stands for, its user, port, key files, known hosts files and
// jump hosts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/sftp/sftp_session.h"
#include "engine/sftp/ssh_config.h"

namespace wendmark::commands {

struct Connect;

// The port SSH listens on unless told otherwise; a connection on it takes
// the configuration's Port.
inline constexpr int kSshPort = 22;
// The most jump hosts one connection passes through, theirs included.
inline constexpr size_t kMaxJumpHosts = 8;

struct SshTarget {
  std::string host;
  int port = kSshPort;
  std::string user;
  std::vector<std::string> keyFiles;
  bool keyFilesNamed = false;  // named by the connection itself: a missing one is reported
  bool useAgent = true;
  std::vector<std::filesystem::path> knownHostsFiles;
  std::vector<sftp::SshJumpHost> jumps;
  // What the configuration could not do, each once.
  std::vector<std::string> notes;
  // "user@host:port through jump:2200" when the configuration changed
  // where or as whom the connection goes; empty otherwise.
  std::string summary;
};

// What was typed wins over the file: a user name, a key file, a port other
// than SSH's own. Without a user anywhere, the local user's name, as ssh
// has it.
SshTarget ResolveSshTarget(const sftp::SshConfig& config, const sftp::SshConfig::Context& context,
                           const std::string& server, int port, const std::string& user,
                           const std::string& keyFile);

}  // namespace wendmark::commands
