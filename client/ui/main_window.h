// The main window: the connection fields, the local and the remote pane, the
// transfer buttons, the log and the status line. It turns the user's actions
// into commands for the worker and shows what the worker reports; it never
// waits for the network.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/worker.h"
#include "services/update.h"
#include "settings/settings.h"

class QCheckBox;
class QComboBox;
class QFileIconProvider;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace wendmark::ui {

class UiDispatchReceiver;

class TForm2 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm2(QWidget* parent = nullptr);
  ~TForm2() override;

  // Routines other parts of the window use.
  void AddLog(const QString& text);
  QString DownloadTargetFolder();
  void UpdateButtons();
  // The running program's four-field version, "1.0" when it has none.
  QString AppVersionText() const;

  // Seen by tests: every command as it is posted to the worker, and whether
  // it then goes to the worker at all.
  std::function<void(const TFTPCommand&)> onPost;
  bool sendToWorker = true;

  // The window's handlers, named after the control and its event.
  void btnConnectClick();
  void btnDisconnectClick();
  void btnSitesClick();
  void btnCompareClick();
  void btnSelectFileClick();
  void btnSelectDownloadDirClick();
  void btnUploadClick();
  void btnDownloadClick();
  void btnStopClick();
  void btnLocalUpClick();
  void btnNewDirClick();
  void btnDeleteRemoteClick();
  void lvLocalClick();
  void lvLocalDblClick();
  void lvRemoteDblClick();
  void cboProtocolChange();
  void cboLanguageChange();
  void SelectLanguage(int index);

  // The Settings tab: the update check with the download and hand-over, and
  // the feedback form.
  void btnCheckUpdateClick();
  void ShowUpdateCheckResult(services::TUpdateInfo info, int32_t runningBuild);
  void InstallUpdate(services::TUpdateInfo info);
  void UpdateFeedbackState();
  void btnFbSendClick();
  void TimerFbTimer();
  void FbEnter(QWidget* control);
  void FbExit(QWidget* control);
  void FbInputChange();
  bool IsValidEmail(const QString& text) const;
  int CountWords(const QString& text) const;
  bool SendFeedback();
  // Seen by tests: the running executable, whose folder holds the updater
  // and which the updater replaces.
  std::filesystem::path programFile;

  // The worker's events.
  void WorkerStatus(const QString& text);
  void WorkerCommandEnded(const TCommandOutcome& outcome);
  void WorkerProgress(int64_t done, int64_t total);
  void WorkerFileList(TFTPListing* list);
  void WorkerDirectory(const std::string& dir);
  void WorkerConnected(bool connected);
  void WorkerTransferBegin();
  void WorkerTransferEnd();

  // The local pane.
  void SetLocalDir(const QString& path);
  void RefreshLocalList();
  QString LocalDir() const { return FLocalDir; }
  const std::string& RemoteDir() const { return FRemoteDir; }
  // Dropped onto the remote pane: upload these local paths. Dropped onto the
  // local pane: download these remote rows into the local folder.
  void UploadPaths(const QStringList& paths);
  void DownloadRows(const std::vector<const TFTPFileItem*>& rows);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  settings::ConnectionFields ConnectionFieldsShown() const;

 private:
  void BuildControls();
  void FormShow();
  void FormClose();
  void Post(std::unique_ptr<TFTPCommand> cmd);
  void ShowStatus(const QString& text);
  void ClearRemoteList();
  void LoadRemoteIcons();
  void FillLocalPane();
  bool HasLocalSelection() const;
  bool HasRemoteSelection() const;
  void CollectLocalSelection(QStringList& files, QStringList& folders) const;
  QString SelectedLocalPath() const;
  QString ParentOf(const QString& folder) const;
  int32_t SpeedLimit() const;
  void PostUpload(const QStringList& selection);
  void RemoteKey(int key);
  void LocalKey(int key);

  std::unique_ptr<UiDispatchReceiver> FReceiver;
  std::unique_ptr<TFTPWorker> FWorker;
  bool FShown = false;
  bool FConnected = false;
  std::string FRemoteDir;  // the server's bytes: commands carry it
  QString FLocalDir;
  int FLastProtocolIdx = 0;
  bool FSwitchingProtocol = false;
  bool FApplyingLanguage = false;
  bool FBusyTransfer = false;
  bool FProtocolHandlerAttached = false;
  // The stored password could not be read at the start: unless one is
  // typed, the stored one is kept at the close.
  bool FStoredPasswordUnread = false;
  std::string FStoredPassword;  // its protected text, kept as it was

  QTabWidget* PageControl = nullptr;
  QWidget* TabMain = nullptr;
  QWidget* TabSettings = nullptr;
  QGroupBox* pnlConn = nullptr;
  QLabel* lblServer = nullptr;
  QLineEdit* edtServer = nullptr;
  QLabel* lblPort = nullptr;
  QLineEdit* edtPort = nullptr;
  QLabel* lblProtocol = nullptr;
  QComboBox* cboProtocol = nullptr;
  QLabel* lblTLS = nullptr;
  QComboBox* cboTLS = nullptr;
  QLabel* lblUsername = nullptr;
  QLineEdit* edtUsername = nullptr;
  QLabel* lblPassword = nullptr;
  QLineEdit* edtPassword = nullptr;
  QPushButton* btnConnect = nullptr;
  QPushButton* btnDisconnect = nullptr;
  QPushButton* btnSites = nullptr;
  QGroupBox* pnlTransfer = nullptr;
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
  QGroupBox* pnlLocal = nullptr;
  QLabel* lblLocalDir = nullptr;
  QTreeWidget* lvLocal = nullptr;
  QPushButton* btnLocalUp = nullptr;
  QGroupBox* pnlFiles = nullptr;
  QLabel* lblRemoteDir = nullptr;
  QTreeWidget* lvRemote = nullptr;
  QPushButton* btnCompare = nullptr;
  QPushButton* btnNewDir = nullptr;
  QPushButton* btnDeleteRemote = nullptr;
  QGroupBox* pnlLog = nullptr;
  QPlainTextEdit* MemoLog = nullptr;
  QWidget* pnlStatus = nullptr;
  QLabel* lblStatus = nullptr;
  QLabel* lblSpeed = nullptr;
  QLineEdit* edtSpeed = nullptr;
  QLabel* lblSpeedUnit = nullptr;
  QProgressBar* pbTransfer = nullptr;
  QLabel* lblLanguage = nullptr;
  QLabel* lblSettingsHint = nullptr;
  QLabel* lblFbEmail = nullptr;
  QLineEdit* EditFbEmail = nullptr;
  QLabel* lblFbMsg = nullptr;
  QPlainTextEdit* MemoFb = nullptr;
  QPushButton* btnFbSend = nullptr;
  QLabel* lblFbStatus = nullptr;
  QTimer* TimerFb = nullptr;
  QLabel* lblUpdate = nullptr;
  QPushButton* btnCheckUpdate = nullptr;
  QLabel* lblUpdateInfo = nullptr;
  bool FbBusy = false;
  // The feedback status shows one of the input hints, not a sending result.
  bool FbHintShown = false;
  QString FbLastError;
  QString FbLastSnapshot;
  QComboBox* cboLanguage = nullptr;

  std::unique_ptr<QFileIconProvider> FIcons;
  bool FRemoteIcons = false;
};

}  // namespace wendmark::ui
