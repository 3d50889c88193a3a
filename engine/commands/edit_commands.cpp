// Creating and deleting remote items in the current folder.
#include <exception>
#include <optional>

#include "engine/remote/remote_names.h"
#include "engine/worker_core.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;

// False, with the report, when there is no session; a blank name is ignored
// silently and needs none.
bool WorkerCore::EnsureConnectedFor(const std::string& name) {
  if (name.empty()) return false;
  if (!SessionActive()) {
    LogMsg(msg::ErrNotConnected);
    return false;
  }
  return true;
}

WorkerCore::Outcome WorkerCore::DoMakeDir(const commands::MakeDir& cmd) {
  Outcome outcome;
  if (!EnsureConnectedFor(cmd.name)) return outcome;
  try {
    FSession->MakeDir(Resolve(cmd.name).str());
  } catch (const RemoteError& e) {
    // A refused MKD is a failure, never a created folder.
    LogCommandError(e, false);
    LogMsg(msg::CreateFolderFailed, {cmd.name, std::string(e.what())});
    return {TCommandResult::Failed, 0, 1};
  } catch (const std::exception& e) {
    LogMsg(msg::CreateFolderFailed, {cmd.name, std::string(e.what())});
    return {TCommandResult::Failed, 0, 1};
  }
  LogMsg(msg::CreatedFolder, {cmd.name});
  outcome.done = 1;
  outcome.refresh = Refresh::Listing;
  return outcome;
}

// Whether `name` is still an entry of the current folder, as far as can be
// told: over the listing connection where there is one, over the session
// where the rules say so (a folder that cannot be read counts as gone);
// otherwise it cannot be told (false). Names are compared ignoring case.
bool WorkerCore::RemoteItemExists(const std::string& name) {
  const RemotePath path = Resolve(name);
  const std::string folder = path.Parent().str();
  const std::string_view leaf = path.Leaf();
  std::vector<RemoteEntry> entries;
  if (EnsureListingConnection()) {
    entries = FSession->Listing()->ListOverListingConnection(folder);
  } else if (Rules().checksDeleteOverSession) {
    try {
      std::optional<std::vector<RemoteEntry>> read = FSession->ReadFolder(folder);
      if (!read) return false;
      entries = std::move(*read);
    } catch (const std::exception&) {
      return false;
    }
  } else {
    return false;
  }
  for (const RemoteEntry& e : entries) {
    if (EqualsIgnoringAsciiCase(e.name, leaf)) return true;
  }
  return false;
}

WorkerCore::Outcome WorkerCore::DoDelete(const commands::Delete& cmd) {
  Outcome outcome;
  if (!EnsureConnectedFor(cmd.name)) return outcome;
  try {
    const std::string path = Resolve(cmd.name).str();
    try {
      if (cmd.isDirectory) {
        FSession->RemoveDir(path);
      } else {
        FSession->Delete(path);
      }
    } catch (const RemoteError& e) {
      // The server's refusal decides: the item is not reported deleted.
      LogCommandError(e, false);
      throw;
    }
    // A second opinion, which can only turn a reported success into a
    // failure.
    if (RemoteItemExists(cmd.name))
      throw std::runtime_error("server reported success but the item still exists");
    LogMsg(msg::DeletedItem, {cmd.name});
  } catch (const std::exception& e) {
    LogMsg(msg::DeleteFailed, {cmd.name, std::string(e.what())});
    return {TCommandResult::Failed, 0, 1};
  }
  outcome.done = 1;
  outcome.refresh = Refresh::Listing;
  return outcome;
}

}  // namespace wendmark
