// The remote pane: the listing of the current remote folder, Compare, New
// Folder and Delete, and the drops of local files (uploads into the folder
// under the pointer). What a command needs of a row is copied out of the
// list before any question is asked: a listing that arrives meanwhile
// replaces every row.
#pragma once

#include <QGroupBox>
#include <QIcon>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/worker.h"

class QLabel;
class QPushButton;

namespace wendmark::ui {

class FileListView;
class RemoteListModel;

// What a command needs of a remote row, kept apart from the row.
struct RemoteRowCopy {
  bool attached = false;  // the row has a listing item
  std::string name;       // as the server sent it
  std::string shown;      // the name as text
  bool folder = false;
  int64_t size = 0;

  bool IsParent() const { return attached && name == ".."; }
};

class RemotePane final : public QGroupBox {
  Q_OBJECT

 public:
  explicit RemotePane(QWidget* parent);

  void Retranslate();
  void UpdateButtons(bool idle);
  void SetIcons(const QIcon& folder, const QIcon& file);

  // Takes the listing's items over; none empties the list.
  void ShowListing(TFTPListing* list);
  void ShowFolder(const std::string& dir);
  int RowCount() const;
  // Copies of the selected rows, top to bottom.
  std::vector<RemoteRowCopy> SelectedRows() const;
  std::optional<RemoteRowCopy> Row(int row) const;
  std::optional<RemoteRowCopy> CurrentRow() const;
  // A selected row that is not the parent entry.
  bool HasSelection() const;

  // The delete question, row by row in turn, with answers for the rest:
  // `confirmed` at once for each row the user agrees to delete. Returns how
  // many were.
  int AskDeletes(const std::vector<RemoteRowCopy>& rows,
                 const std::function<void(const RemoteRowCopy&)>& confirmed);
  // The name of a new folder; none when the user cancels.
  std::optional<QString> AskFolderName();
  // A new name for `row`, the old one offered; none when the user cancels
  // or keeps the name.
  std::optional<std::string> AskNewName(const RemoteRowCopy& row);
  // Whether the user agrees to replace `shown`, which exists already.
  bool AskReplace(const QString& shown);
  // Permissions for `row` as 07777 bits; none when the user cancels. A
  // value that is not octal is said and asked again.
  std::optional<int> AskPermissions(const RemoteRowCopy& row);
  // The row the listing holds under `name` (as the server sent it).
  std::optional<RemoteRowCopy> FindRow(const std::string& name) const;

  RemoteListModel& Model() { return *model_; }
  FileListView* View() { return lvRemote; }

  // Whether drops are taken now; and local paths dropped, with the row they
  // were dropped onto (none below the rows).
  std::function<bool()> canDrop;
  std::function<void(const QStringList& paths, const std::optional<RemoteRowCopy>& onto)> filesDropped;

 signals:
  void compareClicked();
  void newDirClicked();
  void deleteClicked();
  void rowActivated(int row);
  void upRequested();
  void selectionChanged();
  // From the context menu (and F2 for rename).
  void downloadRequested();
  void renameRequested();
  void permissionsRequested();
  void copyPathRequested();
  void refreshRequested();

 private:
  QLabel* lblRemoteDir = nullptr;
  FileListView* lvRemote = nullptr;
  QPushButton* btnCompare = nullptr;
  QPushButton* btnNewDir = nullptr;
  QPushButton* btnDeleteRemote = nullptr;
  RemoteListModel* model_ = nullptr;
  bool idle_ = false;

  void ShowMenu(const QPoint& at);
};

}  // namespace wendmark::ui
