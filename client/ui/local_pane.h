// The local pane: one local folder's entries, Up, and the drops of remote
// rows (downloads into the folder under the pointer).
#pragma once

#include <QGroupBox>
#include <QIcon>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace wendmark::ui {

class FileListView;
class LocalListModel;

// A remote row as a drag carries it.
struct DraggedRemoteRow {
  std::string name;  // as the server sent it
  bool folder = false;
  int64_t size = -1;
};

class LocalPane final : public QGroupBox {
  Q_OBJECT

 public:
  explicit LocalPane(QWidget* parent);

  void Retranslate();
  void UpdateButtons();
  void SetIcons(const QIcon& folder, const QIcon& file);

  // Reads and shows the folder; throws std::exception when it cannot, the
  // pane staying as it was.
  void Open(const QString& folder);
  // Only the label, for a path that is no folder.
  void ShowPathOnly(const QString& path);
  // Reads the folder shown again; throws as Open does.
  void Refresh();
  // The folder shown; empty before one is.
  QString Dir() const;
  QString SelectedPath() const;
  // The selected rows: folders, and files that exist.
  void CollectSelection(QStringList& files, QStringList& folders) const;
  // The part of a folder up to its last "/", trailing ones dropped; the root
  // is its own parent.
  static QString ParentOf(const QString& folder);

  LocalListModel& Model() { return *model_; }
  FileListView* View() { return lvLocal; }

  // Whether drops are taken now; and remote rows dropped, with the local
  // folder they go into.
  std::function<bool()> canDrop;
  std::function<void(std::vector<DraggedRemoteRow> rows, const QString& folder)> remoteRowsDropped;

 signals:
  void rowClicked();
  void rowActivated();
  void upClicked();
  void selectionChanged();

 private:
  QLabel* lblLocalDir = nullptr;
  FileListView* lvLocal = nullptr;
  QPushButton* btnLocalUp = nullptr;
  LocalListModel* model_ = nullptr;
};

}  // namespace wendmark::ui
