// Downloads of files over the FTP/FTPS session: continuing partly downloaded
// files, skipping complete ones, never silently replacing a local copy, and
// never calling a file complete that the server or the user cut short.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "engine/remote_names.h"
#include "engine/transfer_files.h"
#include "engine/transfer_paths.h"
#include "engine/worker_core.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;
namespace fs = std::filesystem;

TFileOutcome WorkerCore::DownloadOneFile(const std::string& remotePath, std::string localPath, bool resume,
                                         int32_t curIndex, int32_t totalCount) {
  FResumeOffset = 0;
  if (totalCount <= 0) {
    StatusMsg(msg::StatusDownloading);
  } else {
    StatusMsg(msg::DownloadingNOfM,
              {int64_t{curIndex}, int64_t{totalCount}, std::string(LastPathElement(remotePath))});
  }

  try {
    const fs::path folder = fs::path(localPath).parent_path();
    if (!folder.empty()) fs::create_directories(folder);

    int64_t fileSize = -1;
    try {
      fileSize = FScFTP->Size(remotePath);
    } catch (const RemoteError& e) {
      if (e.IsStop()) throw;
      fileSize = -1;  // not known: no size checks, only the one for an empty file
    }
    if (fileSize > 0) {
      FLastWorkCountMax = fileSize;
      RaiseProgress(0, fileSize);
    }
    if (!resume) localPath = UniqueLocalName(localPath, fileSize);
    LogMsg(msg::DownloadingFromTo, {remotePath, localPath});

    std::optional<LocalFileWriter> writer;
    int64_t startPos = 0;
    bool resumed = false;
    const int64_t localSize = resume ? LocalFileSize(localPath, false) : -1;
    if (localSize > 0) {
      if (fileSize > 0 && fileSize == localSize) {
        LogMsg(msg::LocalAlreadyComplete,
               {localPath + " (" + std::to_string(localSize) + "/" + std::to_string(fileSize) + " bytes)"});
        return TFileOutcome::Done;
      }
      if (fileSize > 0 && localSize > fileSize) {
        LogMsg(msg::LocalLargerRestarting);
        writer.emplace(LocalFileWriter::CreateTruncated(localPath));
      } else {
        LogMsg(msg::ResumingDownloadFrom, {std::to_string(localSize)});
        writer.emplace(LocalFileWriter::OpenAtEnd(localPath));
        // The restart offset is where the bytes will really land.
        startPos = writer->Position();
        FResumeOffset = startPos;
        resumed = true;
      }
    } else {
      writer.emplace(LocalFileWriter::CreateTruncated(localPath));
    }

    std::optional<RemoteError> failure;
    try {
      FScFTP->Download(remotePath, *writer, startPos, *this);
    } catch (const RemoteError& e) {
      LogCommandError(e, true);
      // Refused before any data came: nothing to measure. An empty file of
      // unknown size is the "not found" case; otherwise the server's words.
      if (e.IsStop() && !e.DuringTransfer()) throw;
      if (!e.DuringTransfer()) {
        writer->Close();
        if (fileSize < 0 && LocalFileSize(localPath, false) <= 0) {
          throw std::runtime_error("remote file not found or transfer failed");
        }
        LogMsg(msg::DownloadError, {std::string(e.what())});
        return TFileOutcome::Failed;
      }
      failure = e;
    }
    writer->Close();
    const std::string donePath = localPath;
    const TFileOutcome cutShort = failure && failure->IsStop() ? TFileOutcome::Stopped : TFileOutcome::Failed;

    const int64_t finalSize = LocalFileSize(localPath, false);
    if (fileSize > 0 && finalSize != fileSize) {
      LogMsg(msg::DownloadIncomplete, {std::to_string(finalSize) + "/" + std::to_string(fileSize) +
                                       " bytes, click Download again to resume"});
      return cutShort;
    }
    if (failure) {
      // The size cannot tell (not known, or all bytes are there), but the
      // transfer did not end well.
      if (failure->IsStop()) {
        LogMsg(msg::DownloadStoppedByUser);
      } else {
        LogMsg(msg::DownloadError, {std::string(failure->what())});
      }
      return cutShort;
    }
    if (fileSize < 0 && finalSize <= 0) throw std::runtime_error("remote file not found or transfer failed");
    if (fileSize > 0) RaiseProgress(fileSize, fileSize);
    LogMsg(resumed ? msg::DownloadedResumed : msg::Downloaded, {donePath});
    return TFileOutcome::Done;
  } catch (const RemoteError& e) {
    // The user's stop while the server was to answer.
    if (e.IsStop()) {
      LogMsg(msg::DownloadStoppedByUser);
      return TFileOutcome::Stopped;
    }
    LogMsg(msg::DownloadError, {std::string(e.what())});
  } catch (const std::exception& e) {
    LogMsg(msg::DownloadError, {std::string(e.what())});
  }
  return TFileOutcome::Failed;
}

void WorkerCore::DoDownload(TFTPCommand& cmd) {
  BeginTransferCommand();
  int failures = 0;
  if (!cmd.Folders.empty()) {
    DoDownloadFolder(cmd, cmd.RemotePaths.empty());
    if (cmd.RemotePaths.empty()) return;
  }
  if (FScSFTP) {
    DoDownloadSFTP(cmd);
    return;
  }
  if (!SessionActive()) {
    LogMsg(msg::ErrNotConnected);
    return;
  }

  if (cmd.RemotePaths.empty()) {
    switch (DownloadOneFile(cmd.RemotePath, cmd.LocalPath, cmd.Resume, 0, 0)) {
      case TFileOutcome::Done:
        break;
      case TFileOutcome::Failed:
        StatusMsg(msg::StatusDownloadFailed);
        break;
      case TFileOutcome::Stopped:
        StatusMsg(msg::StatusDownloadStopped);
        break;
    }
    return;
  }

  std::string folder = cmd.LocalPath;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const auto count = static_cast<int32_t>(cmd.RemotePaths.size());
  for (int32_t j = 0; j < count; ++j) {
    if (FCancelRequested.load()) break;
    const std::string& remote = cmd.RemotePaths[static_cast<size_t>(j)];
    // The name comes from the server: it must name a file inside the target
    // folder and nothing else.
    if (std::string problem = RemoteFileNameProblem(remote); !problem.empty()) {
      LogMsg(msg::DownloadError, {problem});
      ++failures;
      continue;
    }
    // Saved under its name as text, the name the user saw in the list.
    const std::string name = NameFromServerBytes(LastPathElement(remote));
    if (DownloadOneFile(remote, folder + name, cmd.Resume, j + 1, count) == TFileOutcome::Failed) ++failures;
  }
  if (FCancelRequested.load()) {
    StatusMsg(msg::StatusDownloadStopped);
  } else {
    StatusMsg(failures > 0 ? msg::StatusDownloadFailed : msg::StatusDownloadComplete);
  }
}

// ---------------------------------------------------------------- SFTP
// Every file is fetched whole and replaces the local one, unless Resume is
// off and a local file of the remote size is there: then it gets a numbered
// name. The first error ends the command.

void WorkerCore::DownloadFileSFTP(const std::string& remotePath, const std::string& localPath,
                                  int64_t knownSize) {
  // Only for the progress bar's total.
  FLastWorkCountMax = knownSize >= 0 ? knownSize : std::max<int64_t>(FScSFTP->Size(remotePath), 0);
  FResumeOffset = 0;
  LocalFileWriter writer = LocalFileWriter::CreateTruncated(localPath);
  FScSFTP->Download(remotePath, writer, 0, *this);
  writer.Close();
}

void WorkerCore::DoDownloadSFTP(TFTPCommand& cmd) {
  try {
    if (cmd.RemotePaths.empty()) {
      StatusMsg(msg::StatusDownloadingFile, {NameFromServerBytes(LastPathElement(cmd.RemotePath))});
      const std::string logRemote = ResolveRemotePath(cmd.RemotePath);
      int64_t size = -1;
      if (!cmd.Resume) {
        size = RemoteSizeSFTP(cmd.RemotePath).size;
        cmd.LocalPath = UniqueLocalName(cmd.LocalPath, size);
      }
      const std::string logLocal = cmd.LocalPath;
      LogMsg(msg::DownloadingFromTo, {logRemote, logLocal});
      DownloadFileSFTP(logRemote, cmd.LocalPath, size);
      LogMsg(msg::Downloaded, {logLocal});
    } else {
      std::string folder = cmd.LocalPath;
      if (!folder.empty() && folder.back() != '/') folder += '/';
      for (const std::string& remote : cmd.RemotePaths) {
        if (FCancelRequested.load()) break;
        // The name comes from the server: it must name a file inside the
        // target folder and nothing else.
        if (std::string problem = RemoteFileNameProblem(remote); !problem.empty()) {
          throw std::runtime_error(problem);
        }
        const std::string name = NameFromServerBytes(LastPathElement(remote));
        std::string local = folder + name;
        int64_t size = -1;
        if (!cmd.Resume) {
          size = RemoteSizeSFTP(remote).size;
          local = UniqueLocalName(local, size);
        }
        StatusMsg(msg::StatusDownloadingFile, {name});
        const std::string logRemote = ResolveRemotePath(remote);
        LogMsg(msg::DownloadingFromTo, {logRemote, local});
        DownloadFileSFTP(logRemote, local, size);
        LogMsg(msg::Downloaded, {local});
      }
    }
  } catch (const RemoteError& e) {
    if (!e.IsStop()) {
      LogMsg(msg::DownloadError, {std::string(e.what())});
      StatusMsg(msg::StatusDownloadFailed);
      return;
    }
    // Stopped inside a file: the part fetched stays as it is.
    LogCommandError(e, true);
  } catch (const std::exception& e) {
    LogMsg(msg::DownloadError, {std::string(e.what())});
    StatusMsg(msg::StatusDownloadFailed);
    return;
  }
  StatusMsg(FCancelRequested.load() ? msg::StatusDownloadStopped : msg::StatusDownloadComplete);
}

}  // namespace wendmark
