/*
 * Turns clicks, keys, drops and menu picks in the remote list into signals and callbacks for its
 * owner, and asks the modal questions that a remote command needs. Listings go into the model;
 * rows come back out through Row as copies, which the questions work on. The pane carries out no
 * remote command itself: it reports a wish or returns an answer, and the owner acts on it. The
 * idle state given to UpdateButtons also governs the context menu and the rename key, so the owner
 * has to keep it current.
 */
#include "client/ui/remote_pane.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>

#include "client/ui/file_list_view.h"
#include "client/ui/remote_list_model.h"
#include "client/ui/texts.h"
#include "client/ui/widgets.h"
#include "engine/remote/remote_names.h"
#include "lang/catalogue.h"

namespace wendmark::ui {

namespace msg = lang::msg;

RemotePane::RemotePane(QWidget* parent) : QGroupBox(QStringLiteral("Remote"), parent) {
  setObjectName(QStringLiteral("pnlFiles"));
  lblRemoteDir = NewLabel("lblRemoteDir", QStringLiteral("/"), this);
  lblRemoteDir->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lvRemote = new FileListView(this);
  lvRemote->setObjectName(QStringLiteral("lvRemote"));
  model_ = new RemoteListModel(this);
  lvRemote->setModel(model_);
  // The name takes what the sizes and types leave.
  lvRemote->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  lvRemote->setColumnWidth(1, 80);
  lvRemote->setColumnWidth(2, 60);
  btnCompare = NewButton("btnCompare", QStringLiteral("Compare"), this);
  btnNewDir = NewButton("btnNewDir", QStringLiteral("New Folder"), this);
  btnDeleteRemote = NewButton("btnDeleteRemote", QStringLiteral("Delete"), this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblRemoteDir);
  layout->addWidget(lvRemote, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnCompare);
  buttons->addWidget(btnNewDir);
  buttons->addWidget(btnDeleteRemote);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  connect(btnCompare, &QPushButton::clicked, this, &RemotePane::compareClicked);
  connect(btnNewDir, &QPushButton::clicked, this, &RemotePane::newDirClicked);
  connect(btnDeleteRemote, &QPushButton::clicked, this, &RemotePane::deleteClicked);
  connect(lvRemote, &FileListView::deleteRequested, this, &RemotePane::deleteClicked);
  connect(lvRemote, &FileListView::rowActivated, this, &RemotePane::rowActivated);
  connect(lvRemote, &FileListView::upRequested, this, &RemotePane::upRequested);
  connect(lvRemote, &FileListView::rowsSelected, this, &RemotePane::selectionChanged);
  // The idle and selection tests are made here because the key does not pass through a button or
  // menu entry that could be greyed out. Several selected rows pass this test, while the menu
  // offers a rename for exactly one.
  connect(lvRemote, &FileListView::renameRequested, this, [this] {
    if (idle_ && HasSelection()) emit renameRequested();
  });
  lvRemote->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(lvRemote, &QWidget::customContextMenuRequested, this, &RemotePane::ShowMenu);

  // Local files dropped here, from anywhere but this list.
  lvRemote->acceptsDrop = [this](const QDropEvent& event) {
    // With no canDrop set, drops are refused. The source test keeps rows dragged within this list
    // from coming back as an upload.
    return canDrop && canDrop() && event.mimeData()->hasUrls() && event.source() != lvRemote;
  };
  lvRemote->dropped = [this](const QMimeData& data, int row) {
    // URLs that are not local files are left out, and a drop with none left is not reported. The
    // target row is copied before the callback runs; a negative row, below the entries, is passed
    // on as no row.
    QStringList paths;
    for (const QUrl& url : data.urls()) {
      if (url.isLocalFile()) paths << url.toLocalFile();
    }
    if (!paths.isEmpty() && filesDropped) filesDropped(paths, row >= 0 ? Row(row) : std::nullopt);
  };
}

// The context menu needs nothing here: ShowMenu builds it anew each time, in the language of that
// moment.
void RemotePane::Retranslate() {
  btnCompare->setText(Message(msg::BtnCompare));
  btnNewDir->setText(Message(msg::NewFolder));
  btnDeleteRemote->setText(Message(msg::DeleteCaption));
}

void RemotePane::ShowMenu(const QPoint& at) {
  // The row under the pointer joins the selection, as file managers do.
  const QModelIndex under = lvRemote->indexAt(at);
  // A row that is selected already is left alone, so a right click inside a selection of several
  // rows keeps them all.
  if (under.isValid() && !lvRemote->selectionModel()->isRowSelected(under.row(), QModelIndex())) {
    lvRemote->selectRow(under.row());
  }
  const bool selected = idle_ && HasSelection();
  const std::vector<RemoteRowCopy> rows = SelectedRows();
  // The count includes the parent entry, which HasSelection leaves out. With ".." and one file
  // selected, `selected` is true but two rows are counted, so Rename and Permissions stay
  // disabled.
  const bool one = selected && rows.size() == 1;
  // popup() below returns at once, so the menu has to outlive this method: it lives on the heap
  // and deletes itself when closed.
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("RemoteMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Each entry is wired from signal to signal, so picking it looks to the owner just like the
  // button or key. The action is returned so that a shortcut can be set on it.
  auto add = [&](const char* name, int text, bool enabled, void (RemotePane::*signal)()) {
    QAction* action = menu->addAction(Message(text));
    action->setObjectName(QLatin1String(name));
    action->setEnabled(enabled);
    connect(action, &QAction::triggered, this, signal);
    return action;
  };
  add("actRemoteDownload", msg::MenuDownload, selected, &RemotePane::downloadRequested);
  menu->addSeparator();
  add("actRemoteRename", msg::MenuRename, one, &RemotePane::renameRequested)
      ->setShortcut(QKeySequence(Qt::Key_F2));
  add("actRemoteDelete", msg::MenuDelete, selected, &RemotePane::deleteClicked)
      ->setShortcut(QKeySequence(QKeySequence::Delete));
  add("actRemoteNewFolder", msg::MenuNewFolder, idle_, &RemotePane::newDirClicked);
  add("actRemotePermissions", msg::MenuPermissions, one, &RemotePane::permissionsRequested);
  menu->addSeparator();
  add("actRemoteCopyPath", msg::MenuCopyPath, idle_, &RemotePane::copyPathRequested);
  add("actRemoteRefresh", msg::MenuRefresh, idle_, &RemotePane::refreshRequested)
      ->setShortcut(QKeySequence(Qt::Key_F5));
  // The point is in the coordinates of the viewport, not of the whole view with its header, both
  // here and for indexAt above.
  menu->popup(lvRemote->viewport()->mapToGlobal(at));
}

// A blank or unchanged entry counts as a cancel, so a caller that gets a name has something to
// rename. The comparison is with the shown text, since that is what the field offered, and not
// with the name as the server sent it.
std::optional<std::string> RemotePane::AskNewName(const RemoteRowCopy& row) {
  QInputDialog dialog(window());
  dialog.setObjectName(QStringLiteral("RenameDialog"));
  dialog.setWindowTitle(window()->windowTitle());
  dialog.setLabelText(Qs(lang::FormatMessage(msg::RenamePrompt, row.shown)));
  dialog.setTextValue(Qs(row.shown));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const std::string name = Std(dialog.textValue().trimmed());
  if (name.empty() || name == row.shown) return std::nullopt;
  return name;
}

// Only an explicit Yes replaces: Enter falls on No by default, and Escape or closing the box means
// No as well.
bool RemotePane::AskReplace(const QString& shown) {
  QMessageBox box(QMessageBox::Question, window()->windowTitle(),
                  Qs(lang::FormatMessage(msg::RenameReplaceQuestion, Std(shown))), QMessageBox::NoButton,
                  this);
  box.setObjectName(QStringLiteral("RenameReplaceQuestion"));
  QList<QAbstractButton*> buttons{box.addButton(QMessageBox::Yes), box.addButton(QMessageBox::No)};
  SetMessagesWithMnemonics(buttons, {msg::BtnOverwrite, msg::BtnKeep});
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

std::optional<int> RemotePane::AskPermissions(const RemoteRowCopy& row) {
  static const QRegularExpression octal(QStringLiteral("^[0-7]{3,4}$"));
  // Kept outside the loop so that a rejected entry is offered again for correction. The first
  // round starts empty, as a row copy carries no permissions.
  QString value;
  for (;;) {
    QInputDialog dialog(window());
    dialog.setObjectName(QStringLiteral("PermissionsDialog"));
    dialog.setWindowTitle(window()->windowTitle());
    dialog.setLabelText(Qs(lang::FormatMessage(msg::PermissionsPrompt, row.shown)));
    dialog.setTextValue(value);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    value = dialog.textValue().trimmed();
    // The pattern has admitted only three or four octal digits, so the conversion cannot fail and
    // its flag is not asked for. "755" read in base 8 gives 493, which is 0755; "7777" gives the
    // largest value, 4095. "789" does not match and leads to the warning and another round.
    if (octal.match(value).hasMatch()) return value.toInt(nullptr, 8);
    QMessageBox box(QMessageBox::Warning, window()->windowTitle(), Message(msg::PermissionsInvalid),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("PermissionsInvalid"));
    box.exec();
  }
}

// Walks the rows from the top and returns the first match. The comparison uses the server's bytes,
// not the shown text, and rows without a listing item are passed over.
std::optional<RemoteRowCopy> RemotePane::FindRow(const std::string& name) const {
  for (int row = 0; row < RowCount(); ++row) {
    const std::optional<RemoteRowCopy> copy = Row(row);
    if (copy && copy->attached && copy->name == name) return copy;
  }
  return std::nullopt;
}

// Nothing in the pane calls this, so the owner must do so when work starts or ends and after the
// listing or the selection changes. The flag is stored because the menu and the rename key ask for
// it later. Compare needs at least one row, Delete a selected row other than the parent.
void RemotePane::UpdateButtons(bool idle) {
  idle_ = idle;
  btnCompare->setEnabled(idle && RowCount() > 0);
  btnNewDir->setEnabled(idle);
  btnDeleteRemote->setEnabled(idle && HasSelection());
}

void RemotePane::SetIcons(const QIcon& folder, const QIcon& file) { model_->SetIcons(folder, file); }

void RemotePane::ShowListing(TFTPListing* list) { model_->SetListing(list); }

void RemotePane::ShowFolder(const std::string& dir) { lblRemoteDir->setText(Qs(ShownText(dir))); }

int RemotePane::RowCount() const { return model_->rowCount(); }

// There are two kinds of "nothing" here: a row outside the list gives no value, while a row inside
// it without a listing item gives a copy whose `attached` is false. Callers have to test both.
std::optional<RemoteRowCopy> RemotePane::Row(int row) const {
  if (row < 0 || row >= RowCount()) return std::nullopt;
  RemoteRowCopy copy;
  if (const TFTPFileItem* item = model_->Item(row)) {
    // The values are matched to the fields of RemoteRowCopy by position, so a change in the order
    // of its fields must be made here too.
    copy = {true, item->RemoteName, item->DisplayName, item->IsDirectory, item->Size};
  }
  return copy;
}

// Without a current entry the index has row -1, which Row answers with no value.
std::optional<RemoteRowCopy> RemotePane::CurrentRow() const { return Row(lvRemote->currentIndex().row()); }

std::vector<RemoteRowCopy> RemotePane::SelectedRows() const {
  std::vector<RemoteRowCopy> rows;
  // Row is dereferenced unchecked: this relies on the view reporting only rows that its model
  // holds at this moment.
  for (int row : lvRemote->SelectedRows()) rows.push_back(*Row(row));
  return rows;
}

bool RemotePane::HasSelection() const {
  return lvRemote->AnySelected([this](int row) {
    const TFTPFileItem* item = model_->Item(row);
    // A row without a listing item counts as selected here. AskDeletes drops such rows later, so a
    // caller can have a selection and still be asked nothing.
    return !item || item->RemoteName != "..";
  });
}

// Agreement takes effect row by row: `confirmed` runs before the next question appears, and a
// later Cancel does not take it back. With rows a, b and c, Yes for a and "all" for b confirm all
// three and return 3; Yes for a and Cancel at b return 1.
int RemotePane::AskDeletes(const std::vector<RemoteRowCopy>& rows,
                           const std::function<void(const RemoteRowCopy&)>& confirmed) {
  std::vector<RemoteRowCopy> asked;
  for (const RemoteRowCopy& row : rows) {
    // Filtered before the first question, so that the test for further rows counts only those that
    // will really be asked about. The entries "." and ".." never reach `confirmed`.
    if (row.attached && row.name != ".." && row.name != ".") asked.push_back(row);
  }
  int count = 0;
  for (size_t i = 0; i < asked.size(); ++i) {
    QMessageBox box(QMessageBox::Question, window()->windowTitle(),
                    Qs(lang::FormatMessage(asked[i].folder ? msg::DeleteTreeQuestion : msg::ConfirmDelete,
                                           asked[i].shown)),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("DeleteQuestion"));
    // The answers for the rest make sense only while rows follow, so the last question, or a
    // single one, has just Yes and No.
    const bool more = i + 1 < asked.size();
    QList<QAbstractButton*> buttons{box.addButton(QMessageBox::Yes), box.addButton(QMessageBox::No)};
    QList<int> texts{msg::DeleteCaption, msg::BtnKeep};
    if (more) {
      buttons << box.addButton(QMessageBox::YesToAll) << box.addButton(QMessageBox::Cancel);
      texts << msg::BtnDeleteAll << msg::BtnCancelRest;
    }
    SetMessagesWithMnemonics(buttons, texts);
    box.setDefaultButton(QMessageBox::No);
    // While rows follow, Escape ends the whole series; at the last one it only keeps that row.
    box.setEscapeButton(more ? QMessageBox::Cancel : QMessageBox::No);
    const auto answer = static_cast<QMessageBox::StandardButton>(box.exec());
    if (answer == QMessageBox::Yes) {
      confirmed(asked[i]);
      ++count;
    } else if (answer == QMessageBox::YesToAll) {
      // Starts at i, because the answer covers the row being asked about as well as those after
      // it.
      for (size_t j = i; j < asked.size(); ++j, ++count) confirmed(asked[j]);
      break;
    } else if (answer == QMessageBox::Cancel) {
      break;
    }
  }
  return count;
}

// The text is returned as typed, neither trimmed nor checked. Accepting an empty field gives an
// empty string, not a cancel, so the caller has to deal with it.
std::optional<QString> RemotePane::AskFolderName() {
  bool ok = false;
  // The application's title: the program's file name.
  const QString title = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
  const QString name =
      QInputDialog::getText(window(), title, Message(msg::FolderName), QLineEdit::Normal, QString(), &ok);
  if (!ok) return std::nullopt;
  return name;
}

}  // namespace wendmark::ui
