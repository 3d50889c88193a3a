// Downloads of whole remote folders. Only what a folder's listing names is
// fetched, and only into the chosen local folder: a listed name that is a
// path, or none at all, is skipped and never followed; no folder is written
// through a link planted in the target; a link on the server is never
// followed into a folder; and the walk stops at a fixed depth however the
// server nests.
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "engine/local/local_files.h"
#include "engine/local/local_names.h"
#include "engine/remote/remote_names.h"
#include "engine/worker_core.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;
namespace fs = std::filesystem;

namespace {

// Fixed, untranslated texts of the folder walk.
constexpr std::string_view kMaxDepthSuffix = " (max depth)";
constexpr std::string_view kSftpOpenDirectory = "SFTP OpenDirectory [";
constexpr std::string_view kSftpReadDirectory = "SFTP ReadDirectory [";
constexpr std::string_view kSftpDownloadFile = "SFTP DownloadFile [";
constexpr std::string_view kSkippedEntry = "Skipped remote entry ";

// A failed file that ends the walk: it has been reported already.
struct ReportedFailure {};

}  // namespace

bool WorkerCore::UsableListedName(const std::string& name, const std::string& folder) {
  if (name == "." || name == "..") return false;
  std::string problem;
  if (name.empty()) {
    problem = "it has no name";
  } else if (name.find('\0') != std::string::npos) {
    problem = "its name holds a NUL character";
  } else if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    problem = "its name holds a path separator";
  }
  if (problem.empty()) return true;
  Log(TReportText::Literal(std::string(kSkippedEntry) + "\"" + name + "\" in " + folder + ": " + problem));
  return false;
}

void WorkerCore::WalkRemoteFolder(const RemotePath& remoteDir, const std::string& localDir, int depth,
                                  const RemoteFileVisitor& onFile) {
  const ProtocolRules& rules = Rules();
  const std::string& dir = remoteDir.str();
  if (depth > kMaxFolderDepth) {
    LogMsg(msg::ListCannotOpenDir, {dir + std::string(kMaxDepthSuffix)});
    return;
  }
  MakeLocalFolder(localDir);

  std::optional<std::vector<RemoteEntry>> entries;
  bool openFailed = false;
  try {
    if (EnsureListingConnection()) {
      entries = FSession->Listing()->ListOverListingConnection(dir);
    } else {
      entries = FSession->ReadFolder(dir, &openFailed);
    }
  } catch (const std::exception& e) {
    if (rules.walkDiagnostics) {
      Log(TReportText::Literal(std::string(openFailed ? kSftpOpenDirectory : kSftpReadDirectory) + dir +
                               "]: " + e.what()));
    }
    throw;
  }
  if (!entries) {
    LogMsg(msg::ListCannotOpenDir, {dir});
    return;
  }

  for (const RemoteEntry& listed : *entries) {
    if (FCancelRequested.load()) break;
    if (!UsableListedName(listed.name, dir)) continue;
    const RemotePath childRemote = remoteDir.Resolve(listed.name, rules.slashes);
    const std::string childLocal = localDir + "/" + LocalFileNameFor(listed.name);
    RemoteEntry entry = listed;
    if (entry.isLink && rules.resolvesLinksInWalks) {
      // What the link points to: a file is fetched, a folder is not followed
      // (a link back up the tree would never end).
      std::optional<RemoteEntry> target;
      try {
        target = FSession->Stat(childRemote.str());
      } catch (const RemoteError& e) {
        if (e.IsStop() || !SessionActive()) throw;
      }
      if (!target || target->isDirectory) {
        Log(TReportText::Literal(std::string(kSkippedEntry) + "\"" + listed.name + "\" in " + dir + ": " +
                                 (target ? "a link to a folder is not followed" : "its link leads nowhere")));
        continue;
      }
      entry.isDirectory = false;
      entry.size = target->size;
    }
    if (entry.isDirectory) {
      WalkRemoteFolder(childRemote, childLocal, depth + 1, onFile);
      continue;
    }
    onFile(childRemote, childLocal, entry);
  }
}

void WorkerCore::DownloadFolder(const RemotePath& remoteDir, const std::string& localDir, Outcome& outcome) {
  const ProtocolRules& rules = Rules();
  WalkRemoteFolder(
      remoteDir, localDir, 0,
      [&](const RemotePath& childRemote, const std::string& childLocal, const RemoteEntry& entry) {
        if (rules.walkDiagnostics) {
          FFileErrorStep = std::string(kSftpDownloadFile) + childRemote.str() + " -> " + childLocal;
        }
        const TFileOutcome result = DownloadOneFile(childRemote.str(), childLocal, false, 0, 0, entry.size);
        FFileErrorStep.clear();
        outcome.localChanged = true;
        if (result == TFileOutcome::Done) ++outcome.done;
        if (result == TFileOutcome::Skipped) ++outcome.skipped;
        if (result == TFileOutcome::Failed) {
          ++outcome.failed;
          if (rules.failedFileEndsCommand) throw ReportedFailure();
        }
        // A stop while the server was to answer ends the walk too.
        if (result == TFileOutcome::Stopped) FCancelRequested.store(true);
        // Every further file would fail the same way.
        if (!SessionActive()) throw std::runtime_error("the connection to the server was lost");
      });
}

void WorkerCore::DoDownloadFolder(const commands::Download& cmd, bool reportEnd, Outcome& outcome) {
  const ProtocolRules& rules = Rules();
  if (!SessionActive()) {
    LogMsg(msg::ErrNotConnected);
    outcome.result = TCommandResult::Failed;
    return;
  }
  std::string base = cmd.local;
  if (!base.empty() && base.back() != '/') base += '/';
  const std::string current = FRemoteDir.empty() ? "/" : FRemoteDir;
  // The walk may move the session's working folder. It goes back, also
  // after an error, to the current remote folder, or before the first
  // listing to wherever it is now.
  std::string returnTo;
  if (rules.serverKeepsFolder) returnTo = FRemoteDir.empty() ? FSession->CurrentDir() : FRemoteDir;
  auto goBack = [&] {
    if (returnTo.empty() || !SessionActive()) return;
    try {
      FSession->ChangeDir(returnTo);
    } catch (const std::exception&) {
    }
  };
  FFileErrorStep.clear();
  try {
    if (!base.empty()) fs::create_directories(base);
    for (const std::string& name : cmd.folders) {
      if (FCancelRequested.load()) break;
      if (!UsableListedName(name, current)) continue;
      const RemotePath remote = RemotePath(current).Resolve(name, rules.slashes);
      try {
        DownloadFolder(remote, base + LocalFileNameFor(name), outcome);
      } catch (...) {
        goBack();
        throw;
      }
      if (!EqualsIgnoringAsciiCase(returnTo, remote.str())) goBack();
    }
  } catch (const ReportedFailure&) {
    outcome.result = TCommandResult::Failed;
    return;
  } catch (const RemoteError& e) {
    outcome.result = TCommandResult::Failed;
    if (e.IsStop()) {
      LogMsg(msg::DownloadStoppedByUser);
      outcome.result = TCommandResult::Stopped;
      if (SessionActive() && rules.abortsTransfers) {
        try {
          FSession->Abort();
        } catch (const std::exception&) {
        }
      }
    } else {
      LogCommandError(e, false);
      LogMsg(msg::DownloadError, {std::string(e.what())});
    }
    return;
  } catch (const std::exception& e) {
    outcome.result = TCommandResult::Failed;
    LogMsg(msg::DownloadError, {std::string(e.what())});
    return;
  }
  if (FCancelRequested.load()) {
    outcome.result = TCommandResult::Stopped;
  } else if (outcome.failed > 0) {
    outcome.result = TCommandResult::Failed;
  }
  outcome.reportEnd = reportEnd;
}

}  // namespace wendmark
