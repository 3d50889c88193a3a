// The local list's rows: the entries of one local folder.
#pragma once

#include <QIcon>
#include <QString>
#include <cstdint>
#include <vector>

#include "client/ui/file_list_model.h"

namespace wendmark::ui {

// Holds a folder's entries in the order shown and answers the base class's questions about them.
// Load() comes first, since until then there are no rows and no folder; a row number is good until
// the next Load() or sort(), which both rearrange the rows.
class LocalListModel final : public FileListModel {
  Q_OBJECT

 public:
  // kColumns is the number of columns, so new ones go before it.
  enum Column { kName, kSize, kType, kModified, kColumns };

  using FileListModel::FileListModel;

  // Reads the folder's entries; throws std::runtime_error when it cannot.
  void Load(const QString& folder);
  void SetIcons(QIcon folder, QIcon file);
  const QString& FolderShown() const { return folder_; }
  QString PathOf(int row) const;
  QString NameOf(int row) const;
  bool IsFolder(int row) const { return Folder(row); }

  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : kColumns; }
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;

 protected:
  int Rows() const override { return static_cast<int>(rows_.size()); }
  // The list has no parent entry, so its sort has just two groups.
  bool Pinned(int) const override { return false; }
  bool Folder(int row) const override;
  void AppendKey(int row, int column, SortKeys& keys) const override;
  void Reorder(const std::vector<uint32_t>& order) override;

 private:
  struct Row {
    QString name;
    int64_t size = 0;
    // Milliseconds since the start of 1970 in UTC, below zero for earlier times.
    int64_t modifiedMs = 0;
    bool folder = false;
  };
  QString folder_;
  std::vector<Row> rows_;
  QIcon folderIcon_, fileIcon_;
};

}  // namespace wendmark::ui
