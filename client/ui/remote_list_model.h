// The remote list's rows: the listing items the worker handed over, taken
// as they are (no copy of a name into a widget), shown by column on demand.
#pragma once

#include <QIcon>
#include <memory>
#include <string>
#include <vector>

#include "client/ui/file_list_model.h"
#include "engine/worker.h"

namespace wendmark::ui {

// What a drag out of the remote list carries: each row's name as the server
// sent it, whether it is a folder, and its size.
inline constexpr char kRemoteRowsMime[] = "application/x-wendmark-remote-rows";

class RemoteListModel final : public FileListModel {
  Q_OBJECT

 public:
  enum Column { kName, kSize, kType, kModified, kColumns };

  using FileListModel::FileListModel;

  // Takes the listing's items over, in the current order; none empties it.
  void SetListing(TFTPListing* list);
  void Clear();
  void SetIcons(QIcon folder, QIcon file);
  // The row's item; none for a row without one.
  const TFTPFileItem* Item(int row) const;

  int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : kColumns; }
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;

 protected:
  int Rows() const override { return static_cast<int>(rows_.size()); }
  bool Pinned(int row) const override;
  bool Folder(int row) const override;
  void AppendKey(int row, int column, SortKeys& keys) const override;
  void Reorder(const std::vector<uint32_t>& order) override;

 private:
  struct Row {
    std::unique_ptr<TFTPFileItem> item;
    std::string text;  // only for a row without an item
  };
  std::vector<Row> rows_;
  QIcon folderIcon_, fileIcon_;
};

// The Type column's text of a file: its extension in capitals.
QString ExtensionOf(const std::string& displayName);

}  // namespace wendmark::ui
