/*
 * Turns keys, double clicks and drops into signals and callbacks, and leaves their meaning to the
 * owner. A drag passes through Accept(), which asks the acceptsDrop callback on entry, on each
 * move and again at the drop; after that dropEvent() works out the row and calls dropped.
 * SelectedRows() and AnySelected() both read the selection as ranges of rows.
 */
#include "client/ui/file_list_view.h"

#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <algorithm>

namespace wendmark::ui {

FileListView::FileListView(QWidget* parent) : QTableView(parent) {
  setShowGrid(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSortingEnabled(true);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  setIconSize(QSize(16, 16));
  setDragEnabled(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  setDefaultDropAction(Qt::CopyAction);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Every row the same height, set once: the view never measures rows, so
  // half a million of them lay out at once.
  QHeaderView* rows = verticalHeader();
  rows->hide();
  rows->setSectionResizeMode(QHeaderView::Fixed);
  rows->setDefaultSectionSize(fontMetrics().height() + 6);
  QHeaderView* columns = horizontalHeader();
  columns->setHighlightSections(false);
  columns->setSortIndicatorShown(true);
  columns->setStretchLastSection(false);
  // The same start as FileListModel's own column and order, so the arrow matches rows loaded
  // before the first click.
  columns->setSortIndicator(0, Qt::AscendingOrder);
  connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    if (index.isValid()) emit rowActivated(index.row());
  });
}

std::vector<int> FileListView::SelectedRows() const {
  std::vector<int> rows;
  // A view has no selection model until a model is set.
  if (!selectionModel()) return rows;
  for (const QItemSelectionRange& range : selectionModel()->selection()) {
    for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  // Ranges may come in any order and two may cover the same row: 5-6, then 2-3 and 3-3 gives 2, 3,
  // 5, 6.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

bool FileListView::AnySelected(const std::function<bool(int row)>& test) const {
  if (!selectionModel()) return false;
  for (const QItemSelectionRange& range : selectionModel()->selection()) {
    for (int row = range.top(); row <= range.bottom(); ++row) {
      if (test(row)) return true;
    }
  }
  return false;
}

void FileListView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (currentIndex().isValid()) emit rowActivated(currentIndex().row());
      // Taken even with no current row, so the base class never handles Enter.
      return;
    case Qt::Key_Backspace:
      emit upRequested();
      return;
    case Qt::Key_Delete:
      emit deleteRequested();
      return;
    case Qt::Key_F2:
      emit renameRequested();
      return;
    default:
      QTableView::keyPressEvent(event);
  }
}

void FileListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
  QTableView::selectionChanged(selected, deselected);
  emit rowsSelected();
}

bool FileListView::Accept(QDropEvent* event) {
  if (acceptsDrop && acceptsDrop(*event)) {
    // A move proposed by the source becomes a copy, so the source is not told to remove its data.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    return true;
  }
  event->ignore();
  return false;
}

// The base class is not called, so the model's flags and MIME types have no say here.
void FileListView::dragEnterEvent(QDragEnterEvent* event) { Accept(event); }

void FileListView::dragMoveEvent(QDragMoveEvent* event) { Accept(event); }

void FileListView::dropEvent(QDropEvent* event) {
  if (!Accept(event)) return;
  const QModelIndex under = indexAt(event->position().toPoint());
  if (dropped) dropped(*event->mimeData(), under.isValid() ? under.row() : -1);
}

}  // namespace wendmark::ui
