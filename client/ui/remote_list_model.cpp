/*
 * Holds the remote listing as rows and serves them to the view: text, icons, flags and drag data.
 * SetListing moves the worker's items in and puts them in the current sort order; AppendKey
 * supplies the sort keys and Reorder applies an order. A row has either an item or, failing that,
 * a plain text that shows in the name column only. Code that needs file details goes through
 * Item() and must be ready for null.
 */
#include "client/ui/remote_list_model.h"

#include <QDataStream>
#include <QDateTime>
#include <QIODevice>
#include <QMimeData>
#include <set>

#include "client/ui/sort_keys.h"
#include "client/ui/texts.h"
#include "settings/settings.h"

namespace wendmark::ui {

// Only the part after the last dot counts: "a.tar.gz" gives "GZ", ".profile" gives "PROFILE", and
// a name without a dot gives an empty text.
QString ExtensionOf(const std::string& displayName) {
  const size_t dot = displayName.rfind('.');
  return dot == std::string::npos ? QString() : Qs(std::string_view(displayName).substr(dot + 1)).toUpper();
}

// Afterwards the caller's entries no longer hold their items. Marks go by row number, so they are
// dropped along with the old rows. Sorting happens inside the reset, so views never see the
// unsorted order.
void RemoteListModel::SetListing(TFTPListing* list) {
  beginResetModel();
  ClearMarks();
  rows_.clear();
  rows_.shrink_to_fit();
  if (list) {
    rows_.reserve(list->size());
    for (TFTPListingEntry& entry : *list) {
      Row row;
      row.item = std::move(entry.Item);  // the list takes the item over
      if (!row.item) row.text = std::move(entry.Text);
      rows_.push_back(std::move(row));
    }
    Reorder(SortedOrder());
  }
  endResetModel();
}

void RemoteListModel::Clear() { SetListing(nullptr); }

void RemoteListModel::SetIcons(QIcon folder, QIcon file) {
  folderIcon_ = std::move(folder);
  fileIcon_ = std::move(file);
}

// The row keeps ownership. Reorder moves only the owning pointer, so the item's address survives a
// sort, but not the next SetListing.
const TFTPFileItem* RemoteListModel::Item(int row) const {
  return row >= 0 && row < Rows() ? rows_[static_cast<size_t>(row)].item.get() : nullptr;
}

bool RemoteListModel::Pinned(int row) const {
  const TFTPFileItem* item = Item(row);
  return item && item->IsDirectory && item->RemoteName == "..";
}

bool RemoteListModel::Folder(int row) const {
  const TFTPFileItem* item = Item(row);
  return item && item->IsDirectory;
}

// Builds the key from the column's value followed by the name, which decides between equal values.
// Folders add no value under Size or Type and so compare by name alone there.
void RemoteListModel::AppendKey(int row, int column, SortKeys& keys) const {
  const Row& r = rows_[static_cast<size_t>(row)];
  if (!r.item) {
    keys.AppendName(r.text);
    return;
  }
  const TFTPFileItem& item = *r.item;
  // Numbers go in unsigned, so negatives are clamped first. A size of -1 counts as 0; a time of -1
  // becomes 0 and a time of 0 becomes 1, which keeps the two apart.
  if (column == kSize && !item.IsDirectory) {
    keys.AppendNumber(static_cast<uint64_t>(std::max<int64_t>(item.Size, 0)));
  } else if (column == kModified) {
    // Unknown times sort before every known one.
    keys.AppendNumber(static_cast<uint64_t>(std::max<int64_t>(item.Modified, -1) + 1));
  } else if (column == kType && !item.IsDirectory) {
    const size_t dot = item.DisplayName.rfind('.');
    keys.AppendNamePart(dot == std::string::npos ? std::string_view()
                                                 : std::string_view(item.DisplayName).substr(dot + 1));
  }
  keys.AppendName(item.DisplayName);
}

// order[i] is the old row that moves to place i: {2, 0, 1} puts the old row 2 first. Each row must
// occur exactly once, because a repeated one has already been moved out and a missing one is lost.
void RemoteListModel::Reorder(const std::vector<uint32_t>& order) {
  std::vector<Row> sorted(order.size());
  for (size_t i = 0; i < order.size(); ++i) sorted[i] = std::move(rows_[order[i]]);
  rows_ = std::move(sorted);
}

QVariant RemoteListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Rows()) return {};
  const Row& r = rows_[static_cast<size_t>(index.row())];
  // Comes before the item is looked at, so marks work for rows without one as well.
  if (role == Qt::ToolTipRole || role == Qt::BackgroundRole) return MarkData(index.row(), role);
  if (role == Qt::TextAlignmentRole && index.column() == kSize) {
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  }
  const TFTPFileItem* item = r.item.get();
  if (role == Qt::DecorationRole && index.column() == kName && item) {
    return item->IsDirectory ? folderIcon_ : fileIcon_;
  }
  if (role != Qt::DisplayRole) return {};
  if (!item) return index.column() == kName ? Qs(r.text) : QString();
  switch (index.column()) {
    case kName:
      return Qs(item->DisplayText);
    case kSize:
      return item->IsDirectory ? QString() : Qs(settings::FormatSize(item->Size));
    case kType:
      return item->IsDirectory ? QStringLiteral("<DIR>") : ExtensionOf(item->DisplayName);
    case kModified:
      return item->Modified < 0
                 ? QString()
                 : QDateTime::fromSecsSinceEpoch(item->Modified).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
    default:
      return {};
  }
}

QVariant RemoteListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kTitles[kColumns] = {"Name", "Size", "Type", "Date modified"};
  return section >= 0 && section < kColumns ? QString::fromLatin1(kTitles[section]) : QVariant();
}

Qt::ItemFlags RemoteListModel::flags(const QModelIndex& index) const {
  // The invalid index stands for the empty area around the rows, which takes drops too.
  if (!index.isValid()) return Qt::ItemIsDropEnabled;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
  // The parent entry can be a drop target but cannot be dragged.
  if (!Pinned(index.row())) flags |= Qt::ItemIsDragEnabled;
  return flags;
}

QStringList RemoteListModel::mimeTypes() const { return {QString::fromLatin1(kRemoteRowsMime)}; }

QMimeData* RemoteListModel::mimeData(const QModelIndexList& indexes) const {
  // The view passes one index per cell; the set reduces them to one entry per row, in list order.
  std::set<int> rows;
  for (const QModelIndex& index : indexes) rows.insert(index.row());
  QByteArray encoded;
  QDataStream out(&encoded, QIODevice::WriteOnly);
  for (int row : rows) {
    const TFTPFileItem* item = Item(row);
    if (!item || item->RemoteName == "..") continue;
    // A reader must take name, folder flag and 64-bit size in this order until the data ends, as
    // no count is written. The name stays in the server's bytes, so it can be sent back unchanged.
    out << QByteArray::fromStdString(item->RemoteName) << item->IsDirectory
        << static_cast<qint64>(item->Size);
  }
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(kRemoteRowsMime), encoded);
  return data;
}

}  // namespace wendmark::ui
