// Downloads of whole remote folders over FTP/FTPS and SFTP. Only what a
// folder's listing names is fetched, and only into the chosen local folder:
// a listed name that is a path, or none at all, is skipped and never
// followed, and the walk stops at a fixed depth however the server nests.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "engine/remote_names.h"
#include "engine/transfer_paths.h"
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

// Every trailing slash goes, so the root "/" becomes empty. The caller adds one slash back:
// "/pub/" gives "/pub" and then "/pub/", while "/" gives "" and then "/" again.
std::string WithoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Checks the raw listed name before it is joined to a remote or local path. "." and ".." are
// dropped without a log line; the other rejects are logged with the folder and the reason.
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

void WorkerCore::DownloadFolderFTP(const std::string& remoteDir, const std::string& localDir, int depth) {
  // The chosen folder has depth 0 and each level below adds one. Going too deep is not an error:
  // only this branch is left out and the caller goes on with its next entry.
  if (depth > kMaxFolderDepth) {
    LogMsg(msg::ListCannotOpenDir, {remoteDir + std::string(kMaxDepthSuffix)});
    return;
  }
  // Made before the listing is read, so an empty remote folder still gets its local one. A folder
  // that is already there is no error.
  fs::create_directories(localDir);
  // The path must be absolute, because the ChangeDir below can move the session's working folder
  // between calls. "pub" becomes "/pub" and an empty path becomes "/".
  const std::string r = remoteDir.empty() || remoteDir.front() != '/' ? "/" + remoteDir : remoteDir;

  std::vector<RemoteEntry> entries;
  if (EnsureListFTP()) {
    entries = FScFTP->ListOverListingConnection(r);
  } else {
    // The whole listing is in memory before the loop starts, so a nested call that changes the
    // working folder again does not disturb this level, which names its children by full path.
    FScFTP->ChangeDir(r);
    entries = FScFTP->List("");
  }

  const std::string base = WithoutTrailingSlashes(r) + "/";
  for (const RemoteEntry& entry : entries) {
    if (FCancelRequested.load()) break;
    if (!UsableListedName(entry.name, r)) continue;
    const std::string childRemote = base + entry.name;
    const std::string childLocal = localDir + "/" + NameFromServerBytes(entry.name);
    if (entry.isDirectory) {
      DownloadFolderFTP(childRemote, childLocal, depth + 1);
    } else {
      // With resume off, an existing local file is not continued; the zero counts select the plain
      // status text. A file that fails is logged in there and the walk goes on.
      DownloadOneFile(childRemote, childLocal, false, 0, 0);
      // Every further file would fail the same way.
      if (!SessionActive()) throw std::runtime_error("the connection to the server was lost");
    }
  }
}

// Stricter than the FTP walk: an exception from a listing or a file leaves through all levels and
// ends the command in DoDownloadFolder.
void WorkerCore::DownloadFolderSFTP(const std::string& remoteDir, const std::string& localDir, int depth) {
  if (depth > kMaxFolderDepth) {
    LogMsg(msg::ListCannotOpenDir, {remoteDir + std::string(kMaxDepthSuffix)});
    return;
  }
  fs::create_directories(localDir);

  std::optional<std::vector<RemoteEntry>> entries;
  bool openFailed = false;
  try {
    entries = FScSFTP->ReadFolder(remoteDir, &openFailed);
  } catch (const std::exception& e) {
    Log(TReportText::Literal(std::string(openFailed ? kSftpOpenDirectory : kSftpReadDirectory) + remoteDir +
                             "]: " + e.what()));
    throw;
  }
  // No listing and no exception: only this folder is skipped, and the walk goes on with its
  // siblings.
  if (!entries) {
    LogMsg(msg::ListCannotOpenDir, {remoteDir});
    return;
  }

  for (const RemoteEntry& entry : *entries) {
    if (FCancelRequested.load()) break;
    if (!UsableListedName(entry.name, remoteDir)) continue;
    const std::string childRemote = remoteDir + "/" + entry.name;
    const std::string shown = NameFromServerBytes(entry.name);
    std::string childLocal = localDir + "/" + shown;
    if (entry.isDirectory) {
      DownloadFolderSFTP(childRemote, childLocal, depth + 1);
      continue;
    }
    // The listed size serves twice: for choosing the local name, and as the progress total, which
    // saves DownloadFileSFTP a size request unless it is negative.
    childLocal = UniqueLocalName(childLocal, entry.size);
    StatusMsg(msg::StatusDownloadingFile, {shown});
    LogMsg(msg::DownloadingFromTo, {childRemote, childLocal});
    try {
      DownloadFileSFTP(childRemote, childLocal, entry.size);
    } catch (const RemoteError& e) {
      // A user's stop is not logged as a failed file; DoDownloadFolder reports it once.
      if (!e.IsStop()) {
        Log(TReportText::Literal(std::string(kSftpDownloadFile) + childRemote + " -> " + childLocal +
                                 "]: " + e.what()));
      }
      throw;
    } catch (const std::exception& e) {
      Log(TReportText::Literal(std::string(kSftpDownloadFile) + childRemote + " -> " + childLocal +
                               "]: " + e.what()));
      throw;
    }
    LogMsg(msg::Downloaded, {childLocal});
  }
}

// reportEnd is false when single files follow in the same command, so the closing status is left
// to them. Errors are caught here and do not reach DoDownload.
void WorkerCore::DoDownloadFolder(TFTPCommand& cmd, bool reportEnd) {
  std::string base = cmd.LocalPath;
  if (!base.empty() && base.back() != '/') base += '/';
  const std::string current = FRemoteDir.empty() ? "/" : FRemoteDir;
  try {
    if (FScSFTP) {
      for (const std::string& name : cmd.Folders) {
        if (FCancelRequested.load()) break;
        if (!UsableListedName(name, current)) continue;
        DownloadFolderSFTP(ResolveRemotePath(name), base + NameFromServerBytes(name), 0);
      }
    } else {
      if (!FScFTP || !FScFTP->Active()) {
        LogMsg(msg::ErrNotConnected);
        return;
      }
      std::string r = current;
      if (r.back() != '/') r += '/';
      // The walk may move the session's working folder. It goes back, also
      // after an error, to the current remote folder, or before the first
      // listing to wherever it is now.
      const std::string returnTo = FRemoteDir.empty() ? FScFTP->CurrentDir() : FRemoteDir;
      // Errors are swallowed because this also runs while another exception is being handled, and
      // that one must reach the outer handlers.
      auto goBack = [&] {
        if (returnTo.empty() || !SessionActive()) return;
        try {
          FScFTP->ChangeDir(returnTo);
        } catch (const std::exception&) {
        }
      };
      for (const std::string& name : cmd.Folders) {
        if (FCancelRequested.load()) break;
        if (!UsableListedName(name, current)) continue;
        try {
          DownloadFolderFTP(r + name, base + NameFromServerBytes(name), 0);
        } catch (...) {
          goBack();
          throw;
        }
        if (!EqualsIgnoringAsciiCase(returnTo, r + name)) goBack();
      }
    }
  } catch (const RemoteError& e) {
    if (e.IsStop()) {
      LogMsg(msg::DownloadStoppedByUser);
      if (FScFTP && FScFTP->Active()) {
        try {
          FScFTP->Abort();
        } catch (const std::exception&) {
        }
      }
    } else {
      // For SFTP, DownloadFolderSFTP has already logged the failing step with its path.
      if (!FScSFTP) LogCommandError(e, false);
      LogMsg(msg::DownloadError, {std::string(e.what())});
    }
    return;
  } catch (const std::exception& e) {
    LogMsg(msg::DownloadError, {std::string(e.what())});
    return;
  }
  // Errors have returned above, so this is reached only when the loop ran out or a cancel request
  // broke it off.
  if (reportEnd)
    StatusMsg(FCancelRequested.load() ? msg::StatusDownloadStopped : msg::StatusDownloadComplete);
}

}  // namespace wendmark
