/*
 * Shows one local folder as a list, with its path above and an Up button below, and reports what
 * the user does through signals and callbacks. The model alone holds which folder is shown: Open
 * loads it, and Dir, Refresh and UpdateButtons read it back from there. The pane does not go up by
 * itself; upClicked leaves it to the owner to take ParentOf and call Open.
 */
#include "client/ui/local_pane.h"

#include <QDataStream>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIODevice>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui/file_list_view.h"
#include "client/ui/local_list_model.h"
#include "client/ui/remote_list_model.h"
#include "client/ui/texts.h"
#include "client/ui/widgets.h"
#include "lang/catalogue.h"

namespace wendmark::ui {

namespace msg = lang::msg;

LocalPane::LocalPane(QWidget* parent) : QGroupBox(QStringLiteral("Local"), parent) {
  setObjectName(QStringLiteral("pnlLocal"));
  lblLocalDir = NewLabel("lblLocalDir", QStringLiteral("Local dir"), this);
  lblLocalDir->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lvLocal = new FileListView(this);
  lvLocal->setObjectName(QStringLiteral("lvLocal"));
  model_ = new LocalListModel(this);
  lvLocal->setModel(model_);
  QHeaderView* header = lvLocal->horizontalHeader();
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  lvLocal->setColumnWidth(1, 70);
  lvLocal->setColumnWidth(2, 60);
  lvLocal->setColumnWidth(3, 115);
  btnLocalUp = NewButton("btnLocalUp", QStringLiteral("Up"), this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblLocalDir);
  layout->addWidget(lvLocal, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnLocalUp);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  connect(btnLocalUp, &QPushButton::clicked, this, &LocalPane::upClicked);
  connect(lvLocal, &FileListView::upRequested, this, &LocalPane::upClicked);
  connect(lvLocal, &FileListView::rowActivated, this, &LocalPane::rowActivated);
  connect(lvLocal, &QAbstractItemView::clicked, this, &LocalPane::rowClicked);
  connect(lvLocal, &FileListView::rowsSelected, this, &LocalPane::selectionChanged);

  // Remote rows dropped here: into the folder under the pointer, or the
  // one the pane shows.
  const QString remoteMime = QString::fromLatin1(kRemoteRowsMime);
  // canDrop is asked anew on each call, so the answer follows the owner's present state. While
  // canDrop is unset, drops are refused.
  lvLocal->acceptsDrop = [this, remoteMime](const QDropEvent& event) {
    return canDrop && canDrop() && event.mimeData()->hasFormat(remoteMime);
  };
  lvLocal->dropped = [this, remoteMime](const QMimeData& data, int row) {
    QByteArray encoded = data.data(remoteMime);
    QDataStream in(&encoded, QIODevice::ReadOnly);
    std::vector<DraggedRemoteRow> rows;
    // Each record is name, folder flag, size, in that order and with these types; the side that
    // writes the drag has to match. A record cut short ends the loop, and the rows read before it
    // are still delivered.
    while (!in.atEnd()) {
      QByteArray name;
      bool folder = false;
      qint64 size = -1;
      in >> name >> folder >> size;
      if (in.status() != QDataStream::Ok) break;
      rows.push_back({name.toStdString(), folder, size});
    }
    // A negative row or a file row means the folder shown.
    const QString into = row >= 0 && model_->IsFolder(row) ? model_->PathOf(row) : Dir();
    if (!rows.empty() && remoteRowsDropped) remoteRowsDropped(std::move(rows), into);
  };
}

void LocalPane::Retranslate() { btnLocalUp->setText(Message(msg::BtnUp)); }

void LocalPane::UpdateButtons() {
  const QString dir = Dir();
  // At the root ParentOf gives "/" back, equal to dir, so Up goes grey there.
  btnLocalUp->setEnabled(!dir.isEmpty() && ParentOf(dir) != dir);
}

void LocalPane::SetIcons(const QIcon& folder, const QIcon& file) { model_->SetIcons(folder, file); }

void LocalPane::Open(const QString& folder) {
  // Load comes first: if it throws, the label still names the folder listed.
  model_->Load(folder);
  lblLocalDir->setText(folder);
}

void LocalPane::ShowPathOnly(const QString& path) { lblLocalDir->setText(path); }

void LocalPane::Refresh() {
  if (!Dir().isEmpty()) model_->Load(Dir());
}

QString LocalPane::Dir() const { return model_->FolderShown(); }

QString LocalPane::SelectedPath() const {
  const QModelIndex current = lvLocal->currentIndex();
  // The current row can be one the user has deselected, so it counts only while selected;
  // otherwise the first selected row is taken.
  if (current.isValid() && lvLocal->selectionModel()->isRowSelected(current.row(), {})) {
    return model_->PathOf(current.row());
  }
  const std::vector<int> rows = lvLocal->SelectedRows();
  return rows.empty() ? QString() : model_->PathOf(rows.front());
}

// Appends to both lists without clearing them. A file gone from disk since the listing is left
// out.
void LocalPane::CollectSelection(QStringList& files, QStringList& folders) const {
  for (int row : lvLocal->SelectedRows()) {
    const QString path = model_->PathOf(row);
    if (model_->IsFolder(row)) {
      folders << path;
    } else if (IsExistingFile(path)) {
      files << path;
    }
  }
}

QString LocalPane::ParentOf(const QString& folder) {
  QString f = folder;
  while (f.size() > 1 && f.endsWith(QLatin1Char('/'))) f.chop(1);
  // "/home/ann/" loses its end slash, the last one left is at 5, and the result is "/home".
  // "/home" has it at 0 and gives "/". A name without a slash comes back unchanged.
  const qsizetype slash = f.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return f;
  return slash == 0 ? QStringLiteral("/") : f.left(slash);
}

}  // namespace wendmark::ui
