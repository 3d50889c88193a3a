/*
 * Joins the window's parts to each other and to the transfer worker. A part's signal runs a
 * handler here, the handler builds a TFTPCommand, and Post passes it to the controller; results
 * come back through the callbacks set in FormShow. FConnected, FConnecting, FBusyTransfer and
 * FBusyTree hold the state between the two directions, and UpdateButtons turns them into enabled
 * or disabled controls. The constructor builds and connects the parts, while the worker, the
 * language and the stored settings wait for the first show.
 */
#include "client/ui/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShortcut>
#include <QTabWidget>
#include <QTime>
#include <QVBoxLayout>

#include "client/ui/connection_bar.h"
#include "client/ui/file_list_view.h"
#include "client/ui/language.h"
#include "client/ui/pane_compare.h"
#include "client/ui/settings_tab.h"
#include "client/ui/status_bar.h"
#include "client/ui/texts.h"
#include "client/ui/theme.h"
#include "client/ui/transfer_commands.h"
#include "client/ui/transfer_controller.h"
#include "client/ui/transfer_panel.h"
#include "client/ui/version.h"
#include "client/ui/widgets.h"
#include "engine/remote/remote_names.h"
#include "engine/remote/remote_path.h"
#include "lang/catalogue.h"
#include "platform/paths.h"
#include "settings/data_locations.h"
#include "settings/settings.h"

namespace wendmark::ui {

namespace msg = lang::msg;

// ---------------------------------------------------------------- building

TForm2::TForm2(QWidget* parent)
    : QWidget(parent),
      programFile(platform::ProgramPath()),
      FTransfers(std::make_unique<TransferController>(nullptr)) {
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("Tollvane FTP/SFTP client"));
  QFont font = QFontDatabase::families().contains(QStringLiteral("Segoe UI"))
                   ? QFont(QStringLiteral("Segoe UI"))
                   : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSize(9);
  setFont(font);
  // Arabic and every other language keep this layout; text inside a control
  // still runs in its own direction.
  setLayoutDirection(Qt::LeftToRight);
  // The parts must exist before ConnectParts, which uses their pointers. The controller already
  // exists by then, made in the initialiser list, because ConnectParts takes its dispatcher.
  BuildControls();
  ConnectParts();
  resize(849, 881);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centres on the area left free by panels and docks. The halves are whole numbers, 424 and
    // 440, so the window sits within a pixel of the true centre.
    move(screen->availableGeometry().center() - QPoint(849 / 2, 881 / 2));
  }
}

// The controller closes its gate before it stops the worker, so nothing the
// worker still reports reaches the parts, which go after it.
TForm2::~TForm2() { FTransfers.reset(); }

void TForm2::BuildControls() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(4, 4, 4, 4);
  PageControl = new QTabWidget(this);
  PageControl->setObjectName(QStringLiteral("PageControl"));
  outer->addWidget(PageControl);
  // Both pages are made without a parent; addTab below gives them to the tab widget, which then
  // owns them.
  TabMain = new QWidget;
  TabMain->setObjectName(QStringLiteral("TabMain"));
  FSettings = new SettingsTab(nullptr);
  PageControl->addTab(TabMain, QStringLiteral("Main"));
  PageControl->addTab(FSettings, QStringLiteral("Settings"));

  auto* main = new QVBoxLayout(TabMain);
  FConnection = new ConnectionBar(TabMain);
  FTransfer = new TransferPanel(TabMain);
  FLocal = new LocalPane(TabMain);
  FRemote = new RemotePane(TabMain);
  main->addWidget(FConnection);
  main->addWidget(FTransfer);
  auto* panes = new QHBoxLayout;
  panes->addWidget(FLocal, 1);
  panes->addWidget(FRemote, 1);
  // The panes and the log share the spare height 3 to 2. The bars above and the status line below
  // have no stretch and keep their own height.
  main->addLayout(panes, 3);

  QGroupBox* pnlLog = NewGroup("pnlLog", QStringLiteral("Log"), TabMain);
  MemoLog = new QPlainTextEdit(pnlLog);
  MemoLog->setObjectName(QStringLiteral("MemoLog"));
  MemoLog->setReadOnly(true);
  MemoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The log keeps its last 2000 lines: older ones drop off the top.
  MemoLog->setMaximumBlockCount(2000);
  (new QVBoxLayout(pnlLog))->addWidget(MemoLog);
  main->addWidget(pnlLog, 2);
  FStatus = new StatusBar(TabMain);
  main->addWidget(FStatus);
}

// Runs once, before any settings are loaded. Signals that loading could set off, such as
// protocolChanged and selectionChanged, are not connected here but in FormShow, after the fields
// are filled.
void TForm2::ConnectParts() {
  connect(FConnection, &ConnectionBar::connectClicked, this, [this] { btnConnectClick(); });
  connect(FConnection, &ConnectionBar::disconnectClicked, this, [this] { btnDisconnectClick(); });
  connect(FConnection, &ConnectionBar::sitesClicked, this, [this] { btnSitesClick(); });
  connect(FTransfer, &TransferPanel::selectFileClicked, this, [this] { btnSelectFileClick(); });
  connect(FTransfer, &TransferPanel::selectDownloadDirClicked, this, [this] { btnSelectDownloadDirClick(); });
  connect(FTransfer, &TransferPanel::uploadClicked, this, [this] { btnUploadClick(); });
  connect(FTransfer, &TransferPanel::downloadClicked, this, [this] { btnDownloadClick(); });
  connect(FTransfer, &TransferPanel::stopClicked, this, [this] { btnStopClick(); });
  connect(FTransfer, &TransferPanel::downloadDirEntered, this, [this](const QString& folder) {
    // Text that names no existing folder is ignored, so the pane stays where it is while the field
    // keeps what was typed.
    if (IsExistingFolder(folder)) SetLocalDir(folder);
  });
  connect(FLocal, &LocalPane::rowClicked, this, [this] { lvLocalClick(); });
  connect(FLocal, &LocalPane::rowActivated, this, [this] { lvLocalDblClick(); });
  connect(FLocal, &LocalPane::upClicked, this, [this] { btnLocalUpClick(); });
  connect(FRemote, &RemotePane::compareClicked, this, [this] { btnCompareClick(); });
  connect(FRemote, &RemotePane::newDirClicked, this, [this] { btnNewDirClick(); });
  connect(FRemote, &RemotePane::deleteClicked, this, [this] {
    // The pane can ask for a delete by more ways than a button, so the state is tested again here
    // and not left to the button being disabled.
    if (FConnected && !FBusyTransfer) btnDeleteRemoteClick();
  });
  connect(FRemote, &RemotePane::rowActivated, this, [this] { lvRemoteDblClick(); });
  connect(FRemote, &RemotePane::downloadRequested, this, [this] { btnDownloadClick(); });
  connect(FRemote, &RemotePane::renameRequested, this, [this] { RenameRemote(); });
  connect(FRemote, &RemotePane::permissionsRequested, this, [this] { SetRemotePermissions(); });
  connect(FRemote, &RemotePane::copyPathRequested, this, [this] { CopyRemotePath(); });
  connect(FRemote, &RemotePane::refreshRequested, this, [this] {
    if (FConnected && !FBusyTransfer) PostSimple(ftpList);
  });
  connect(FRemote, &RemotePane::upRequested, this, [this] {
    if (FConnected && !FBusyTransfer) PostSimple(ftpChangeDir, "..");
  });
  connect(FSettings, &SettingsTab::languagePicked, this, [this] { cboLanguageChange(); });
  connect(FSettings, &SettingsTab::closeRequested, this, [this] { close(); });

  // Drops: local files onto the remote pane, remote rows onto the local one.
  auto idle = [this] { return FConnected && !FBusyTransfer; };
  // The lambda reads the flags when it is called, not when it is copied, so both panes see the
  // state at the moment of the drag.
  FRemote->canDrop = idle;
  FLocal->canDrop = idle;
  FRemote->filesDropped = [this](const QStringList& paths, const std::optional<RemoteRowCopy>& onto) {
    UploadPaths(paths, DropFolder(onto));
  };
  FLocal->remoteRowsDropped = [this](std::vector<DraggedRemoteRow> rows, const QString& folder) {
    DownloadRows(rows, folder);
  };
  FSettings->dispatcher = FTransfers->Dispatcher();
  // Given as a function and not as a value, so a programFile set after construction is still the
  // one used.
  FSettings->programFile = [this] { return programFile; };
  FSettings->versionText = [this] { return Std(AppVersionText()); };

  // F5 reads the local folder again in any state; the remote list is asked for only when connected
  // with no transfer running.
  auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(refresh, &QShortcut::activated, this, [this] {
    RefreshLocalList();
    if (FConnected && !FBusyTransfer) PostSimple(ftpList);
  });
}

// ---------------------------------------------------------------- show, close

void TForm2::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window shown again after being hidden gets another show event. The flag keeps the setup to
  // one run, and it is set first so that a show event during the setup cannot start it over.
  if (!FShown) {
    FShown = true;
    FormShow();
  }
}

void TForm2::FormShow() {
  FRemoteDir.clear();
  // The callbacks have to be complete before Start, which takes them over. They capture this, so
  // the controller must stop before the window's parts are gone.
  if (!FTransfers->Started()) {
    TFTPWorkerEvents events;
    events.OnLog = [this](const std::string& text) { AddLog(Qs(text)); };
    events.OnStatus = [this](const std::string& text) { WorkerStatus(Qs(text)); };
    events.OnProgress = [this](int64_t done, int64_t total) { WorkerProgress(done, total); };
    events.OnFileList = [this](TFTPListing* list) { WorkerFileList(list); };
    events.OnDirectory = [this](const std::string& dir) { WorkerDirectory(dir); };
    events.OnConnected = [this](bool connected) { WorkerConnected(connected); };
    events.OnTransferBegin = [this] { WorkerTransferBegin(); };
    events.OnTransferEnd = [this] { WorkerTransferEnd(); };
    events.OnCommandEnded = [this](const TCommandOutcome& outcome) { WorkerCommandEnded(outcome); };
    events.OnTransferItem = [this](const TTransferItem& item) { WorkerTransferItem(item); };
    events.OnOverwriteQuestion = [this](const TOverwriteQuestion& question, TOverwriteReply reply) {
      WorkerOverwriteQuestion(question, std::move(reply));
    };
    events.OnTrustQuestion = [this](const TTrustQuestion& question, TTrustReply reply) {
      WorkerTrustQuestion(question, std::move(reply));
    };
    events.OnPassphraseQuestion = [this](const TPassphraseQuestion& question, TPassphraseReply reply) {
      WorkerPassphraseQuestion(question, std::move(reply));
    };
    events.OnPassphraseToRemember = [this](const TPassphraseToRemember& kept) { RememberPassphrase(kept); };
    FTransfers->Start(std::move(events));
  }

  // Filling the language list can change its choice. With the flag set, cboLanguageChange returns
  // at once and the filling is not taken, and saved, as a choice by the user.
  FApplyingLanguage = true;
  lang::SetCurrentLanguage(LoadLanguage());
  FSettings->FillLanguages(lang::CurrentLanguage());
  FApplyingLanguage = false;
  ApplyLanguage();
  FStatus->ShowMessage(msg::StatusReady);

  UpdateButtons();
  TTheme::Apply(this);
  TTheme::ApplyTitleBar(this);
  LoadSettings();
  FConnection->LoadHostAliases();

  // Taken after LoadSettings, so it is the stored protocol. cboProtocolChange later needs it as
  // the protocol that was left.
  FLastProtocolIdx = FConnection->ProtocolIndex();
  FSwitchingProtocol = false;
  // Connected only now: had it been connected before LoadSettings, restoring a stored protocol
  // could have run the handler, which clears the log and swaps the port.
  connect(FConnection, &ConnectionBar::protocolChanged, this, [this] { cboProtocolChange(); });
  const QString fallback = Qs(settings::DefaultDownloadFolder().string());
  // Must follow LoadSettings, which overwrites the field, even with an empty text when no folder
  // was stored.
  if (FTransfer->DownloadDir().isEmpty()) FTransfer->SetDownloadDir(fallback);
  FBusyTransfer = false;
  connect(FRemote, &RemotePane::selectionChanged, this, [this] { UpdateButtons(); });
  connect(FLocal, &LocalPane::selectionChanged, this, [this] { UpdateButtons(); });
  connect(FTransfer, &TransferPanel::localPathEdited, this, [this] { UpdateButtons(); });
  LoadRemoteIcons();
  // The pane opens where downloads went last time, if that folder is there.
  SetLocalDir(IsExistingFolder(FTransfer->DownloadDir()) ? FTransfer->DownloadDir() : fallback);
  UpdateFeedbackState();
}

void TForm2::LoadSettings() {
  std::string problem;
  const settings::ConnectionFields fields = FConnection->LoadStored(problem);
  // A problem is logged and does not stop the start; the fields returned are used either way.
  if (!problem.empty()) AddLog(Qs(problem));
  FTransfer->SetDownloadDir(Qs(fields.downloadDir));
}

void TForm2::closeEvent(QCloseEvent* event) {
  FormClose();
  QWidget::closeEvent(event);
}

void TForm2::FormClose() {
  // The worker is stopped before the settings are saved, and also when the window was never shown.
  FTransfers->Stop();
  if (!FShown) return;  // nothing was loaded, so nothing is saved over the file
  try {
    FConnection->SaveStored(Std(FTransfer->DownloadDir()));
  } catch (const std::exception& e) {
    // A failed save is reported, but the window still closes, since closeEvent goes on to the base
    // class.
    QMessageBox::warning(this, windowTitle(), Qs(e.what()));
  }
}

QString TForm2::AppVersionText() const {
  const std::string text = RunningVersionText();
  return text.empty() ? QStringLiteral("1.0") : Qs(text);
}

// Texts only: the speed limit typed in and the status shown stay (a status
// of the window's own is shown again in the new language).
void TForm2::ApplyLanguage() {
  setWindowTitle(Message(msg::AppTitle) + QStringLiteral(" v") + Qs(RunningVersionText()));
  PageControl->setTabText(0, Message(msg::TabMain));
  PageControl->setTabText(1, Message(msg::TabSettings));
  FConnection->Retranslate();
  FTransfer->Retranslate();
  FLocal->Retranslate();
  FRemote->Retranslate();
  FStatus->Retranslate();
  FSettings->Retranslate();
}

void TForm2::cboLanguageChange() {
  if (FApplyingLanguage) return;
  SelectLanguage(FSettings->LanguageIndex());
}

// Takes an index from 0 to kLanguageCount - 1. The current language is skipped, so choosing it
// again writes nothing.
void TForm2::SelectLanguage(int index) {
  if (FApplyingLanguage || index < 0 || index >= lang::kLanguageCount || index == lang::CurrentLanguage())
    return;
  // Covers FSettings->SelectLanguage below, which may report its own change back to this method.
  // It is cleared after the catch, so a failed save does not block later choices.
  FApplyingLanguage = true;
  try {
    lang::SetCurrentLanguage(index);
    SaveLanguage(index);
    ApplyLanguage();
    FSettings->SelectLanguage(index);
  } catch (const std::exception& e) {
    AddLog(Qs(e.what()));
  }
  FApplyingLanguage = false;
}

// ---------------------------------------------------------------- log, commands

void TForm2::AddLog(const QString& text) {
  // A line that comes before BuildControls has made the memo is dropped.
  if (!MemoLog) return;
  // The local time goes in front, as in "14:05:09: text".
  MemoLog->appendPlainText(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) + QStringLiteral(": ") +
                           text);
}

// The one way commands leave this code. onPost has to come first, because the move leaves cmd
// empty. With sendToWorker false the command is destroyed on return.
void TForm2::Post(std::unique_ptr<TFTPCommand> cmd) {
  if (onPost) onPost(*cmd);
  if (sendToWorker) FTransfers->Post(std::move(cmd));
}

void TForm2::PostSimple(TFTPCmdType kind, std::string remotePath) {
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = kind;
  cmd->RemotePath = std::move(remotePath);
  Post(std::move(cmd));
}

// ---------------------------------------------------------------- buttons

void TForm2::UpdateButtons() {
  // Idle and stoppable are worked out apart. While connecting, idle is false and Stop is on; while
  // a folder is being deleted, the same; connected with nothing running, idle is true and Stop is
  // off.
  const bool idle = FConnected && !FBusyTransfer && !FBusyTree;
  FConnection->UpdateButtons(FConnected, FConnecting, FBusyTransfer);
  FTransfer->UpdateButtons(idle, HasLocalSelection(), FRemote->HasSelection(),
                           (FConnected && (FBusyTransfer || FBusyTree)) || FConnecting);
  FRemote->UpdateButtons(idle);
  FLocal->UpdateButtons();
}

bool TForm2::HasLocalSelection() const {
  // The path field counts without a selected row, because PostUpload falls back to it. Both tests
  // look at the disk, so a file deleted meanwhile no longer counts.
  if (IsExistingFile(FTransfer->LocalPath())) return true;
  QStringList files, folders;
  FLocal->CollectSelection(files, folders);
  return !files.isEmpty() || !folders.isEmpty();
}

// ---------------------------------------------------------------- connection

void TForm2::btnConnectClick() { Connect(); }

bool TForm2::Connect() {
  // Cleared before the fields are checked, so a plain connect never opens the start folder of a
  // site used earlier.
  FStartFolder.clear();
  std::unique_ptr<TFTPCommand> cmd =
      FConnection->ConnectCommand([this](const QString& text) { AddLog(text); });
  // A refused field leaves the flags and the counter untouched; no command is posted.
  if (!cmd) return false;
  cmd->LocalPath = Std(FTransfer->LocalPath());
  FConnecting = true;
  // Numbers the connects, so that btnSitesClick can tie a start folder to the one it posted.
  ++FConnectsPosted;
  Post(std::move(cmd));
  UpdateButtons();
  return true;
}

void TForm2::btnDisconnectClick() {
  // The log is emptied before the request goes out, so lines about the disconnect land in a fresh
  // log. FConnected is not changed here.
  MemoLog->clear();
  PostSimple(ftpDisconnect);
}

// A site used fills the connection fields and connects; a session open
// before ends first.
void TForm2::btnSitesClick() {
  // Read before the dialog, since using a site can change the protocol and thereby run
  // cboProtocolChange, which posts its own disconnect.
  const int protocolBefore = FConnection->ProtocolIndex();
  const std::optional<settings::TSiteInfo> site = FConnection->OpenSites(this);
  if (!site) return;
  // A change of protocol has ended an open session already, not a connect
  // still under way.
  if (FConnecting || (FConnected && FConnection->ProtocolIndex() == protocolBefore))
    PostSimple(ftpDisconnect);
  if (Connect()) {
    // Set after Connect, which clears it. If two connects were posted before, this one is number
    // 3, and the folder belongs to connect 3 even when an older session ends in between.
    FStartFolder = site->StartFolder;
    FStartFolderConnect = FConnectsPosted;
  }
}

void TForm2::cboProtocolChange() {
  // Stops the method from running inside itself if a step below changes the protocol field again.
  if (FSwitchingProtocol) return;
  FSwitchingProtocol = true;
  try {
    if (FConnected) PostSimple(ftpDisconnect);
    MemoLog->clear();
    AddLog(Message(msg::ProtocolChanged));
    // SwapPort needs the index of the protocol left behind, so FLastProtocolIdx may move on only
    // after this call.
    FConnection->SwapPort(FLastProtocolIdx);
    FLastProtocolIdx = FConnection->ProtocolIndex();
    // With a session open the disconnect has just been posted and FConnected is still true, so the
    // list is not cleared at this point.
    if (!FConnected) ClearRemoteList();
  } catch (const std::exception& e) {
    AddLog(Qs(e.what()));
  }
  FSwitchingProtocol = false;
}

// ---------------------------------------------------------------- local pane

void TForm2::SetLocalDir(const QString& path) {
  // A blank or missing path changes the label and nothing else: the listing, the path field and
  // the download folder stay.
  if (path.trimmed().isEmpty() || !IsExistingFolder(path)) {
    FLocal->ShowPathOnly(path);
    return;
  }
  try {
    // If the folder exists but cannot be read, the return below comes before the fields are
    // written, so "Download to" does not move to a folder the pane does not show.
    FLocal->Open(path);
  } catch (const std::exception& e) {
    AddLog(QStringLiteral("Local dir: ") + Qs(e.what()));
    return;
  }
  if (FTransfer->LocalPath() != path) FTransfer->SetLocalPath(path);
  // Downloads go to the folder the pane shows: "Download to" says so.
  FTransfer->SetDownloadDir(path);
  UpdateButtons();
}

QString TForm2::LocalDir() const { return FLocal->Dir(); }

void TForm2::lvLocalClick() {
  const QString path = FLocal->SelectedPath();
  // A click on a folder leaves the path field alone; opening it takes a double click.
  if (IsExistingFile(path)) FTransfer->SetLocalPath(path);
  UpdateButtons();
}

void TForm2::lvLocalDblClick() {
  const QString path = FLocal->SelectedPath();
  if (path.isEmpty()) return;
  if (IsExistingFolder(path)) {
    SetLocalDir(path);
  } else {
    FTransfer->SetLocalPath(path);
    UpdateButtons();
  }
}

void TForm2::btnLocalUpClick() {
  const QString parent = LocalPane::ParentOf(LocalDir());
  // Before any folder is shown the parent is empty and nothing happens. At the root the parent is
  // the root itself, which is simply read again.
  if (!parent.isEmpty() && IsExistingFolder(parent)) SetLocalDir(parent);
}

void TForm2::btnSelectFileClick() {
  // Asks for a folder, not a file, and opens it in the pane. A cancelled dialog returns an empty
  // text.
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Local folder"), QString(),
                                                           QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
  if (!folder.isEmpty()) SetLocalDir(folder);
}

void TForm2::btnSelectDownloadDirClick() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Download to"), QString(),
                                                           QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
  if (!folder.isEmpty()) SetLocalDir(folder);
}

// Tries the folder shown, then the "Download to" text, then the default folder, which it also
// writes into that field. The folder shown gets a closing slash, "/home/ann" becoming
// "/home/ann/"; the other two are returned as they are and need not exist.
QString TForm2::DownloadTargetFolder() {
  const QString dir = LocalDir();
  if (!dir.trimmed().isEmpty() && IsExistingFolder(dir)) {
    return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
  }
  const QString typed = FTransfer->DownloadDir();
  if (!typed.isEmpty()) return typed;
  const QString fallback = Qs(settings::DefaultDownloadFolder().string());
  FTransfer->SetDownloadDir(fallback);
  return fallback;
}

// ---------------------------------------------------------------- remote pane

void TForm2::btnCompareClick() {
  const QString folder = DownloadTargetFolder();
  if (folder.isEmpty() || !IsExistingFolder(folder)) {
    AddLog(Message(msg::ErrSelectDownloadFolder));
    return;
  }
  // Without remote rows there is nothing to compare with, so the user gets a message instead.
  if (FRemote->RowCount() == 0) {
    AddLog(Message(msg::ErrRemoteListEmpty));
    return;
  }
  ComparePanes(folder, *FLocal, *FRemote, [this](const QString& line) { AddLog(line); });
}

void TForm2::lvRemoteDblClick() {
  const std::optional<RemoteRowCopy> row = FRemote->CurrentRow();
  // Files do nothing on a double click, nor do rows that are not attached.
  if (!row || !row->attached || !row->folder) return;
  PostSimple(ftpChangeDir, row->name);
}

void TForm2::btnNewDirClick() {
  if (!FConnected) return;
  const std::optional<QString> name = FRemote->AskFolderName();
  // No answer and an answer of blanks both end here without a command.
  if (!name || name->trimmed().isEmpty()) return;
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpMakeDir;
  cmd->RemotePath = Std(name->trimmed());
  Post(std::move(cmd));
}

// The rows are copied before the first question: a listing that arrives
// while a question is open replaces every row of the list.
void TForm2::btnDeleteRemoteClick() {
  if (!FConnected) return;
  const std::vector<RemoteRowCopy> rows = FRemote->SelectedRows();
  // AskDeletes calls this for a row to be deleted and returns how many were posted, so one run can
  // post several commands.
  const int posted = FRemote->AskDeletes(rows, [this](const RemoteRowCopy& row) {
    auto cmd = std::make_unique<TFTPCommand>();
    // A folder goes with everything in it; Stop ends that.
    cmd->CmdType = row.folder ? ftpDeleteTree : ftpDelete;
    cmd->RemotePath = row.name;
    cmd->IsDirectory = row.folder;
    if (row.folder) {
      // Set before the command is posted, so that Stop is already on when the worker starts on the
      // folder.
      FBusyTree = true;
      UpdateButtons();
    }
    Post(std::move(cmd));
  });
  if (posted == 0) AddLog(QStringLiteral("[i] nothing selected to delete"));
}

std::string TForm2::DropFolder(const std::optional<RemoteRowCopy>& row) const {
  // With "/pub" open, a drop on the folder "docs" gives "/pub/docs" and one on the parent row
  // gives "/". A drop on a file, on empty space or on an unattached row stays in "/pub".
  if (!row || !row->attached || !row->folder) return FRemoteDir;
  if (row->IsParent()) return RemotePath(FRemoteDir).Parent().str();
  return RemotePath(FRemoteDir).Join(row->name).str();
}

// ---------------------------------------------------------------- transfers

void TForm2::PostUpload(const QStringList& selection, const std::string& remoteFolder) {
  // An empty selection means the path field, so a caller whose own list may be empty has to decide
  // beforehand whether that is wanted.
  const QStringList paths = selection.isEmpty() ? QStringList{FTransfer->LocalPath()} : selection;
  PlannedTransfer planned = UploadCommand(paths, remoteFolder, FTransfer->Resume());
  if (paths.size() > 1)
    AddLog(QStringLiteral("Upload %1 files -> %2").arg(paths.size()).arg(Qs(ShownText(remoteFolder))));
  // One total goes in for each transfer command, before it is posted, so the queue keeps the order
  // of the commands. A transfer posted without its total would shift the figures of those after
  // it.
  FPlanned.push_back(planned.total);
  // The limit is read again for each transfer, just before it is posted.
  FTransfers->SetSpeedLimit(FStatus->SpeedLimit());
  Post(std::move(planned.cmd));
}

void TForm2::btnUploadClick() {
  QStringList files, folders;
  FLocal->CollectSelection(files, folders);
  // Files go before folders, whatever their order in the list. With no row selected the list is
  // empty and PostUpload takes the path field.
  PostUpload(files + folders, FRemoteDir);
}

void TForm2::UploadPaths(const QStringList& paths, const std::string& remoteFolder) {
  QStringList files, folders;
  for (const QString& path : paths) {
    if (IsExistingFolder(path)) {
      folders << path;
    } else if (IsExistingFile(path)) {
      files << path;
    }
  }
  // Needed because PostUpload reads an empty list as the path field: a drop of paths that no
  // longer exist would otherwise upload a file the user did not drop.
  if (files.isEmpty() && folders.isEmpty()) return;
  PostUpload(files + folders, remoteFolder);
}

void TForm2::btnDownloadClick() {
  std::vector<DraggedRemoteRow> rows;
  for (const RemoteRowCopy& row : FRemote->SelectedRows()) {
    // Rows not attached are passed over, as in lvRemoteDblClick.
    if (row.attached) rows.push_back({row.name, row.folder, row.size});
  }
  DownloadRows(rows, DownloadTargetFolder());
}

void TForm2::DownloadRows(const std::vector<DraggedRemoteRow>& rows, const QString& localFolder) {
  // Shared by the Download button and by drops on the local pane. The rows carry names without a
  // folder, so FRemoteDir supplies it as it stands when the command is made.
  PlannedTransfer planned = DownloadCommand(rows, FRemoteDir, localFolder, FTransfer->Resume());
  FPlanned.push_back(planned.total);
  FTransfers->SetSpeedLimit(FStatus->SpeedLimit());
  Post(std::move(planned.cmd));
}

void TForm2::btnStopClick() {
  // The cancel goes straight to the controller, not as a command that would wait its turn behind
  // the running transfer. The end-of-transfer handler is then run here, without waiting for the
  // worker's own event, and ftpCancel is posted last.
  FTransfers->RequestCancel();
  WorkerTransferEnd();
  PostSimple(ftpCancel);
}

// ---------------------------------------------------------------- settings tab

void TForm2::btnCheckUpdateClick() { FSettings->btnCheckUpdateClick(); }

// This and its neighbours keep no state and pass the call on to the Settings tab. The update info
// is taken by value and moved along.
void TForm2::ShowUpdateCheckResult(services::TUpdateInfo info, int32_t runningBuild) {
  FSettings->ShowUpdateCheckResult(std::move(info), runningBuild);
}

void TForm2::InstallUpdate(services::TUpdateInfo info) { FSettings->InstallUpdate(std::move(info)); }

void TForm2::UpdateFeedbackState() { FSettings->UpdateFeedbackState(); }

void TForm2::btnFbSendClick() { FSettings->btnFbSendClick(); }

void TForm2::FbEnter(QWidget* control) { FSettings->FbEnter(control); }

void TForm2::FbExit(QWidget* control) { FSettings->FbExit(control); }

void TForm2::FbInputChange() { FSettings->FbInputChange(); }

bool TForm2::IsValidEmail(const QString& text) const { return FSettings->IsValidEmail(text); }

int TForm2::CountWords(const QString& text) const { return FSettings->CountWords(text); }

}  // namespace wendmark::ui
