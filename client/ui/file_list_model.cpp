/*
 * Works out a row order from byte keys and applies it to everything that is held by row number.
 * sort() gets a permutation from SortedOrder(), which asks the subclass for each row's key, and
 * passes it to Reorder(); the same permutation then moves the marks and the persistent indexes, so
 * all three must see one and the same order. MarkData() turns a row's mark into the tool tip and
 * background for a subclass to return from data().
 */
#include "client/ui/file_list_model.h"

#include <QColor>
#include <algorithm>

#include "client/ui/sort_keys.h"
#include "client/ui/texts.h"
#include "lang/catalogue.h"

namespace wendmark::ui {

namespace msg = lang::msg;

std::vector<uint32_t> FileListModel::SortedOrder() const {
  const int rows = Rows();
  SortKeys keys;
  keys.Reserve(static_cast<size_t>(rows), static_cast<size_t>(rows) * 40);
  for (int row = 0; row < rows; ++row) {
    keys.Next();
    // Written ahead of the column's key, this byte outranks it: folders sort above files whatever
    // their size or date.
    keys.AppendByte(Pinned(row) ? 0 : Folder(row) ? 1 : 2);
    AppendKey(row, column_, keys);
  }
  std::vector<uint32_t> order = keys.Sorted();
  if (order_ == Qt::DescendingOrder) {
    // Each group the other way round; the groups keep their places.
    auto groupEnd = [&](std::vector<uint32_t>::iterator from, auto inGroup) {
      return std::find_if_not(from, order.end(), inGroup);
    };
    // The leading key byte has made the groups contiguous, so two searches find their ends.
    // Ascending (.., a, b, x, y) with folders a and b becomes (.., b, a, y, x).
    auto begin = groupEnd(order.begin(), [&](uint32_t r) { return Pinned(static_cast<int>(r)); });
    auto folders = groupEnd(begin, [&](uint32_t r) { return Folder(static_cast<int>(r)); });
    std::reverse(begin, folders);
    std::reverse(folders, order.end());
  }
  return order;
}

void FileListModel::sort(int column, Qt::SortOrder order) {
  if (column < 0 || column >= columnCount()) return;
  column_ = column;
  order_ = order;
  const std::vector<uint32_t> sorted = SortedOrder();
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  Reorder(sorted);
  if (!marks_.empty()) {
    std::vector<CompareMark> marks(marks_.size());
    for (size_t i = 0; i < sorted.size(); ++i) marks[i] = marks_[sorted[i]];
    marks_ = std::move(marks);
  }
  // The selection and the current row move with their rows.
  const QModelIndexList before = persistentIndexList();
  if (!before.isEmpty()) {
    std::vector<int> now(sorted.size());
    // sorted maps new to old, but an index needs old to new: sorted {2, 0, 1} gives now {1, 2, 0},
    // so a selected old row 2 lands on row 0.
    for (size_t i = 0; i < sorted.size(); ++i) now[sorted[i]] = static_cast<int>(i);
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before) after << index(now[static_cast<size_t>(old.row())], old.column());
    changePersistentIndexList(before, after);
  }
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void FileListModel::SetMarks(std::vector<CompareMark> marks) {
  marks_ = std::move(marks);
  // An empty list has no valid corner indexes to announce.
  if (Rows() > 0) emit dataChanged(index(0, 0), index(Rows() - 1, columnCount() - 1));
}

CompareMark FileListModel::Mark(int row) const {
  return row >= 0 && static_cast<size_t>(row) < marks_.size() ? marks_[static_cast<size_t>(row)]
                                                              : CompareMark::None;
}

QVariant FileListModel::MarkData(int row, int role) const {
  const CompareMark mark = Mark(row);
  if (mark == CompareMark::None) return {};
  if (role == Qt::ToolTipRole) {
    const int id = mark == CompareMark::RemoteOnly  ? msg::CompareRemoteOnly
                   : mark == CompareMark::LocalOnly ? msg::CompareLocalOnly
                                                    : msg::CompareSizeDiffers;
    return Message(id).trimmed();
  }
  if (role == Qt::BackgroundRole) {
    // Pale enough to keep the text readable in the theme's colours.
    return mark == CompareMark::SizeDiffers ? QColor(0xFF, 0xE4, 0xB5) : QColor(0xD9, 0xEC, 0xFF);
  }
  return {};
}

}  // namespace wendmark::ui
