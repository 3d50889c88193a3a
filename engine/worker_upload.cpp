// Uploads over the FTP/FTPS session: one file, a folder tree or a list of
// both, continuing partly uploaded files on request.
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <vector>

#include "engine/transfer_files.h"
#include "engine/transfer_paths.h"
#include "engine/worker_core.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;
namespace fs = std::filesystem;

namespace {

bool IsLocalFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The files (full paths) and sub-folders (names) directly inside a local
// folder, in the order the system gives them. A link to a folder is not
// followed: the walk has no depth limit and a link back up the tree would
// never end. A link to a file is sent.
void ReadLocalFolder(const std::string& localDir, std::vector<std::string>& files,
                     std::vector<std::string>& folders) {
  for (const fs::directory_entry& entry : fs::directory_iterator(localDir)) {
    std::error_code ec;
    if (entry.is_symlink(ec)) {
      if (entry.is_regular_file(ec)) files.push_back(entry.path().string());
      continue;
    }
    if (entry.is_directory(ec)) {
      folders.push_back(entry.path().filename().string());
    } else if (entry.is_regular_file(ec)) {
      files.push_back(entry.path().string());
    }
  }
}

}  // namespace

// Creates each folder along the path that this command has not met yet. A
// refused MKD is normally a folder that is there already, so it is not an
// error; a folder that really could not be made shows when the uploads into
// it fail.
void WorkerCore::EnsureRemoteDirFTP(const std::string& remotePath) {
  if (FScFTP) EnsureRemoteDirOn(*FScFTP, remotePath);
}

void WorkerCore::EnsureRemoteDirSFTP(const std::string& remotePath) {
  if (FScSFTP) EnsureRemoteDirOn(*FScSFTP, remotePath);
}

void WorkerCore::EnsureRemoteDirOn(RemoteSession& session, const std::string& remotePath) {
  if (!session.Active()) return;
  std::string running;
  size_t start = 0;
  while (start <= remotePath.size()) {
    size_t slash = remotePath.find('/', start);
    if (slash == std::string::npos) slash = remotePath.size();
    const std::string part = remotePath.substr(start, slash - start);
    start = slash + 1;
    if (part.find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
    running += "/" + part;
    if (FKnownRemoteDirs.count(running) > 0) continue;
    try {
      session.MakeDir(running);
    } catch (const RemoteError& e) {
      if (!e.IsReply()) return;  // the session is gone: the uploads will say so
    }
    FKnownRemoteDirs.insert(running);
  }
}

void WorkerCore::UploadOneFile(const std::string& localPath, const std::string& remoteDir, bool resume,
                               int32_t curIndex, int32_t totalCount) {
  FResumeOffset = 0;  // an upload's progress counts only the bytes it sends
  const std::string remoteFile = JoinRemoteFile(remoteDir, localPath);
  if (totalCount <= 0) {
    StatusMsg(msg::StatusUploading);
  } else {
    StatusMsg(msg::UploadingNOfM, {int64_t{curIndex}, int64_t{totalCount}, remoteFile});
  }
  if (localPath.rfind("content://", 0) == 0) {
    LogMsg(msg::ErrContentUriUnsupported);
    return;
  }

  try {
    if (LocalFileSize(localPath) < 0) {
      LogMsg(msg::ErrFileNotFound, {localPath});
      return;
    }
    LogMsg(msg::UploadingLocalFile, {std::string(LastPathElement(localPath))});
    LocalFileReader reader(localPath);

    int64_t startPos = 0;
    if (resume) {
      int64_t remoteSize = -1;
      try {
        remoteSize = FScFTP->Size(remoteFile);
      } catch (const RemoteError& e) {
        if (e.IsStop()) throw;
        remoteSize = -1;  // not known: the whole file goes
      }
      if (remoteSize > 0 && remoteSize < reader.Size()) {
        LogMsg(msg::ResumingUploadFrom, {std::to_string(remoteSize)});
        startPos = remoteSize;
      }
    }
    reader.Seek(startPos);
    try {
      FScFTP->Upload(reader, remoteFile, startPos, reader.Size() - startPos, *this);
    } catch (const RemoteError& e) {
      LogCommandError(e, true);
      if (e.IsStop()) {
        LogMsg(msg::UploadStoppedByUser);
      } else {
        LogMsg(msg::UploadError, {std::string(e.what())});
      }
      return;
    }
    LogMsg(msg::UploadCompleteFile, {remoteFile});
  } catch (const RemoteError& e) {
    // The user's stop while the server was to answer.
    if (e.IsStop()) {
      LogMsg(msg::UploadStoppedByUser);
    } else {
      LogMsg(msg::UploadError, {std::string(e.what())});
    }
  } catch (const std::exception& e) {
    LogMsg(msg::UploadError, {std::string(e.what())});
  }
}

void WorkerCore::UploadFolderFTP(const std::string& localDir, const std::string& remoteDir, bool resume) {
  if (FCancelRequested.load()) return;
  EnsureRemoteDirFTP(remoteDir);

  std::vector<std::string> files;
  std::vector<std::string> folders;
  ReadLocalFolder(localDir, files, folders);

  for (const std::string& file : files) {
    if (FCancelRequested.load()) return;
    UploadOneFile(file, remoteDir, resume, 0, 0);
  }
  for (const std::string& folder : folders) {
    UploadFolderFTP((fs::path(localDir) / folder).string(), remoteDir + "/" + folder, resume);
  }
}

void WorkerCore::DoUpload(TFTPCommand& cmd) {
  BeginTransferCommand();
  if (FScSFTP) {
    DoUploadSFTP(cmd);
    return;
  }
  if (!SessionActive()) {
    LogMsg(msg::ErrNotConnected);
    return;
  }

  try {
    if (cmd.LocalPaths.empty()) {
      if (IsLocalFolder(cmd.LocalPath)) {
        UploadFolderFTP(cmd.LocalPath, JoinRemote(cmd.RemotePath, LocalFolderName(cmd.LocalPath)),
                        cmd.Resume);
      } else {
        UploadOneFile(cmd.LocalPath, cmd.RemotePath, cmd.Resume, 0, 0);
      }
    } else {
      const auto count = static_cast<int32_t>(cmd.LocalPaths.size());
      for (int32_t i = 0; i < count; ++i) {
        if (FCancelRequested.load()) break;
        const std::string& local = cmd.LocalPaths[static_cast<size_t>(i)];
        if (static_cast<size_t>(i) >= cmd.RemotePaths.size()) {
          // The window always pairs them; a short list must not send the
          // item to the root folder instead.
          LogMsg(msg::UploadError, {"no remote target folder for " + local});
          continue;
        }
        const std::string& remote = cmd.RemotePaths[static_cast<size_t>(i)];
        if (IsLocalFolder(local)) {
          UploadFolderFTP(local, JoinRemote(remote, LocalFolderName(local)), cmd.Resume);
        } else {
          UploadOneFile(local, remote, cmd.Resume, i + 1, count);
        }
      }
      StatusMsg(FCancelRequested.load() ? msg::StatusUploadStopped : msg::StatusUploadComplete);
    }
    FTransferLoop = false;
    StatusMsg(msg::RefreshingFileList);
    DoList();
  } catch (const std::exception& e) {
    // A local folder that cannot be read ends the command.
    LogMsg(msg::UploadError, {std::string(e.what())});
  }
}

// ---------------------------------------------------------------- SFTP
// Every file replaces the remote one whole; the first error ends the
// command.

void WorkerCore::UploadFileSFTP(const std::string& localPath, const std::string& remotePath) {
  StatusMsg(msg::StatusUploadingFile, {std::string(LastPathElement(localPath))});
  LocalFileReader reader(localPath);
  FResumeOffset = 0;
  FScSFTP->Upload(reader, remotePath, 0, reader.Size(), *this);
}

void WorkerCore::UploadFolderSFTP(const std::string& localDir, const std::string& remoteDir, bool resume) {
  if (FCancelRequested.load()) return;
  EnsureRemoteDirSFTP(remoteDir);
  std::vector<std::string> files;
  std::vector<std::string> folders;
  ReadLocalFolder(localDir, files, folders);
  for (const std::string& file : files) {
    if (FCancelRequested.load()) return;
    UploadFileSFTP(file, ResolveRemotePath(remoteDir + "/" + std::string(LastPathElement(file))));
  }
  for (const std::string& folder : folders) {
    UploadFolderSFTP((fs::path(localDir) / folder).string(), remoteDir + "/" + folder, resume);
  }
}

void WorkerCore::DoUploadSFTP(TFTPCommand& cmd) {
  try {
    if (cmd.LocalPaths.empty()) {
      if (IsLocalFolder(cmd.LocalPath)) {
        UploadFolderSFTP(cmd.LocalPath, JoinRemote(cmd.RemotePath, LocalFolderName(cmd.LocalPath)),
                         cmd.Resume);
      } else {
        UploadFileSFTP(cmd.LocalPath, ResolveRemotePath(JoinRemoteFile(cmd.RemotePath, cmd.LocalPath)));
      }
    } else {
      for (size_t i = 0; i < cmd.LocalPaths.size(); ++i) {
        if (FCancelRequested.load()) break;
        const std::string& local = cmd.LocalPaths[i];
        // The window always pairs them; a short list must not send the item
        // to the root folder instead.
        if (i >= cmd.RemotePaths.size()) throw std::runtime_error("no remote target folder for " + local);
        const std::string& remote = cmd.RemotePaths[i];
        if (IsLocalFolder(local)) {
          UploadFolderSFTP(local, JoinRemote(remote, LocalFolderName(local)), cmd.Resume);
        } else {
          UploadFileSFTP(local, ResolveRemotePath(JoinRemoteFile(remote, local)));
        }
      }
    }
  } catch (const RemoteError& e) {
    if (!e.IsStop()) {
      LogMsg(msg::UploadError, {std::string(e.what())});
      StatusMsg(msg::StatusUploadFailed);
      return;
    }
    // Stopped inside a file: the part sent stays, as after a stop between
    // files.
    LogCommandError(e, true);
  } catch (const std::exception& e) {
    LogMsg(msg::UploadError, {std::string(e.what())});
    StatusMsg(msg::StatusUploadFailed);
    return;
  }
  StatusMsg(FCancelRequested.load() ? msg::StatusUploadStopped : msg::StatusUploadComplete);
  FTransferLoop = false;
  StatusMsg(msg::RefreshingFileList);
  DoList();
}

}  // namespace wendmark
