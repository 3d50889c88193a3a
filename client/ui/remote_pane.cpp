#include "client/ui/remote_pane.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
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

  // Local files dropped here, from anywhere but this list.
  lvRemote->acceptsDrop = [this](const QDropEvent& event) {
    return canDrop && canDrop() && event.mimeData()->hasUrls() && event.source() != lvRemote;
  };
  lvRemote->dropped = [this](const QMimeData& data, int row) {
    QStringList paths;
    for (const QUrl& url : data.urls()) {
      if (url.isLocalFile()) paths << url.toLocalFile();
    }
    if (!paths.isEmpty() && filesDropped) filesDropped(paths, row >= 0 ? Row(row) : std::nullopt);
  };
}

void RemotePane::Retranslate() {
  btnCompare->setText(Message(msg::BtnCompare));
  btnNewDir->setText(Message(msg::NewFolder));
  btnDeleteRemote->setText(Message(msg::DeleteCaption));
}

void RemotePane::UpdateButtons(bool idle) {
  btnCompare->setEnabled(idle && RowCount() > 0);
  btnNewDir->setEnabled(idle);
  btnDeleteRemote->setEnabled(idle && HasSelection());
}

void RemotePane::SetIcons(const QIcon& folder, const QIcon& file) { model_->SetIcons(folder, file); }

void RemotePane::ShowListing(TFTPListing* list) { model_->SetListing(list); }

void RemotePane::ShowFolder(const std::string& dir) { lblRemoteDir->setText(Qs(ShownText(dir))); }

int RemotePane::RowCount() const { return model_->rowCount(); }

std::optional<RemoteRowCopy> RemotePane::Row(int row) const {
  if (row < 0 || row >= RowCount()) return std::nullopt;
  RemoteRowCopy copy;
  if (const TFTPFileItem* item = model_->Item(row)) {
    copy = {true, item->RemoteName, item->DisplayName, item->IsDirectory, item->Size};
  }
  return copy;
}

std::optional<RemoteRowCopy> RemotePane::CurrentRow() const { return Row(lvRemote->currentIndex().row()); }

std::vector<RemoteRowCopy> RemotePane::SelectedRows() const {
  std::vector<RemoteRowCopy> rows;
  for (int row : lvRemote->SelectedRows()) rows.push_back(*Row(row));
  return rows;
}

bool RemotePane::HasSelection() const {
  return lvRemote->AnySelected([this](int row) {
    const TFTPFileItem* item = model_->Item(row);
    return !item || item->RemoteName != "..";
  });
}

int RemotePane::AskDeletes(const std::vector<RemoteRowCopy>& rows,
                           const std::function<void(const RemoteRowCopy&)>& confirmed) {
  std::vector<RemoteRowCopy> asked;
  for (const RemoteRowCopy& row : rows) {
    if (row.attached && row.name != ".." && row.name != ".") asked.push_back(row);
  }
  int count = 0;
  for (size_t i = 0; i < asked.size(); ++i) {
    QMessageBox box(QMessageBox::Question, window()->windowTitle(),
                    Qs(lang::FormatMessage(msg::ConfirmDelete, asked[i].shown)), QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("DeleteQuestion"));
    const bool more = i + 1 < asked.size();
    QList<QAbstractButton*> buttons{box.addButton(QMessageBox::Yes), box.addButton(QMessageBox::No)};
    QList<int> texts{msg::DeleteCaption, msg::BtnKeep};
    if (more) {
      buttons << box.addButton(QMessageBox::YesToAll) << box.addButton(QMessageBox::Cancel);
      texts << msg::BtnDeleteAll << msg::BtnCancelRest;
    }
    SetMessagesWithMnemonics(buttons, texts);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(more ? QMessageBox::Cancel : QMessageBox::No);
    const auto answer = static_cast<QMessageBox::StandardButton>(box.exec());
    if (answer == QMessageBox::Yes) {
      confirmed(asked[i]);
      ++count;
    } else if (answer == QMessageBox::YesToAll) {
      for (size_t j = i; j < asked.size(); ++j, ++count) confirmed(asked[j]);
      break;
    } else if (answer == QMessageBox::Cancel) {
      break;
    }
  }
  return count;
}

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
