/*
 * Compares a local folder with the remote listing on screen, logs the outcome and marks the
 * differing rows in both panes. The local files are read from the folder, while the remote ones
 * come from the rows already loaded, so the server is not asked. CompareFolders returns marks by
 * position in its two input lists, and these must be carried back to rows: by saved row number on
 * the remote side, by name on the local side.
 */
#include "client/ui/pane_compare.h"

#include <QDir>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/ui/folder_compare.h"
#include "client/ui/local_list_model.h"
#include "client/ui/local_pane.h"
#include "client/ui/remote_list_model.h"
#include "client/ui/remote_pane.h"
#include "client/ui/texts.h"
#include "engine/remote/remote_names.h"
#include "lang/catalogue.h"

namespace wendmark::ui {

namespace msg = lang::msg;

namespace {

// A line that is neither remote only nor local only is logged as a size difference, with both
// sizes in bytes. The closing line gives the number of files compared on each side, not of those
// that differ.
void Report(const CompareResult& result, const QString& folder, size_t localFiles, size_t remoteFiles,
            const std::function<void(const QString&)>& log) {
  log(Message(msg::CompareHeader) + folder + QStringLiteral(" ==="));
  for (const CompareLine& line : result.lines) {
    const QString name = Qs(ShownText(line.name));
    switch (line.kind) {
      case CompareMark::RemoteOnly:
        log(Message(msg::CompareRemoteOnly) + name);
        break;
      case CompareMark::LocalOnly:
        log(Message(msg::CompareLocalOnly) + name);
        break;
      default:
        log(Message(msg::CompareSizeDiffers) + name + QStringLiteral(" local=") +
            QString::number(line.localSize) + QStringLiteral(" remote=") + QString::number(line.remoteSize));
    }
  }
  if (result.differences == 0) log(Message(msg::CompareFoldersMatch));
  log(Message(msg::CompareDone) + QString::number(result.differences) + QStringLiteral(" | local=") +
      QString::number(static_cast<qlonglong>(localFiles)) + QStringLiteral(" remote=") +
      QString::number(static_cast<qlonglong>(remoteFiles)));
}

}  // namespace

void ComparePanes(const QString& folder, LocalPane& localPane, RemotePane& remotePane,
                  const std::function<void(const QString&)>& log) {
  const std::vector<CompareFile> local = ReadLocalFiles(Std(folder));
  std::vector<CompareFile> remote;
  // Runs parallel to `remote`, since skipped folders and rows without an item shift the positions.
  // If rows 0 and 1 are folders and rows 2 and 3 are files, this holds {2, 3}, and the mark at
  // position 1 goes to row 3.
  std::vector<int> remoteRows;
  RemoteListModel& rows = remotePane.Model();
  for (int row = 0; row < remotePane.RowCount(); ++row) {
    const TFTPFileItem* item = rows.Item(row);
    if (!item || item->IsDirectory) continue;
    remote.push_back({NameFromServerBytes(item->RemoteName), item->Size});
    remoteRows.push_back(row);
  }
  const CompareResult result = CompareFolders(local, remote);
  Report(result, folder, local.size(), remote.size(), log);

  std::vector<CompareMark> remoteMarks(static_cast<size_t>(remotePane.RowCount()), CompareMark::None);
  for (size_t i = 0; i < remoteRows.size(); ++i)
    remoteMarks[static_cast<size_t>(remoteRows[i])] = result.remoteMarks[i];
  rows.SetMarks(std::move(remoteMarks));

  // The local pane is marked only where it shows the folder compared.
  std::unordered_map<std::string, CompareMark> byName;
  // The pane's row order need not match that of the files read, so local marks are looked up by
  // name.
  for (size_t i = 0; i < local.size(); ++i) byName.emplace(local[i].name, result.localMarks[i]);
  LocalListModel& localRows = localPane.Model();
  std::vector<CompareMark> localMarks(static_cast<size_t>(localRows.rowCount()), CompareMark::None);
  if (QDir(localRows.FolderShown()) == QDir(folder)) {
    for (int row = 0; row < localRows.rowCount(); ++row) {
      const auto found = byName.find(Std(localRows.NameOf(row)));
      if (found != byName.end() && !localRows.IsFolder(row))
        localMarks[static_cast<size_t>(row)] = found->second;
    }
  }
  // This also runs when the pane shows another folder: the marks are then all None and replace
  // those of an earlier compare.
  localRows.SetMarks(std::move(localMarks));
}

}  // namespace wendmark::ui
