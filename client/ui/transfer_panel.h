// The transfer bar: the local file or folder to upload, the download
// folder (the local pane's folder, shown and changed together with it),
// Upload, Download, Stop and Resume.
#pragma once

#include <QGroupBox>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace wendmark::ui {

class TransferPanel final : public QGroupBox {
  Q_OBJECT

 public:
  explicit TransferPanel(QWidget* parent);

  void Retranslate();
  // Upload and Download when idle with something to send; Stop while data
  // moves or a connect waits.
  void UpdateButtons(bool idle, bool canUpload, bool canDownload, bool canStop);

  QString LocalPath() const;  // trimmed
  void SetLocalPath(const QString& path);
  QString DownloadDir() const;  // trimmed
  void SetDownloadDir(const QString& folder);
  bool Resume() const;

 signals:
  void selectFileClicked();
  void selectDownloadDirClicked();
  void uploadClicked();
  void downloadClicked();
  void stopClicked();
  void localPathEdited();
  // A folder typed into "Download to" and confirmed with Enter or by
  // leaving the field.
  void downloadDirEntered(const QString& folder);

 private:
  QLabel* lblLocalFile = nullptr;
  QLineEdit* edtLocalPath = nullptr;
  QPushButton* btnSelectFile = nullptr;
  QLabel* lblDownloadDir = nullptr;
  QLineEdit* edtDownloadDir = nullptr;
  QPushButton* btnSelectDownloadDir = nullptr;
  QPushButton* btnUpload = nullptr;
  QPushButton* btnDownload = nullptr;
  QPushButton* btnStop = nullptr;
  QCheckBox* chkResume = nullptr;
};

}  // namespace wendmark::ui
