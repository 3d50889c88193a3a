// What both panes' lists have in common: rows kept in the order they are
// shown, sorted on keys of our own (the parent entry first, then folders,
// then files; by name, or by the column clicked), and the compare's marks,
// which last until the next listing.
#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <vector>

#include "client/ui/folder_compare.h"

namespace wendmark::ui {

class SortKeys;

class FileListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : Rows(); }
  // Puts the rows in the column's order; folders stay above files and the
  // parent entry on top either way.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  void SetMarks(std::vector<CompareMark> marks);  // one per row
  CompareMark Mark(int row) const;

 protected:
  virtual int Rows() const = 0;
  virtual bool Pinned(int row) const = 0;
  virtual bool Folder(int row) const = 0;
  // The row's key for `column`, after what sets folders apart from files.
  virtual void AppendKey(int row, int column, SortKeys& keys) const = 0;
  // New row i is old row order[i].
  virtual void Reorder(const std::vector<uint32_t>& order) = 0;

  // The rows as the current column and order place them.
  std::vector<uint32_t> SortedOrder() const;
  // The tool tip and the background of a marked row, else nothing.
  QVariant MarkData(int row, int role) const;
  void ClearMarks() { marks_.clear(); }

  int column_ = 0;
  Qt::SortOrder order_ = Qt::AscendingOrder;

 private:
  std::vector<CompareMark> marks_;  // empty: none
};

}  // namespace wendmark::ui
