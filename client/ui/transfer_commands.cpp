/*
 * Turns a selection into one worker command and the sum of its file sizes. The total starts at 0
 * and falls to -1 at the first unknown size, where it stays. Nothing is sent from here: the caller
 * receives the command and owns it.
 */
#include "client/ui/transfer_commands.h"

#include <QFileInfo>

#include "client/ui/texts.h"

namespace wendmark::ui {

namespace {

// isFile() is false for a folder and for a path that does not exist, so both count as unknown.
int64_t LocalSize(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() ? info.size() : -1;
}

// Add(500, -1) and Add(-1, 500) both give -1, so one unknown size spoils the whole sum.
int64_t Add(int64_t total, int64_t size) { return total < 0 || size < 0 ? -1 : total + size; }

}  // namespace

PlannedTransfer UploadCommand(const QStringList& paths, const std::string& remoteFolder, bool resume) {
  PlannedTransfer out;
  out.cmd = std::make_unique<TFTPCommand>();
  out.cmd->CmdType = ftpUpload;
  out.cmd->RemotePath = remoteFolder;
  out.cmd->Resume = resume;
  // A single path goes into LocalPath alone. Otherwise the two lists are filled in step, entry i
  // of one belonging to entry i of the other.
  if (paths.size() == 1) {
    out.cmd->LocalPath = Std(paths.first());
  } else {
    for (const QString& path : paths) {
      out.cmd->LocalPaths.push_back(Std(path));
      out.cmd->RemotePaths.push_back(remoteFolder);
    }
  }
  out.total = 0;
  for (const QString& path : paths) out.total = Add(out.total, LocalSize(path));
  return out;
}

PlannedTransfer DownloadCommand(const std::vector<DraggedRemoteRow>& rows, const std::string& remoteFolder,
                                const QString& localFolder, bool resume) {
  PlannedTransfer out;
  out.cmd = std::make_unique<TFTPCommand>();
  out.cmd->CmdType = ftpDownload;
  out.cmd->LocalPath =
      Std(localFolder.endsWith(QLatin1Char('/')) ? localFolder : localFolder + QLatin1Char('/'));
  out.cmd->RemotePath = remoteFolder;
  out.cmd->Resume = resume;
  out.total = 0;
  for (const DraggedRemoteRow& row : rows) {
    if (row.name == "..") continue;
    if (row.folder) {
      out.cmd->Folders.push_back(row.name);
      out.total = -1;
    } else {
      // What the listing said, so that the worker need not ask again.
      out.cmd->RemotePaths.push_back(row.name);
      // Pushed together with the name, so that both lists keep the same index even when folders or
      // the parent entry come between.
      out.cmd->RemoteSizes.push_back(row.size);
      out.total = Add(out.total, row.size);
    }
  }
  return out;
}

}  // namespace wendmark::ui
