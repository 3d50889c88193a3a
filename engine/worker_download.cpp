// Downloads of files over the FTP/FTPS session: continuing partly downloaded
// files, skipping complete ones, never silently replacing a local copy.
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "engine/ftp/ftp_client.h"
#include "engine/transfer_cancelled.h"
#include "engine/transfer_files.h"
#include "engine/transfer_paths.h"
#include "engine/worker.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;
namespace fs = std::filesystem;

bool TFTPWorker::DownloadOneFile(const std::string& remotePath, std::string localPath, bool resume,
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
    } catch (...) {
      fileSize = -1;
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
    const int64_t localSize = resume ? LocalFileSize(localPath) : -1;
    if (localSize > 0) {
      if (fileSize > 0 && fileSize == localSize) {
        LogMsg(msg::LocalAlreadyComplete,
               {localPath + " (" + std::to_string(localSize) + "/" + std::to_string(fileSize) + " bytes)"});
        return true;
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

    bool failed = false;
    std::string failure;
    {
      TransferErrorWatch watch(*FScFTP);
      FScFTP->Download(remotePath, *writer, startPos);
      failed = watch.Seen();
      if (failed) failure = watch.LastText();
    }
    writer->Close();
    const std::string donePath = localPath;

    const int64_t finalSize = LocalFileSize(localPath);
    if (fileSize > 0 && finalSize != fileSize) {
      LogMsg(msg::DownloadIncomplete, {std::to_string(finalSize) + "/" + std::to_string(fileSize) +
                                       " bytes, click Download again to resume"});
      return true;
    }
    if (fileSize < 0 && finalSize <= 0) throw std::runtime_error("remote file not found or transfer failed");
    if (failed) {
      // Already logged as a command error; the file must not then be
      // reported as downloaded.
      if (FCancelRequested.load()) {
        LogMsg(msg::DownloadStoppedByUser);
      } else {
        LogMsg(msg::DownloadError, {failure});
      }
      return false;
    }
    if (fileSize > 0) RaiseProgress(fileSize, fileSize);
    LogMsg(resumed ? msg::DownloadedResumed : msg::Downloaded, {donePath});
    return true;
  } catch (const ETransferCancelled&) {
    ReportStoppedByUser(msg::DownloadStoppedByUser);
  } catch (const std::exception& e) {
    LogMsg(msg::DownloadError, {std::string(e.what())});
  }
  return false;
}

void TFTPWorker::DoDownload(TFTPCommand& cmd) {
  BeginTransferCommand();
  if (!cmd.Folders.empty()) {
    // Folder downloads come with DoDownloadFolder; the files of the command
    // still go.
    if (cmd.RemotePaths.empty()) return;
  }
  // An SFTP session takes the files here once SFTP transfers exist; until
  // then no SFTP session can be open.
  if (!FtpActive()) {
    LogMsg(msg::ErrNotConnected);
    return;
  }

  try {
    if (cmd.RemotePaths.empty()) {
      if (!DownloadOneFile(cmd.RemotePath, cmd.LocalPath, cmd.Resume, 0, 0))
        StatusMsg(msg::StatusDownloadFailed);
      return;
    }

    std::string folder = cmd.LocalPath;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    int failures = 0;
    const auto count = static_cast<int32_t>(cmd.RemotePaths.size());
    for (int32_t j = 0; j < count; ++j) {
      if (FCancelRequested.load()) break;
      const std::string& remote = cmd.RemotePaths[static_cast<size_t>(j)];
      // The name comes from the server: it must name a file inside the
      // target folder and nothing else.
      if (std::string problem = RemoteFileNameProblem(remote); !problem.empty()) {
        LogMsg(msg::DownloadError, {problem});
        ++failures;
        continue;
      }
      const std::string name(LastPathElement(remote));
      if (!DownloadOneFile(remote, folder + name, cmd.Resume, j + 1, count)) ++failures;
    }
    if (FCancelRequested.load()) {
      StatusMsg(msg::StatusDownloadStopped);
    } else {
      StatusMsg(failures > 0 ? msg::StatusDownloadFailed : msg::StatusDownloadComplete);
    }
  } catch (const ETransferCancelled&) {
    ReportStoppedByUser(msg::DownloadStoppedByUser);
  } catch (const std::exception& e) {
    LogMsg(msg::DownloadError, {std::string(e.what())});
  }
}

}  // namespace wendmark
