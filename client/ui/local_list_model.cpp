/*
 * Reads one local folder into rows and serves them to the view. Load() fills the rows as QDir
 * lists them and sorts them with the base class's SortedOrder() inside the same model reset; later
 * clicks on a header go through sort(), which uses the same AppendKey() and Reorder(). data()
 * formats a row on demand, and mimeData() turns dragged rows into file URLs through PathOf().
 */
#include "client/ui/local_list_model.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <set>
#include <stdexcept>

#include "client/ui/sort_keys.h"
#include "client/ui/texts.h"
#include "settings/settings.h"

namespace wendmark::ui {

void LocalListModel::Load(const QString& folder) {
  QDir dir(folder);
  // Checked before the reset begins, so a folder that does not exist leaves the rows, marks and
  // folder shown as they were.
  if (!dir.exists()) throw std::runtime_error("cannot read " + Std(folder));
  const QFileInfoList entries =
      dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  beginResetModel();
  ClearMarks();
  folder_ = folder;
  rows_.clear();
  rows_.reserve(static_cast<size_t>(entries.size()));
  for (const QFileInfo& info : entries) {
    rows_.push_back({info.fileName(), info.isDir() ? 0 : info.size(), info.lastModified().toMSecsSinceEpoch(),
                     info.isDir()});
  }
  // Keeps the column and direction last chosen. No layout signals are needed, as the reset already
  // invalidates the old indexes.
  Reorder(SortedOrder());
  endResetModel();
}

void LocalListModel::SetIcons(QIcon folder, QIcon file) {
  folderIcon_ = std::move(folder);
  fileIcon_ = std::move(file);
}

QString LocalListModel::PathOf(int row) const {
  if (row < 0 || row >= Rows()) return {};
  // A root such as C:/ already ends in a slash and must not get a second one.
  return folder_.endsWith(QLatin1Char('/')) ? folder_ + NameOf(row)
                                            : folder_ + QLatin1Char('/') + NameOf(row);
}

QString LocalListModel::NameOf(int row) const {
  return row >= 0 && row < Rows() ? rows_[static_cast<size_t>(row)].name : QString();
}

bool LocalListModel::Folder(int row) const { return rows_[static_cast<size_t>(row)].folder; }

void LocalListModel::AppendKey(int row, int column, SortKeys& keys) const {
  const Row& r = rows_[static_cast<size_t>(row)];
  const std::string name = Std(r.name);
  // Folders have no size or type to sort on and fall through to the name alone.
  if (column == kSize && !r.folder) {
    keys.AppendNumber(static_cast<uint64_t>(r.size));
  } else if (column == kType && !r.folder) {
    const size_t dot = name.rfind('.');
    // archive.tar.gz gives gz; a name without a dot gives an empty part.
    keys.AppendNamePart(dot == std::string::npos ? std::string_view()
                                                 : std::string_view(name).substr(dot + 1));
  } else if (column == kModified) {
    // Flipping the sign bit makes signed order come out right as unsigned: -1 becomes
    // 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000, so times before 1970 stay below later
    // ones.
    keys.AppendNumber(static_cast<uint64_t>(r.modifiedMs) ^ (uint64_t{1} << 63));
  }
  // Ends every key, so rows equal in the column are ordered by name.
  keys.AppendName(name);
}

void LocalListModel::Reorder(const std::vector<uint32_t>& order) {
  std::vector<Row> sorted(order.size());
  // Rows are moved out, so each old row may appear in order just once.
  for (size_t i = 0; i < order.size(); ++i) sorted[i] = std::move(rows_[order[i]]);
  rows_ = std::move(sorted);
}

QVariant LocalListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= Rows()) return {};
  const Row& r = rows_[static_cast<size_t>(index.row())];
  if (role == Qt::ToolTipRole || role == Qt::BackgroundRole) return MarkData(index.row(), role);
  if (role == Qt::TextAlignmentRole && index.column() == kSize) {
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  }
  if (role == Qt::DecorationRole && index.column() == kName) return r.folder ? folderIcon_ : fileIcon_;
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case kName:
      return r.name;
    case kSize:
      return r.folder ? QString() : Qs(settings::FormatSize(r.size));
    case kType: {
      if (r.folder) return QStringLiteral("Folder");
      const qsizetype dot = r.name.lastIndexOf(QLatin1Char('.'));
      return dot < 0 ? QString() : r.name.mid(dot + 1).toUpper();
    }
    case kModified:
      return QDateTime::fromMSecsSinceEpoch(r.modifiedMs).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
    default:
      return {};
  }
}

QVariant LocalListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const kTitles[kColumns] = {"Name", "Size", "Type", "Date modified"};
  return section >= 0 && section < kColumns ? QString::fromLatin1(kTitles[section]) : QVariant();
}

Qt::ItemFlags LocalListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::ItemIsDropEnabled;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}

QStringList LocalListModel::mimeTypes() const { return {QStringLiteral("text/uri-list")}; }

// Rows drag out as file URLs, which file managers take too.
QMimeData* LocalListModel::mimeData(const QModelIndexList& indexes) const {
  // A selected row comes with an index per column; the set leaves one URL for each row, top to
  // bottom.
  std::set<int> rows;
  for (const QModelIndex& index : indexes) rows.insert(index.row());
  QList<QUrl> urls;
  for (int row : rows) urls << QUrl::fromLocalFile(PathOf(row));
  auto* data = new QMimeData;
  data->setUrls(urls);
  return data;
}

}  // namespace wendmark::ui
