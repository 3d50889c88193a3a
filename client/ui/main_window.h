// The main window: the composition of its parts (the connection bar, the
// transfer bar, the local and the remote pane, the log, the status line and
// the Settings tab) around the transfer controller, which owns the worker.
// Its handlers keep the names the window has always had and hand the work
// to the parts; it never waits for the network.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/ui/local_pane.h"
#include "client/ui/remote_pane.h"
#include "engine/worker.h"
#include "services/update.h"

class QPlainTextEdit;
class QTabWidget;

namespace wendmark::ui {

class ConnectionBar;
class SettingsTab;
class StatusBar;
class TOverwriteDialog;
class TransferController;
class TransferPanel;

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
  // Every part's texts in the current language; the caption with `version`.
  void ApplyLanguage();

  // Seen by tests: every command as it is posted to the worker, and whether
  // it then goes to the worker at all.
  std::function<void(const TFTPCommand&)> onPost;
  bool sendToWorker = true;
  // Seen by tests: the running executable, whose folder holds the updater
  // and which the updater replaces.
  std::filesystem::path programFile;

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
  // The remote pane's context menu and F2.
  void RenameRemote();
  void SetRemotePermissions();
  void CopyRemotePath();
  void lvLocalClick();
  void lvLocalDblClick();
  void lvRemoteDblClick();
  void cboProtocolChange();
  void cboLanguageChange();
  void SelectLanguage(int index);

  // The Settings tab's handlers.
  void btnCheckUpdateClick();
  void ShowUpdateCheckResult(services::TUpdateInfo info, int32_t runningBuild);
  void InstallUpdate(services::TUpdateInfo info);
  void UpdateFeedbackState();
  void btnFbSendClick();
  void FbEnter(QWidget* control);
  void FbExit(QWidget* control);
  void FbInputChange();
  bool IsValidEmail(const QString& text) const;
  int CountWords(const QString& text) const;

  // The worker's events.
  void WorkerStatus(const QString& text);
  void WorkerCommandEnded(const TCommandOutcome& outcome);
  void WorkerProgress(int64_t done, int64_t total);
  void WorkerFileList(TFTPListing* list);
  void WorkerDirectory(const std::string& dir);
  void WorkerConnected(bool connected);
  void WorkerTransferBegin();
  void WorkerTransferEnd();
  void WorkerTransferItem(const TTransferItem& item);
  void WorkerOverwriteQuestion(const TOverwriteQuestion& question, TOverwriteReply reply);
  void WorkerTrustQuestion(const TTrustQuestion& question, TTrustReply reply);
  void WorkerPassphraseQuestion(const TPassphraseQuestion& question, TPassphraseReply reply);
  void RememberPassphrase(const TPassphraseToRemember& kept);

  // The local pane.
  void SetLocalDir(const QString& path);
  void RefreshLocalList();
  QString LocalDir() const;
  const std::string& RemoteDir() const { return FRemoteDir; }
  // Local paths to upload into a remote folder, as dropped onto the remote
  // pane; remote rows to download into a local folder, as dropped onto the
  // local pane.
  void UploadPaths(const QStringList& paths, const std::string& remoteFolder);
  void DownloadRows(const std::vector<DraggedRemoteRow>& rows, const QString& localFolder);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void ConnectParts();
  void FormShow();
  void FormClose();
  void LoadSettings();
  // Posts the connect the fields make; false when a field is refused.
  bool Connect();
  void Post(std::unique_ptr<TFTPCommand> cmd);
  void PostSimple(TFTPCmdType kind, std::string remotePath = {});
  void ClearRemoteList();
  void LoadRemoteIcons();
  void CloseQuestion();
  bool HasLocalSelection() const;
  void PostUpload(const QStringList& selection, const std::string& remoteFolder);
  // The remote folder a drop onto `row` goes into.
  std::string DropFolder(const std::optional<RemoteRowCopy>& row) const;

  std::unique_ptr<TransferController> FTransfers;
  bool FShown = false;
  bool FConnected = false;
  // A connect was posted and has not ended: Stop and Disconnect end it.
  bool FConnecting = false;
  std::string FRemoteDir;  // the server's bytes: commands carry it
  int FLastProtocolIdx = 0;
  bool FSwitchingProtocol = false;
  bool FApplyingLanguage = false;
  bool FBusyTransfer = false;
  // A folder is being deleted with what it holds: Stop may end it.
  bool FBusyTree = false;
  // The listing the window asks for after a connect: its end says
  // "Connected" rather than "Ready".
  bool FListAfterConnect = false;
  // Connects posted and ended: a session ended before the site's connect
  // (Use while connected) must not drop the site's start folder.
  int FConnectsPosted = 0;
  int FConnectsEnded = 0;
  // The folder a site used opens once the first listing of its connect
  // came, and while that change runs: the login folder to go back to when
  // the start folder cannot be listed, and whether it was.
  std::string FStartFolder;
  int FStartFolderConnect = 0;
  bool FStartFolderCheck = false;
  bool FStartFolderListed = false;
  std::string FLoginFolder;
  std::string FStartFolderAsked;
  // The sizes of all files of each transfer posted and not yet ended, in
  // order (-1: not known), for the figures of the running one.
  std::deque<int64_t> FPlanned;
  QPointer<QDialog> FQuestion;  // the question the worker waits on

  QTabWidget* PageControl = nullptr;
  QWidget* TabMain = nullptr;
  ConnectionBar* FConnection = nullptr;
  TransferPanel* FTransfer = nullptr;
  LocalPane* FLocal = nullptr;
  RemotePane* FRemote = nullptr;
  QPlainTextEdit* MemoLog = nullptr;
  StatusBar* FStatus = nullptr;
  SettingsTab* FSettings = nullptr;
  QIcon FFolderIcon, FFileIcon;
};

}  // namespace wendmark::ui
