// Renaming, permissions, and deleting folders with what they hold.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "engine/worker_core.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;

namespace {

// The suffix a replaced SFTP file carries while its successor is renamed
// over it; put back if that rename fails.
constexpr std::string_view kSetAsideSuffix = ".wendmark-replaced";

// The mask keeps the value within 07777, so at most four digits and the terminating NUL are
// written and the eight-byte buffer is always enough. Decimal 420 gives "0644", and 0 gives
// "0000".
std::string Octal(int mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode) & 07777u);
  return text;
}

}  // namespace

// Reads the whole parent folder and looks for an exact, case-sensitive match of the last path
// part. A parent that cannot be opened and a name that is not listed both come back as nullopt, so
// callers cannot tell the two apart.
std::optional<RemoteEntry> WorkerCore::ListedEntry(const RemotePath& path) {
  const std::string leaf(path.Leaf());
  std::optional<std::vector<RemoteEntry>> entries = FSession->ReadFolder(path.Parent().str());
  if (!entries) return std::nullopt;
  const auto found = std::find_if(entries->begin(), entries->end(),
                                  [&](const RemoteEntry& entry) { return entry.name == leaf; });
  if (found == entries->end()) return std::nullopt;
  return *found;
}

WorkerCore::Outcome WorkerCore::DoRename(const commands::Rename& cmd) {
  if (!EnsureConnectedFor(cmd.from)) return {};
  try {
    if (cmd.to.empty()) throw std::runtime_error("no new name was given");
    const RemotePath from = Resolve(cmd.from);
    const RemotePath to = Resolve(cmd.to);
    // Compared after resolving, so two spellings of one path count as the same. Without this the
    // file would find itself as the existing target.
    if (from.str() == to.str()) return {};
    try {
      // Most FTP servers (and SFTP's posix rename) replace what is there:
      // the target is looked for first, and only a file the owner agreed to
      // replace may be.
      const std::optional<RemoteEntry> existing = ListedEntry(to);
      // Agreeing to replace covers files only: an existing folder of that name is refused even
      // when cmd.replace is set.
      if (existing && (!cmd.replace || existing->isDirectory)) {
        throw std::runtime_error(lang::FormatMessage(msg::RenameTargetExists, cmd.to));
      }
      if (existing && Rules().renameFailsOnExisting) {
        // SFTP renames never replace: the old file steps aside, and comes
        // back if the rename fails.
        const std::string aside = to.str() + std::string(kSetAsideSuffix);
        // If this first step throws, nothing has moved yet. For a target "a.txt" the old file
        // waits as "a.txt.wendmark-replaced" while the new one takes its name.
        FSession->Rename(to.str(), aside);
        try {
          FSession->Rename(from.str(), to.str());
        } catch (...) {
          // A failure to put the old file back is swallowed, so that the error passed on is the
          // one that made the rename fail.
          try {
            FSession->Rename(aside, to.str());
          } catch (const std::exception&) {
          }
          throw;
        }
        // The old file is deleted only once its successor holds the name; until then it is the
        // copy to go back to.
        FSession->Delete(aside);
      } else {
        FSession->Rename(from.str(), to.str());
      }
    } catch (const RemoteError& e) {
      // Only errors from the session get this extra line. The rethrow then reaches the outer
      // handler, which reports every failure in the same way.
      LogCommandError(e, false);
      throw;
    }
  } catch (const std::exception& e) {
    LogMsg(msg::RenameFailed, {cmd.from, std::string(e.what())});
    return {TCommandResult::Failed, 0, 1};
  }
  LogMsg(msg::RenamedItem, {cmd.from, cmd.to});
  Outcome outcome;
  outcome.done = 1;
  outcome.refresh = Refresh::Listing;
  return outcome;
}

WorkerCore::Outcome WorkerCore::DoSetPermissions(const commands::SetPermissions& cmd) {
  if (!EnsureConnectedFor(cmd.name)) return {};
  try {
    // The mode is a number, not a row of typed digits: 0755 arrives as 493, and the highest value
    // accepted is 07777, or 4095.
    if (cmd.mode < 0 || cmd.mode > 07777) throw std::runtime_error("no valid permissions were given");
    try {
      FSession->SetPermissions(Resolve(cmd.name).str(), cmd.mode);
    } catch (const RemoteError& e) {
      LogCommandError(e, false);
      throw;
    }
  } catch (const std::exception& e) {
    LogMsg(msg::PermissionsFailed, {cmd.name, std::string(e.what())});
    return {TCommandResult::Failed, 0, 1};
  }
  LogMsg(msg::PermissionsSet, {cmd.name, Octal(cmd.mode)});
  Outcome outcome;
  outcome.done = 1;
  outcome.refresh = Refresh::Listing;
  return outcome;
}

// Empties dir depth first but leaves dir itself to the caller. The counters are references shared
// by all levels, so they still hold what was done when a stop or an exception cuts the walk short.
void WorkerCore::DeleteTreeBelow(const RemotePath& dir, int depth, int32_t& files, int32_t& folders,
                                 int32_t& failed) {
  if (depth > kMaxFolderDepth) {
    LogMsg(msg::ListCannotOpenDir, {dir.str()});
    // Counted as a failure so that DoDeleteTree does not go on to remove the root.
    ++failed;
    return;
  }
  std::optional<std::vector<RemoteEntry>> entries = FSession->ReadFolder(dir.str());
  if (!entries) {
    LogMsg(msg::ListCannotOpenDir, {dir.str()});
    ++failed;
    return;
  }
  for (const RemoteEntry& entry : *entries) {
    if (FCancelRequested.load()) return;
    // This also drops "." and "..", which would otherwise lead the deletion back into this folder
    // or up into its parent.
    if (!UsableListedName(entry.name, dir.str())) continue;
    const RemotePath child = dir.Resolve(entry.name, Rules().slashes);
    // A link goes as a link: what it points to, inside the tree or out of
    // it, is never entered.
    const bool folder = entry.isDirectory && !entry.isLink;
    if (folder) {
      DeleteTreeBelow(child, depth + 1, files, folders, failed);
      // A stop inside the subfolder returns normally, so it is checked again before removing a
      // folder that may be only half emptied.
      if (FCancelRequested.load()) return;
    }
    try {
      if (folder) {
        FSession->RemoveDir(child.str());
        ++folders;
      } else {
        FSession->Delete(child.str());
        ++files;
      }
    } catch (const RemoteError& e) {
      // A stop or a lost session ends the whole walk; any other refusal is counted, and the next
      // entry is tried.
      if (e.IsStop() || !SessionActive()) throw;
      LogMsg(msg::DeleteFailed, {child.str(), std::string(e.what())});
      ++failed;
    }
  }
}

WorkerCore::Outcome WorkerCore::DoDeleteTree(const commands::DeleteTree& cmd) {
  if (!EnsureConnectedFor(cmd.name)) return {};
  // Clears a stop left over from earlier work, which would otherwise end this walk at its first
  // entry.
  FCancelRequested.store(false);
  const RemotePath root = Resolve(cmd.name);
  int32_t files = 0;
  int32_t folders = 0;
  int32_t failed = 0;
  Outcome outcome;
  outcome.refresh = Refresh::Listing;
  try {
    DeleteTreeBelow(root, 0, files, folders, failed);
    // Checked before the failures, so a stopped deletion is reported as stopped even if some items
    // had failed.
    if (FCancelRequested.load()) {
      LogMsg(msg::DeleteTreeStopped, {cmd.name, std::to_string(files), std::to_string(folders)});
      outcome.result = TCommandResult::Stopped;
      outcome.done = files + folders;
      outcome.failed = failed;
      return outcome;
    }
    // With anything left below, the root is not tried: one refused file among ten gives nine done
    // and one failed, and the folder stays.
    if (failed == 0) {
      try {
        FSession->RemoveDir(root.str());
        ++folders;
      } catch (const RemoteError& e) {
        if (e.IsStop() || !SessionActive()) throw;
        LogMsg(msg::DeleteFailed, {cmd.name, std::string(e.what())});
        ++failed;
      }
    }
  } catch (const std::exception& e) {
    // Reached when the walk was broken off by an exception; the counts gathered until then still
    // go into the outcome.
    LogMsg(msg::DeleteFailed, {cmd.name, std::string(e.what())});
    ++failed;
  }
  outcome.done = files + folders;
  outcome.failed = failed;
  if (failed > 0) {
    LogMsg(msg::DeleteTreeIncomplete, {cmd.name, std::to_string(failed)});
    outcome.result = TCommandResult::Failed;
  } else {
    LogMsg(msg::DeletedTree, {cmd.name, std::to_string(files), std::to_string(folders)});
  }
  return outcome;
}

}  // namespace wendmark
