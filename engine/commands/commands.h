// The commands as the handlers take them: one type per kind, with only its
// own fields, made from a posted TFTPCommand and checked there. The window
// keeps posting TFTPCommand records; nothing outside the engine sees these.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/worker.h"

namespace wendmark::commands {

enum class Protocol { Ftp, Sftp };

struct Connect {
  std::string server;
  int32_t port = 0;
  std::string user;
  std::string password;
  int32_t tlsMode = 0;  // 0 none, 1 explicit, 2 implicit
  Protocol protocol = Protocol::Ftp;
  std::string keyFile;  // SFTP: empty for the agent and the usual key files
  std::string keyPassphrase;
};

struct Disconnect {};
struct List {};
struct Cancel {};
struct Unknown {};  // a kind this engine does not know: nothing is done

struct ChangeDir {
  std::string path;  // a name in the current folder, an absolute path, "..", "."
};

struct MakeDir {
  std::string name;  // trimmed; empty: nothing to do
};

struct Delete {
  std::string name;  // trimmed; empty: nothing to do
  bool isDirectory = false;
};

struct Rename {
  std::string from;  // trimmed names in the current folder, or paths
  std::string to;
  bool replace = false;
};

struct SetPermissions {
  std::string name;
  int32_t mode = -1;
};

struct DeleteTree {
  std::string name;  // trimmed; empty: nothing to do
};

struct UploadItem {
  std::string local;         // a file or a folder
  std::string remoteFolder;  // where it goes
  bool hasTarget = true;     // false: the record named no folder for it
};

struct Upload {
  std::vector<UploadItem> items;
  bool single = true;  // one item, posted without the lists
  bool resume = false;
  int32_t speedLimitKBps = 0;
};

struct DownloadItem {
  std::string remote;      // as posted: a name in the current folder or a path
  int64_t knownSize = -1;  // what the listing said; -1 not known
};

struct Download {
  std::vector<std::string> folders;  // names in the current folder
  std::vector<DownloadItem> files;
  bool single = false;  // one file into the local file `local`
  std::string local;    // the local file (single) or target folder
  bool resume = false;
  int32_t speedLimitKBps = 0;
};

struct WalkFolder {
  bool upload = false;
  std::string local;   // the local folder: walked (upload) or made (download)
  std::string remote;  // the remote folder: made (upload) or walked (download)
};

using Command = std::variant<Connect, Disconnect, Upload, Download, List, Cancel, ChangeDir, MakeDir, Delete,
                             Rename, SetPermissions, DeleteTree, WalkFolder, Unknown>;

// The command a record asks for; `speedLimitKBps` is the limit in force
// when it was posted.
Command FromRecord(const TFTPCommand& record, int32_t speedLimitKBps);

}  // namespace wendmark::commands
