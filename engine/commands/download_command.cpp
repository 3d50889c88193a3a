// Downloads of files: continuing partly downloaded files where the rules
// allow, skipping complete ones, never silently replacing a local copy of
// the same size, never touching the local file before the server agrees to
// send, and never calling a file complete that the server or the user cut
// short.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "engine/local/local_files.h"
#include "engine/local/local_names.h"
#include "engine/remote/remote_names.h"
#include "engine/worker_core.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;
namespace fs = std::filesystem;

// A file's failure; in a folder walk whose rules say so, after the step
// that failed.
void WorkerCore::LogDownloadError(const std::string& what) {
  if (!FFileErrorStep.empty()) Log(TReportText::Literal(FFileErrorStep + "]: " + what));
  LogMsg(msg::DownloadError, {what});
}

TFileOutcome WorkerCore::DownloadOneFile(const std::string& remote, std::string localPath, bool resume,
                                         int32_t curIndex, int32_t totalCount, int64_t knownSize) {
  const ProtocolRules& rules = Rules();
  FResumeOffset = 0;
  const std::string remotePath = PathToSend(remote);
  const std::string shownName = NameFromServerBytes(LastPathElement(remote));
  if (!rules.numberedFileStatus) {
    StatusMsg(msg::StatusDownloadingFile, {shownName});
  } else if (totalCount <= 0) {
    StatusMsg(msg::StatusDownloading);
  } else {
    StatusMsg(msg::DownloadingNOfM,
              {int64_t{curIndex}, int64_t{totalCount}, std::string(LastPathElement(remote))});
  }
  RaiseTransferItem(false, shownName, knownSize);

  try {
    const fs::path folder = fs::path(localPath).parent_path();
    if (!folder.empty()) fs::create_directories(folder);

    // The server's size, asked now (and compared at the end), or what the
    // listing said.
    int64_t fileSize = rules.checksDownloadedSize ? -1 : knownSize;
    if (rules.checksDownloadedSize || fileSize < 0) {
      try {
        fileSize = FSession->Size(remotePath);
      } catch (const RemoteError& e) {
        if (e.IsStop()) throw;
        fileSize = -1;  // not known: no size checks, only the one for an empty file
      }
    }
    FLastWorkCountMax = std::max<int64_t>(fileSize, 0);
    if (rules.checksDownloadedSize && fileSize > 0) RaiseProgress(0, fileSize);

    // A local file of that name: the user decides, where there is one to
    // ask; otherwise a copy of the same size is numbered without Resume.
    std::optional<TOverwriteAnswer> answer;
    if (const int64_t existing = LocalFileSize(localPath, false); existing >= 0) {
      TOverwriteQuestion question;
      question.Name = shownName;
      question.Target = localPath;
      question.TargetSize = existing;
      question.SourceSize = fileSize;
      question.CanResume = rules.resumes && existing > 0 && (fileSize < 0 || existing < fileSize);
      if (question.CanResume && (resume || FIncompleteDownloads.count(localPath) > 0)) {
        question.Suggested = TOverwriteChoice::Resume;
      }
      answer = AskOverwrite(question);
    }
    if (answer) {
      switch (answer->Choice) {
        case TOverwriteChoice::Skip:
          LogMsg(msg::SkippedExisting, {localPath});
          return TFileOutcome::Skipped;
        case TOverwriteChoice::KeepBoth:
          localPath = FirstFreeNumberedName(localPath, LocalNameTaken);
          resume = false;
          break;
        case TOverwriteChoice::Resume:
          resume = rules.resumes;
          break;
        case TOverwriteChoice::Overwrite:
          resume = false;
          break;
      }
    } else if (!resume) {
      localPath = UniqueLocalName(localPath, fileSize);
    }
    LogMsg(msg::DownloadingFromTo, {remotePath, localPath});

    std::optional<LocalFileWriter> writer;
    int64_t startPos = 0;
    bool resumed = false;
    const int64_t localSize = resume && rules.resumes ? LocalFileSize(localPath, false) : -1;
    if (localSize > 0) {
      if (fileSize > 0 && fileSize == localSize) {
        LogMsg(msg::LocalAlreadyComplete,
               {localPath + " (" + std::to_string(localSize) + "/" + std::to_string(fileSize) + " bytes)"});
        return TFileOutcome::Done;
      }
      if (fileSize > 0 && localSize > fileSize) {
        LogMsg(msg::LocalLargerRestarting);
        writer.emplace(LocalFileWriter::CreateOnBegin(localPath));
      } else {
        LogMsg(msg::ResumingDownloadFrom, {std::to_string(localSize)});
        writer.emplace(LocalFileWriter::OpenAtEnd(localPath));
        // The restart offset is where the bytes will really land.
        startPos = writer->Position();
        FResumeOffset = startPos;
        resumed = true;
      }
    } else {
      writer.emplace(LocalFileWriter::CreateOnBegin(localPath));
    }

    std::optional<RemoteError> failure;
    try {
      FSession->Download(remotePath, *writer, startPos, *this);
    } catch (const RemoteError& e) {
      if (e.kind() == RemoteError::Kind::LocalFile) {
        // The local side failed (a link or a fifo where the file goes, a
        // full disk): that is the reason, whatever arrived.
        try {
          writer->Close();
        } catch (const std::exception&) {
        }
        LogDownloadError(e.what());
        return TFileOutcome::Failed;
      }
      LogCommandError(e, true);
      // Refused before any data came: the local file is as it was. An empty
      // file of unknown size is the "not found" case; otherwise the server's
      // words.
      if (e.IsStop() && !e.DuringTransfer()) throw;
      if (!e.DuringTransfer()) {
        writer->Close();
        if (rules.checksDownloadedSize && fileSize < 0 && LocalFileSize(localPath, false) <= 0) {
          throw std::runtime_error("remote file not found or transfer failed");
        }
        LogDownloadError(e.what());
        return TFileOutcome::Failed;
      }
      failure = e;
    }
    writer->Close();
    const std::string donePath = localPath;
    const TFileOutcome cutShort = failure && failure->IsStop() ? TFileOutcome::Stopped : TFileOutcome::Failed;

    if (rules.checksDownloadedSize) {
      const int64_t finalSize = LocalFileSize(localPath, false);
      if (fileSize > 0 && finalSize > fileSize) {
        // More than the server said it had: the file is not the one sized.
        LogMsg(msg::DownloadError,
               {"the file changed on the server while it was downloaded: " + std::to_string(finalSize) +
                " bytes arrived, the server gave its size as " + std::to_string(fileSize)});
        return TFileOutcome::Failed;
      }
      if (fileSize > 0 && finalSize != fileSize) {
        LogMsg(msg::DownloadIncomplete, {std::to_string(finalSize) + "/" + std::to_string(fileSize) +
                                         " bytes, click Download again to resume"});
        FIncompleteDownloads.insert(localPath);
        return cutShort;
      }
    }
    if (failure) {
      // The size cannot tell (not known, or all bytes are there), but the
      // transfer did not end well.
      if (failure->IsStop()) {
        LogMsg(msg::DownloadStoppedByUser);
      } else {
        LogDownloadError(failure->what());
      }
      return cutShort;
    }
    if (rules.checksDownloadedSize) {
      if (fileSize < 0 && LocalFileSize(localPath, false) <= 0) {
        throw std::runtime_error("remote file not found or transfer failed");
      }
      if (fileSize > 0) RaiseProgress(fileSize, fileSize);
    }
    LogMsg(resumed ? msg::DownloadedResumed : msg::Downloaded, {donePath});
    FIncompleteDownloads.erase(donePath);
    return TFileOutcome::Done;
  } catch (const RemoteError& e) {
    // The user's stop while the server was to answer.
    if (e.IsStop()) {
      LogMsg(msg::DownloadStoppedByUser);
      return TFileOutcome::Stopped;
    }
    LogDownloadError(e.what());
  } catch (const std::exception& e) {
    LogDownloadError(e.what());
  }
  return TFileOutcome::Failed;
}

WorkerCore::Outcome WorkerCore::DoDownload(const commands::Download& cmd) {
  BeginTransferCommand(cmd.speedLimitKBps);
  FTransferItemCount = cmd.folders.empty() ? static_cast<int32_t>(cmd.files.size()) : 0;
  Outcome outcome;
  if (!cmd.folders.empty()) {
    DoDownloadFolder(cmd, cmd.files.empty(), outcome);
    if (cmd.files.empty()) return outcome;
  }
  if (!SessionActive()) {
    LogMsg(msg::ErrNotConnected);
    outcome.result = TCommandResult::Failed;
    return outcome;
  }
  const ProtocolRules& rules = Rules();
  int32_t failures = 0;
  std::string folder = cmd.local;
  if (!cmd.single && !folder.empty() && folder.back() != '/') folder += '/';
  const auto count = static_cast<int32_t>(cmd.files.size());
  for (int32_t j = 0; j < count; ++j) {
    if (FCancelRequested.load()) break;
    const commands::DownloadItem& item = cmd.files[static_cast<size_t>(j)];
    TFileOutcome result;
    if (cmd.single) {
      result = DownloadOneFile(item.remote, cmd.local, cmd.resume, 0, 0, item.knownSize);
    } else if (std::string problem = RemoteFileNameProblem(item.remote); !problem.empty()) {
      // The name comes from the server: it must name a file inside the
      // target folder and nothing else.
      LogMsg(msg::DownloadError, {problem});
      result = TFileOutcome::Failed;
    } else {
      // Saved under its name as text, the name the user saw in the list,
      // with control characters replaced.
      const std::string name = LocalFileNameFor(LastPathElement(item.remote));
      result = DownloadOneFile(item.remote, folder + name, cmd.resume, j + 1, count, item.knownSize);
    }
    outcome.localChanged = true;
    if (result == TFileOutcome::Done) ++outcome.done;
    if (result == TFileOutcome::Skipped) ++outcome.skipped;
    if (result == TFileOutcome::Failed) {
      ++failures;
      ++outcome.failed;
      if (rules.failedFileEndsCommand) break;
    }
    // A stop while the server was to answer ends the command, whatever the
    // flag says now.
    if (result == TFileOutcome::Stopped) FCancelRequested.store(true);
  }
  if (FCancelRequested.load() && failures == 0) {
    outcome.result = TCommandResult::Stopped;
  } else if (failures > 0) {
    outcome.result = rules.failedFileEndsCommand || !FCancelRequested.load() ? TCommandResult::Failed
                                                                             : TCommandResult::Stopped;
  } else {
    outcome.result = TCommandResult::Done;
  }
  outcome.reportEnd = !(cmd.single && rules.singleItemEndsSilently && outcome.result == TCommandResult::Done);
  return outcome;
}

}  // namespace wendmark
