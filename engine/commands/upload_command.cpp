// Uploads: one file, a folder tree or a list of both, continuing partly
// uploaded files where the protocol's rules allow.
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <vector>

#include "engine/local/local_files.h"
#include "engine/local/local_names.h"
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

void Count(TFileOutcome file, int32_t& done, int32_t& failed, int32_t& skipped) {
  if (file == TFileOutcome::Done) {
    ++done;
  } else if (file == TFileOutcome::Failed) {
    ++failed;
  } else if (file == TFileOutcome::Skipped) {
    ++skipped;
  }
}

}  // namespace

// Creates each folder along the path that this command has not met yet. A
// refused MKD is normally a folder that is there already, so it is not an
// error; a folder that really could not be made shows when the uploads into
// it fail.
void WorkerCore::EnsureRemoteDir(const std::string& remotePath) {
  if (!SessionActive()) return;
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
      FSession->MakeDir(running);
    } catch (const RemoteError& e) {
      if (!e.IsReply()) return;  // the session is gone: the uploads will say so
    }
    FKnownRemoteDirs.insert(running);
  }
}

TFileOutcome WorkerCore::UploadOneFile(const std::string& localPath, const std::string& remoteFolder,
                                       bool resume, int32_t curIndex, int32_t totalCount) {
  const ProtocolRules& rules = Rules();
  FResumeOffset = 0;  // an upload's progress counts only the bytes it sends
  std::string remoteFile = PathToSend(RemotePath(remoteFolder).Join(LastPathElement(localPath)).str());
  if (!rules.numberedFileStatus) {
    StatusMsg(msg::StatusUploadingFile, {std::string(LastPathElement(localPath))});
  } else if (totalCount <= 0) {
    StatusMsg(msg::StatusUploading);
  } else {
    StatusMsg(msg::UploadingNOfM, {int64_t{curIndex}, int64_t{totalCount}, remoteFile});
  }
  RaiseTransferItem(true, std::string(LastPathElement(localPath)), LocalFileSize(localPath));

  try {
    if (rules.logsEachFile) {
      if (localPath.rfind("content://", 0) == 0) {
        LogMsg(msg::ErrContentUriUnsupported);
        return TFileOutcome::Failed;
      }
      if (LocalFileSize(localPath) < 0) {
        LogMsg(msg::ErrFileNotFound, {localPath});
        return TFileOutcome::Failed;
      }
      LogMsg(msg::UploadingLocalFile, {std::string(LastPathElement(localPath))});
    }
    LocalFileReader reader(localPath);
    auto remoteSizeOf = [this](const std::string& path) -> int64_t {
      try {
        return FSession->Size(path);
      } catch (const RemoteError& e) {
        if (e.IsStop()) throw;
        return -1;  // not known
      }
    };

    // A remote file of that name: the user decides, where there is one to
    // ask (only then is its size asked for before a plain upload).
    std::optional<int64_t> known;
    std::optional<TOverwriteAnswer> answer;
    if (FAsksOverwrite) {
      known = remoteSizeOf(remoteFile);
      if (*known >= 0) {
        TOverwriteQuestion question;
        question.Upload = true;
        question.Name = std::string(LastPathElement(localPath));
        question.Target = remoteFile;
        question.TargetSize = *known;
        question.SourceSize = reader.Size();
        question.CanResume = rules.resumes && *known > 0 && *known < reader.Size();
        if (question.CanResume && resume) question.Suggested = TOverwriteChoice::Resume;
        answer = AskOverwrite(question);
      }
    }
    if (answer) {
      switch (answer->Choice) {
        case TOverwriteChoice::Skip:
          LogMsg(msg::SkippedExisting, {remoteFile});
          return TFileOutcome::Skipped;
        case TOverwriteChoice::KeepBoth:
          remoteFile = FirstFreeNumberedName(
              remoteFile, [&](const std::string& name) { return remoteSizeOf(name) >= 0; });
          resume = false;
          break;
        case TOverwriteChoice::Resume:
          resume = true;
          break;
        case TOverwriteChoice::Overwrite:
          resume = false;
          break;
      }
    }

    int64_t startPos = 0;
    if (resume && rules.resumes) {
      const int64_t remoteSize = known ? *known : remoteSizeOf(remoteFile);
      if (remoteSize > 0 && remoteSize < reader.Size()) {
        LogMsg(msg::ResumingUploadFrom, {std::to_string(remoteSize)});
        startPos = remoteSize;
      }
    }
    reader.Seek(startPos);
    try {
      FSession->Upload(reader, remoteFile, startPos, reader.Size() - startPos, *this);
    } catch (const RemoteError& e) {
      LogCommandError(e, true);
      throw;
    }
    // What was sent may mix old and new contents of a file changed meanwhile.
    reader.CheckUnchanged();
    if (rules.logsEachFile) LogMsg(msg::UploadCompleteFile, {remoteFile});
    return TFileOutcome::Done;
  } catch (const RemoteError& e) {
    // The user's stop, while data moved or the server was to answer.
    if (e.IsStop()) {
      LogMsg(msg::UploadStoppedByUser);
      return TFileOutcome::Stopped;
    }
    LogMsg(msg::UploadError, {std::string(e.what())});
  } catch (const std::exception& e) {
    LogMsg(msg::UploadError, {std::string(e.what())});
  }
  return TFileOutcome::Failed;
}

bool WorkerCore::WalkLocalFolder(const std::string& localDir, const std::string& remoteDir,
                                 const LocalFileVisitor& onFile) {
  if (FCancelRequested.load()) return true;
  EnsureRemoteDir(PathToSend(remoteDir));

  std::vector<std::string> files;
  std::vector<std::string> folders;
  ReadLocalFolder(localDir, files, folders);

  for (const std::string& file : files) {
    if (FCancelRequested.load()) return true;
    if (!onFile(file, remoteDir)) return false;
  }
  for (const std::string& folder : folders) {
    if (!WalkLocalFolder((fs::path(localDir) / folder).string(), remoteDir + "/" + folder, onFile))
      return false;
  }
  return true;
}

bool WorkerCore::UploadFolder(const std::string& localDir, const std::string& remoteDir, bool resume,
                              Outcome& outcome) {
  return WalkLocalFolder(localDir, remoteDir, [&](const std::string& file, const std::string& folder) {
    const TFileOutcome result = UploadOneFile(file, folder, resume, 0, 0);
    Count(result, outcome.done, outcome.failed, outcome.skipped);
    return !(result == TFileOutcome::Failed && Rules().failedFileEndsCommand);
  });
}

WorkerCore::Outcome WorkerCore::DoUpload(const commands::Upload& cmd) {
  BeginTransferCommand(cmd.speedLimitKBps);
  Outcome outcome;
  if (!SessionActive()) {
    LogMsg(msg::ErrNotConnected);
    outcome.result = TCommandResult::Failed;
    return outcome;
  }
  const ProtocolRules& rules = Rules();
  const auto count = static_cast<int32_t>(cmd.items.size());
  FTransferItemCount = count;
  for (const commands::UploadItem& item : cmd.items) {
    if (IsLocalFolder(item.local)) FTransferItemCount = 0;
  }
  bool ended = false;  // by a failed file, where that ends the command
  try {
    for (int32_t i = 0; i < count && !ended; ++i) {
      if (FCancelRequested.load()) break;
      const commands::UploadItem& item = cmd.items[static_cast<size_t>(i)];
      if (!item.hasTarget) {
        LogMsg(msg::UploadError, {"no remote target folder for " + item.local});
        ++outcome.failed;
        ended = rules.failedFileEndsCommand;
        continue;
      }
      if (IsLocalFolder(item.local)) {
        ended =
            !UploadFolder(item.local, RemotePath(item.remoteFolder).Join(LocalFolderName(item.local)).str(),
                          cmd.resume, outcome);
      } else {
        const TFileOutcome result =
            cmd.single ? UploadOneFile(item.local, item.remoteFolder, cmd.resume, 0, 0)
                       : UploadOneFile(item.local, item.remoteFolder, cmd.resume, i + 1, count);
        Count(result, outcome.done, outcome.failed, outcome.skipped);
        ended = result == TFileOutcome::Failed && rules.failedFileEndsCommand;
      }
    }
  } catch (const std::exception& e) {
    // A local folder that cannot be read ends the command, without a final
    // status or a refresh.
    LogMsg(msg::UploadError, {std::string(e.what())});
    outcome.result = TCommandResult::Failed;
    ++outcome.failed;
    return outcome;
  }
  if (FCancelRequested.load()) {
    outcome.result = TCommandResult::Stopped;
  } else if (outcome.failed > 0) {
    outcome.result = TCommandResult::Failed;
  }
  outcome.reportEnd = !(cmd.single && rules.singleItemEndsSilently);
  // A failed file that ended the command leaves the listing as it was.
  if (!ended) outcome.refresh = Refresh::AnnouncedListing;
  return outcome;
}

}  // namespace wendmark
