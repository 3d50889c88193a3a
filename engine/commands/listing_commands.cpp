// Listing and moving the current remote folder.
#include <exception>
#include <optional>

#include "engine/remote/remote_names.h"
#include "engine/worker_core.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;

namespace {

// Fixed, untranslated log text of a listing connection that could not be
// used; the session's own connection lists instead.
constexpr std::string_view kListFallbackPrefix = "[list] Indy 连接失败，回退 SecureBridge: ";

void AddItems(TFTPListing& list, const std::vector<RemoteEntry>& entries, bool repairNames) {
  list.reserve(entries.size() + 1);
  list.push_back({"", TFTPFileItem::Parent()});
  for (const auto& e : entries) {
    if (e.name.empty()) continue;
    std::string shown = NameFromServerBytes(e.name);
    if (repairNames) shown = RepairUtf8Name(shown);
    list.push_back({"", TFTPFileItem::Make(e.name, ShownText(shown), e.isDirectory, e.size)});
    list.back().Item->Modified = e.modified;
    list.back().Item->Permissions = e.permissions;
  }
}

}  // namespace

RemotePath WorkerCore::Resolve(std::string_view name) const {
  return RemotePath(FRemoteDir).Resolve(name, Rules().slashes);
}

std::string WorkerCore::PathToSend(const std::string& name) const {
  return Rules().serverKeepsFolder ? name : Resolve(name).str();
}

void WorkerCore::ReportRemoteDir() {
  FReportedDir = FRemoteDir;
  RaiseDirectory(FRemoteDir);
}

// Whether the listing connection can serve the next listing, opening it when
// needed. It never serves TLS sessions; when it cannot be opened, the
// session's own connection lists this time and it is tried again next time.
bool WorkerCore::EnsureListingConnection() {
  ListingConnection* listing = FSession && !FOptions.TransferOnly ? FSession->Listing() : nullptr;
  if (!listing || !listing->ListingConnectionAllowed()) return false;
  try {
    listing->OpenListingConnection();
    return true;
  } catch (const std::exception& e) {
    Log(TReportText::Literal(std::string(kListFallbackPrefix) + e.what()));
    return false;
  }
}

// The folder by its path, names as sent, over the listing connection or the
// session's own connection, so that a listing looks the same whichever
// connection served it.
void WorkerCore::ListByPath(TFTPListing& list, ListingConnection* over) {
  // The session's folder as last read (every folder change reads it), so a
  // refresh does not wait on the session: vsftpd answers nothing there while
  // it closes a file just uploaded (0.3 s for 1 GiB).
  std::string dir = FRemoteDir.empty() ? FSession->CurrentDir() : FRemoteDir;
  if (dir.empty()) dir.push_back('/');
  const std::vector<RemoteEntry> entries = over ? over->ListOverListingConnection(dir) : FSession->List(dir);
  FRemoteDir = dir;
  AddItems(list, entries, false);
}

// The session's current folder by its own connection, as the server names
// it; names that arrived as UTF-8 read byte by byte are repaired.
void WorkerCore::ListOnSession(TFTPListing& list) {
  try {
    const std::vector<RemoteEntry> entries = FSession->List("");
    FRemoteDir = FSession->CurrentDir();
    AddItems(list, entries, true);
  } catch (const RemoteError& e) {
    LogCommandError(e, true);
    throw;
  }
}

void WorkerCore::ReadCurrentFolder(TFTPListing& list) {
  if (!Rules().serverKeepsFolder) {
    std::optional<std::vector<RemoteEntry>> entries = FSession->ReadFolder(FRemoteDir);
    if (!entries) throw RemoteError(RemoteError::Kind::Reply, "cannot open the folder").MarkFolderRefused();
    AddItems(list, *entries, false);
    return;
  }
  ListingConnection* listing = FSession->Listing();
  const bool onSession = FFirstListOnSession && listing && listing->ListingConnectionStarting();
  FFirstListOnSession = false;
  if (onSession) {
    ListByPath(list, nullptr);
  } else if (EnsureListingConnection()) {
    try {
      ListByPath(list, listing);
    } catch (const std::exception&) {
      // The listing connection gets no keep-alive, so servers drop it when
      // idle (vsftpd after 300 s). Found dead, it is opened again once.
      if (listing->ListingConnectionOpen() || !SessionActive()) throw;
      list.clear();
      if (EnsureListingConnection()) {
        ListByPath(list, listing);
      } else {
        ListOnSession(list);
      }
    }
  } else {
    ListOnSession(list);
  }
}

void WorkerCore::DoList() {
  if (!SessionActive()) {
    RaiseFileList(nullptr);
    return;
  }
  auto list = std::make_unique<TFTPListing>();
  try {
    ReadCurrentFolder(*list);
  } catch (const RemoteError& e) {
    if (e.FolderRefused()) {
      LogMsg(msg::ListCannotOpenDir, {FRemoteDir});
      RaiseFileList(nullptr);
      return;
    }
    LogMsg(Rules().listFailedMessage, {std::string(e.what())});
    if (Rules().failedListingClearsList) RaiseFileList(nullptr);
    return;
  } catch (const std::exception& e) {
    LogMsg(Rules().listFailedMessage, {std::string(e.what())});
    if (Rules().failedListingClearsList) RaiseFileList(nullptr);
    return;
  }
  // The first listing learns the folder the server put the session in.
  if (FRemoteDir != FReportedDir) ReportRemoteDir();
  RaiseFileList(std::move(list));
}

void WorkerCore::DoChangeDir(const commands::ChangeDir& cmd) {
  if (!SessionActive()) {
    LogMsg(msg::ErrNotConnected);
    return;
  }
  try {
    if (!Rules().serverKeepsFolder) {
      // Worked out here; whether the folder exists shows in its listing.
      const RemotePath current(FRemoteDir);
      FRemoteDir = (cmd.path == ".." || cmd.path == ".") ? current.Parent().str() : Resolve(cmd.path).str();
    } else {
      try {
        FSession->ChangeDir(cmd.path);
      } catch (const RemoteError& e) {
        // A folder the server refuses leaves the current one in place, which
        // is reported and listed again.
        if (!e.IsReply() || !SessionActive()) throw;
        LogCommandError(e, false);
      }
      FRemoteDir = FSession->CurrentDir();
    }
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

}  // namespace wendmark
