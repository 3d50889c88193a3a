/*
 * Turns a posted record into the one command type its CmdType selects. FromRecord fills the simple
 * kinds in place and leaves transfers to MakeUpload and MakeDownload, which tell a single item
 * from a list by whether the record's path lists are empty. Nothing is sent or opened here; the
 * result holds only values.
 */
#include "engine/commands/commands.h"

namespace wendmark::commands {
namespace {

// Strips spaces and tabs at both ends and keeps those inside; a blank name becomes empty, which
// the handlers ignore.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

Upload MakeUpload(const TFTPCommand& r, int32_t speedLimitKBps) {
  Upload u;
  u.resume = r.Resume;
  u.speedLimitKBps = speedLimitKBps;
  if (r.LocalPaths.empty()) {
    u.items.push_back({r.LocalPath, r.RemotePath, true});
    return u;
  }
  // A list of one item still counts as a list, not as a single upload.
  u.single = false;
  for (size_t i = 0; i < r.LocalPaths.size(); ++i) {
    // The window always pairs them; an item without its folder is reported
    // rather than sent to the root.
    const bool paired = i < r.RemotePaths.size();
    u.items.push_back({r.LocalPaths[i], paired ? r.RemotePaths[i] : std::string(), paired});
  }
  return u;
}

Download MakeDownload(const TFTPCommand& r, int32_t speedLimitKBps) {
  Download d;
  d.folders = r.Folders;
  d.local = r.LocalPath;
  d.resume = r.Resume;
  d.speedLimitKBps = speedLimitKBps;
  if (r.RemotePaths.empty()) {
    // Only folders, or one file.
    d.single = r.Folders.empty();
    // Any negative size becomes -1, the one value for "not known"; 0 stays a real size, that of an
    // empty file.
    const int64_t size = r.RemoteSizes.empty() ? -1 : r.RemoteSizes.front();
    if (d.single) d.files.push_back({r.RemotePath, size < 0 ? -1 : size});
    return d;
  }
  for (size_t i = 0; i < r.RemotePaths.size(); ++i) {
    // Sizes match paths by index: with three paths and two sizes, the third file gets -1.
    const int64_t size = i < r.RemoteSizes.size() ? r.RemoteSizes[i] : -1;
    d.files.push_back({r.RemotePaths[i], size < 0 ? -1 : size});
  }
  return d;
}

}  // namespace

Command FromRecord(const TFTPCommand& r, int32_t speedLimitKBps) {
  switch (r.CmdType) {
    case ftpConnect:
      // Filled by position, so the order here must follow the fields of Connect. A Protocol other
      // than 1 means FTP.
      return Connect{r.Server,   r.Port,         r.Username,
                     r.Password, r.TLSMode,      r.Protocol == 1 ? Protocol::Sftp : Protocol::Ftp,
                     r.KeyFile,  r.KeyPassphrase};
    case ftpDisconnect:
      return Disconnect{};
    case ftpUpload:
      return MakeUpload(r, speedLimitKBps);
    case ftpDownload:
      return MakeDownload(r, speedLimitKBps);
    case ftpList:
      return List{};
    case ftpCancel:
      return Cancel{};
    case ftpChangeDir:
      return ChangeDir{r.RemotePath};
    case ftpMakeDir:
      return MakeDir{Trim(r.RemotePath)};
    case ftpDelete:
      return Delete{Trim(r.RemotePath), r.IsDirectory};
    case ftpRename:
      return Rename{Trim(r.RemotePath), Trim(r.NewPath), r.Replace};
    case ftpSetPermissions:
      return SetPermissions{Trim(r.RemotePath), r.Permissions};
    case ftpDeleteTree:
      return DeleteTree{Trim(r.RemotePath)};
    case ftpWalkFolder:
      return WalkFolder{r.Upload, r.LocalPath, r.RemotePath};
  }
  // Reached when CmdType matches no case above.
  return Unknown{};
}

}  // namespace wendmark::commands
