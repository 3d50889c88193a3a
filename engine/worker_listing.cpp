// Listing and moving the current remote folder; creating and deleting
// remote items.
#include <algorithm>
#include <exception>
#include <optional>

#include "engine/remote_names.h"
#include "engine/worker_core.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;

namespace {

// Fixed, untranslated log text of a listing connection that could not be
// used; the session's own connection lists instead.
constexpr std::string_view kListFallbackPrefix = "[list] Indy 连接失败，回退 SecureBridge: ";

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

void AddItems(TFTPListing& list, const std::vector<RemoteEntry>& entries, bool repairNames) {
  list.push_back({"", TFTPFileItem::Parent()});
  list.back().Text = list.back().Item->DisplayText;
  for (const auto& e : entries) {
    if (e.name.empty()) continue;
    std::string shown = NameFromServerBytes(e.name);
    if (repairNames) shown = RepairUtf8Name(shown);
    auto item = TFTPFileItem::Make(e.name, ShownText(shown), e.isDirectory, e.size);
    std::string text = item->DisplayText;
    list.push_back({std::move(text), std::move(item)});
  }
}

}  // namespace

std::string WorkerCore::ResolveRemotePath(const std::string& name) const {
  return ResolveRemotePathIn(FRemoteDir, name);
}

std::string WorkerCore::ResolveRemotePathFTP(const std::string& name) const {
  return ResolveRemotePathFTPIn(FRemoteDir, name);
}

void WorkerCore::ReportRemoteDir() { RaiseDirectory(FRemoteDir); }

// Whether the listing connection can serve the next listing, opening it when
// needed. It never serves TLS sessions; when it cannot be opened, the
// session's own connection lists this time and it is tried again next time.
bool WorkerCore::EnsureListFTP() {
  if (!FScFTP || !FScFTP->ListingConnectionAllowed()) return false;
  try {
    FScFTP->OpenListingConnection();
    return true;
  } catch (const std::exception& e) {
    Log(TReportText::Literal(std::string(kListFallbackPrefix) + e.what()));
    return false;
  }
}

// The listing connection's way: the folder by its path, names as sent. The
// session's own connection can go the same way, so that a listing looks the
// same whichever connection served it.
void WorkerCore::ListViaListFTP(TFTPListing& list, bool onSession) {
  // The session's folder as last read (every folder change reads it), so a
  // refresh does not wait on the session: vsftpd answers nothing there while
  // it closes a file just uploaded (0.3 s for 1 GiB).
  std::string dir = FRemoteDir.empty() ? FScFTP->CurrentDir() : FRemoteDir;
  if (dir.empty()) dir.push_back('/');
  const std::vector<RemoteEntry> entries =
      onSession ? FScFTP->List(dir) : FScFTP->ListOverListingConnection(dir);
  FRemoteDir = dir;
  AddItems(list, entries, false);
}

void WorkerCore::ListViaScFTP(TFTPListing& list) {
  try {
    const std::vector<RemoteEntry> entries = FScFTP->List("");
    FRemoteDir = FScFTP->CurrentDir();
    AddItems(list, entries, true);
  } catch (const RemoteError& e) {
    LogCommandError(e, true);
    throw;
  }
}

void WorkerCore::DoList() {
  if (FScSFTP) {
    DoListSFTP();
    return;
  }
  if (!SessionActive()) {
    RaiseFileList(nullptr);
    return;
  }
  auto list = std::make_unique<TFTPListing>();
  const bool onSession = FFirstListOnSession && FScFTP->ListingConnectionStarting();
  FFirstListOnSession = false;
  try {
    if (onSession) {
      ListViaListFTP(*list, true);
    } else if (EnsureListFTP()) {
      try {
        ListViaListFTP(*list);
      } catch (const std::exception&) {
        // The listing connection gets no keep-alive, so servers drop it when
        // idle (vsftpd after 300 s). Found dead, it is opened again once.
        if (FScFTP->ListingConnectionOpen() || !SessionActive()) throw;
        list->clear();
        if (EnsureListFTP()) {
          ListViaListFTP(*list);
        } else {
          ListViaScFTP(*list);
        }
      }
    } else {
      ListViaScFTP(*list);
    }
  } catch (const std::exception& e) {
    LogMsg(msg::ListFailed, {std::string(e.what())});
    return;
  }
  RaiseFileList(std::move(list));
}

void WorkerCore::DoListSFTP() {
  std::unique_ptr<TFTPListing> list;
  try {
    std::optional<std::vector<RemoteEntry>> entries = FScSFTP->ReadFolder(FRemoteDir);
    if (!entries) {
      LogMsg(msg::ListCannotOpenDir, {FRemoteDir});
      RaiseFileList(nullptr);
      return;
    }
    list = std::make_unique<TFTPListing>();
    AddItems(*list, *entries, false);
  } catch (const std::exception& e) {
    LogMsg(msg::ListError, {std::string(e.what())});
    RaiseFileList(nullptr);
    return;
  }
  RaiseFileList(std::move(list));
}

// The session keeps no folder: the new one is worked out here, and whether
// it exists shows in its listing.
void WorkerCore::ChangeDirSFTP(const std::string& path) {
  try {
    if (path == ".." || path == ".") {
      std::string dir = FRemoteDir;
      if (dir.empty() || dir == "/" || dir == ".") {
        dir = "/";
      } else {
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
        const size_t slash = dir.rfind('/');
        if (slash != std::string::npos && slash > 0) {
          dir.resize(slash);
        } else {
          dir = "/";
        }
      }
      FRemoteDir = dir;
    } else {
      FRemoteDir = ResolveRemotePath(path);
    }
    LogMsg(msg::Directory, {FRemoteDir});
    ReportRemoteDir();
    DoList();
  } catch (const std::exception& e) {
    LogMsg(msg::ChangeDirError, {std::string(e.what())});
  }
}

WorkerCore::TRemoteSize WorkerCore::RemoteSizeSFTP(const std::string& name) {
  TRemoteSize result;
  if (!FScSFTP) return result;
  const std::string path = ResolveRemotePath(name);
  const size_t slash = path.rfind('/');
  const std::string folder = (slash == std::string::npos || slash == 0) ? "/" : path.substr(0, slash);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  if (file.empty()) return result;
  try {
    const std::optional<std::vector<RemoteEntry>> entries = FScSFTP->ReadFolder(folder);
    if (!entries) return result;
    for (const RemoteEntry& e : *entries) {
      if (EqualsIgnoringAsciiCase(e.name, file)) {
        result.found = true;
        result.size = e.size;
        break;
      }
    }
  } catch (const std::exception&) {
    return TRemoteSize{};
  }
  return result;
}

void WorkerCore::DoChangeDir(TFTPCommand& cmd) {
  if (FScSFTP) {
    ChangeDirSFTP(cmd.RemotePath);
    return;
  }
  if (!SessionActive()) {
    LogMsg(msg::ErrNotConnected);
    return;
  }
  try {
    try {
      FScFTP->ChangeDir(cmd.RemotePath);
    } catch (const RemoteError& e) {
      // A folder the server refuses leaves the current one in place, which
      // is reported and listed again.
      if (!e.IsReply() || !SessionActive()) throw;
      LogCommandError(e, false);
    }
    FRemoteDir = FScFTP->CurrentDir();
    LogMsg(msg::Directory, {FRemoteDir});
    ReportRemoteDir();
    DoList();
  } catch (const RemoteError& e) {
    LogCommandError(e, false);
    LogMsg(msg::ChangeDirError, {std::string(e.what())});
  } catch (const std::exception& e) {
    LogMsg(msg::ChangeDirError, {std::string(e.what())});
  }
}

// The trimmed name of a create or delete command, or empty when there is
// nothing to do (a blank name is ignored silently, no session is reported).
std::string WorkerCore::EditTarget(const TFTPCommand& cmd) {
  std::string name = Trim(cmd.RemotePath);
  if (!name.empty() && !SessionActive()) {
    LogMsg(msg::ErrNotConnected);
    return {};
  }
  return name;
}

void WorkerCore::DoMakeDir(TFTPCommand& cmd) {
  const std::string name = EditTarget(cmd);
  if (name.empty()) return;
  if (FScSFTP) {
    try {
      FScSFTP->MakeDir(ResolveRemotePath(name));
    } catch (const std::exception& e) {
      LogMsg(msg::CreateFolderFailed, {name, std::string(e.what())});
      return;
    }
    LogMsg(msg::CreatedFolder, {name});
    DoList();
    return;
  }
  try {
    FScFTP->MakeDir(ResolveRemotePathFTP(name));
  } catch (const RemoteError& e) {
    // A refused MKD is a failure, never a created folder.
    LogCommandError(e, false);
    LogMsg(msg::CreateFolderFailed, {name, std::string(e.what())});
    return;
  } catch (const std::exception& e) {
    LogMsg(msg::CreateFolderFailed, {name, std::string(e.what())});
    return;
  }
  LogMsg(msg::CreatedFolder, {name});
  DoList();
}

// Whether `name` is still an entry of the current folder, as far as the
// listing connection can tell; without one it cannot be told (false).
bool WorkerCore::RemoteItemExists(const std::string& name) {
  if (FScSFTP) return RemoteSizeSFTP(name).found;
  if (!EnsureListFTP()) return false;
  for (const RemoteEntry& e : FScFTP->ListOverListingConnection(ResolveRemotePathFTP(FRemoteDir))) {
    if (EqualsIgnoringAsciiCase(e.name, name)) return true;
  }
  return false;
}

void WorkerCore::DoDelete(TFTPCommand& cmd) {
  const std::string name = EditTarget(cmd);
  if (name.empty()) return;
  try {
    if (FScSFTP) {
      const std::string path = ResolveRemotePath(name);
      if (cmd.IsDirectory) {
        FScSFTP->RemoveDir(path);
      } else {
        FScSFTP->Delete(path);
      }
    } else {
      const std::string path = ResolveRemotePathFTP(name);
      try {
        if (cmd.IsDirectory) {
          FScFTP->RemoveDir(path);
        } else {
          FScFTP->Delete(path);
        }
      } catch (const RemoteError& e) {
        // The server's refusal decides: the item is not reported deleted.
        LogCommandError(e, false);
        throw;
      }
    }
    // A second opinion, which can only turn a reported success into a
    // failure.
    if (RemoteItemExists(name)) throw std::runtime_error("server reported success but the item still exists");
    LogMsg(msg::DeletedItem, {name});
  } catch (const std::exception& e) {
    LogMsg(msg::DeleteFailed, {name, std::string(e.what())});
    return;
  }
  DoList();
}

}  // namespace wendmark
