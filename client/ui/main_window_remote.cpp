// The remote pane's file management: rename (F2), permissions, copy path.
#include <QApplication>
#include <QClipboard>

#include "client/ui/main_window.h"
#include "client/ui/remote_pane.h"
#include "client/ui/texts.h"
#include "engine/remote/remote_names.h"
#include "engine/remote/remote_path.h"
#include "lang/catalogue.h"

namespace wendmark::ui {

namespace msg = lang::msg;

namespace {

// The one selected row that is not the parent entry.
std::optional<RemoteRowCopy> OneSelected(const RemotePane& pane) {
  const std::vector<RemoteRowCopy> rows = pane.SelectedRows();
  if (rows.size() != 1 || !rows[0].attached || rows[0].IsParent()) return std::nullopt;
  return rows[0];
}

}  // namespace

void TForm2::RenameRemote() {
  if (!FConnected || FBusyTransfer || FBusyTree) return;
  const std::optional<RemoteRowCopy> row = OneSelected(*FRemote);
  if (!row) return;
  const std::optional<std::string> name = FRemote->AskNewName(*row);
  if (!name) return;
  bool replace = false;
  // A name in this folder that is taken: a file may be replaced on the
  // user's yes, a folder never.
  if (const std::optional<RemoteRowCopy> taken = FRemote->FindRow(*name)) {
    if (taken->folder || row->folder) {
      AddLog(Qs(lang::FormatMessage(msg::RenameFailed, row->shown,
                                    lang::FormatMessage(msg::RenameTargetExists, taken->shown))));
      return;
    }
    if (!FRemote->AskReplace(Qs(taken->shown))) return;
    replace = true;
  }
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpRename;
  cmd->RemotePath = row->name;
  cmd->NewPath = *name;
  cmd->Replace = replace;
  Post(std::move(cmd));
}

void TForm2::SetRemotePermissions() {
  if (!FConnected || FBusyTransfer || FBusyTree) return;
  const std::optional<RemoteRowCopy> row = OneSelected(*FRemote);
  if (!row) return;
  const std::optional<int> mode = FRemote->AskPermissions(*row);
  if (!mode) return;
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpSetPermissions;
  cmd->RemotePath = row->name;
  cmd->Permissions = *mode;
  Post(std::move(cmd));
}

// The selected rows' paths one a line, as text; the folder's own without a
// selection.
void TForm2::CopyRemotePath() {
  QStringList paths;
  for (const RemoteRowCopy& row : FRemote->SelectedRows()) {
    if (!row.attached || row.IsParent()) continue;
    paths << Qs(ShownText(RemotePath(FRemoteDir).Join(row.name).str()));
  }
  if (paths.isEmpty()) paths << Qs(ShownText(FRemoteDir));
  QApplication::clipboard()->setText(paths.join(QLatin1Char('\n')));
}

}  // namespace wendmark::ui
