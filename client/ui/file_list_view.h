// The list both panes show: a table with grid lines, whole rows selected,
// sorted by a click on a column header, its rows dragged out, and drops
// taken with the row under the pointer. Keys: Enter opens, Backspace goes
// up, Delete deletes (where the pane does that).
#pragma once

#include <QTableView>
#include <functional>
#include <vector>

namespace wendmark::ui {

class FileListView final : public QTableView {
  Q_OBJECT

 public:
  explicit FileListView(QWidget* parent);

  // Whether a drag with this data may be dropped here; and the drop, with
  // the row under the pointer (-1 below the rows).
  std::function<bool(const QDropEvent& event)> acceptsDrop;
  std::function<void(const QMimeData& data, int row)> dropped;

  // The selected rows, top to bottom.
  std::vector<int> SelectedRows() const;
  // Whether a selected row passes `test`, asked row by row over the
  // selected ranges (not a list of every selected cell).
  bool AnySelected(const std::function<bool(int row)>& test) const;

 signals:
  void rowActivated(int row);  // double click or Enter
  void upRequested();          // Backspace
  void deleteRequested();      // Delete
  void renameRequested();      // F2
  void rowsSelected();         // the selection changed

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool Accept(QDropEvent* event);
};

}  // namespace wendmark::ui
