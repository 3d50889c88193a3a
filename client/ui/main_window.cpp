#include "client/ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTabWidget>
#include <QTime>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "client/ui/language.h"
#include "client/ui/sites_dialog.h"
#include "client/ui/texts.h"
#include "client/ui/theme.h"
#include "client/ui/ui_dispatcher.h"
#include "client/ui/version.h"
#include "engine/remote/remote_names.h"
#include "lang/catalogue.h"
#include "platform/paths.h"
#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/password.h"
#include "settings/settings.h"

namespace wendmark::ui {
namespace {

namespace msg = lang::msg;
namespace fs = std::filesystem;

// A private address: the field must hold something to edit, never a real
// host that a careless click would reach.
constexpr const char* kDefaultServer = "192.168.1.10";
constexpr const char* kConnectionSection = "Connection";

constexpr int kPathRole = Qt::UserRole;
constexpr int kIsFolderRole = Qt::UserRole + 1;

// What a drag from the remote pane carries: the rows' names as the server
// sent them, each with whether it is a folder.
constexpr const char* kRemoteRowsMime = "application/x-wendmark-remote-rows";

// A row of the remote list, owning the listing item it shows.
class RemoteRow final : public QTreeWidgetItem {
 public:
  explicit RemoteRow(std::unique_ptr<TFTPFileItem> item) : item_(std::move(item)) {}
  const TFTPFileItem* Item() const { return item_.get(); }

 private:
  std::unique_ptr<TFTPFileItem> item_;
};

const TFTPFileItem* ItemOf(const QTreeWidgetItem* row) {
  const auto* remote = dynamic_cast<const RemoteRow*>(row);
  return remote ? remote->Item() : nullptr;
}

// The remote list: its rows drag out as their names.
class RemoteTree final : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;

 protected:
  QStringList mimeTypes() const override { return {QString::fromLatin1(kRemoteRowsMime)}; }
  QMimeData* mimeData(const QList<QTreeWidgetItem*>& rows) const override {
    QByteArray encoded;
    QDataStream out(&encoded, QIODevice::WriteOnly);
    for (const QTreeWidgetItem* row : rows) {
      const TFTPFileItem* item = ItemOf(row);
      if (!item || item->RemoteName == "..") continue;
      out << QByteArray::fromStdString(item->RemoteName) << item->IsDirectory;
    }
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kRemoteRowsMime), encoded);
    return data;
  }
};

// The local pane: its rows drag out as file URLs, which file managers take too.
class LocalTree final : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;

 protected:
  QStringList mimeTypes() const override { return {QStringLiteral("text/uri-list")}; }
  QMimeData* mimeData(const QList<QTreeWidgetItem*>& rows) const override {
    QList<QUrl> urls;
    for (const QTreeWidgetItem* row : rows) urls << QUrl::fromLocalFile(row->data(0, kPathRole).toString());
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
  }
};

QLabel* NewLabel(const char* name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

QLineEdit* NewEdit(const char* name, const QString& text, QWidget* parent) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(QString::fromLatin1(name));
  return edit;
}

QPushButton* NewButton(const char* name, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoDefault(false);
  return button;
}

QComboBox* NewCombo(const char* name, const QStringList& items, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QString::fromLatin1(name));
  combo->setEditable(false);  // a drop-down list: no free typing
  combo->addItems(items);
  combo->setCurrentIndex(0);
  return combo;
}

QGroupBox* NewGroup(const char* name, const QString& caption, QWidget* parent) {
  auto* group = new QGroupBox(caption, parent);
  group->setObjectName(QString::fromLatin1(name));
  return group;
}

bool IsExistingFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

bool IsExistingFile(const QString& path) {
  const QFileInfo info(path);
  return !path.isEmpty() && info.exists() && !info.isDir();
}

}  // namespace

// ---------------------------------------------------------------- building

TForm2::TForm2(QWidget* parent)
    : QWidget(parent),
      programFile(platform::ProgramPath()),
      FReceiver(std::make_unique<UiDispatchReceiver>()) {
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
  BuildControls();
  resize(849, 881);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(849 / 2, 881 / 2));
  }
}

TForm2::~TForm2() {
  // A window destroyed without a close: nothing the worker still reports
  // may reach it, so the gate closes before the worker is stopped.
  FReceiver.reset();
  if (FWorker) TFTPWorker::Stop(FWorker, {});
}

void TForm2::BuildControls() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(4, 4, 4, 4);
  PageControl = new QTabWidget(this);
  PageControl->setObjectName(QStringLiteral("PageControl"));
  outer->addWidget(PageControl);

  TabMain = new QWidget;
  TabMain->setObjectName(QStringLiteral("TabMain"));
  TabSettings = new QWidget;
  TabSettings->setObjectName(QStringLiteral("TabSettings"));
  PageControl->addTab(TabMain, QStringLiteral("Main"));
  PageControl->addTab(TabSettings, QStringLiteral("Settings"));
  auto* main = new QVBoxLayout(TabMain);

  // Connection.
  pnlConn = NewGroup("pnlConn", QStringLiteral("Connection"), TabMain);
  auto* conn = new QGridLayout(pnlConn);  // two rows
  lblServer = NewLabel("lblServer", QStringLiteral("Server"), pnlConn);
  edtServer = NewEdit("edtServer", QString::fromLatin1(kDefaultServer), pnlConn);
  lblPort = NewLabel("lblPort", QStringLiteral("Port"), pnlConn);
  edtPort = NewEdit("edtPort", QStringLiteral("21"), pnlConn);
  edtPort->setMaximumWidth(70);
  lblProtocol = NewLabel("lblProtocol", QStringLiteral("Protocol"), pnlConn);
  cboProtocol = NewCombo("cboProtocol", {QStringLiteral("FTP"), QStringLiteral("SFTP")}, pnlConn);
  lblTLS = NewLabel("lblTLS", QStringLiteral("TLS"), pnlConn);
  cboTLS = NewCombo(
      "cboTLS", {QStringLiteral("None"), QStringLiteral("Explicit (AUTH TLS)"), QStringLiteral("Implicit")},
      pnlConn);
  lblUsername = NewLabel("lblUsername", QStringLiteral("Username"), pnlConn);
  edtUsername = NewEdit("edtUsername", QString(), pnlConn);
  lblPassword = NewLabel("lblPassword", QStringLiteral("Password"), pnlConn);
  edtPassword = NewEdit("edtPassword", QString(), pnlConn);
  edtPassword->setEchoMode(QLineEdit::Password);
  btnConnect = NewButton("btnConnect", QStringLiteral("Connect"), pnlConn);
  btnDisconnect = NewButton("btnDisconnect", QStringLiteral("Disconnect"), pnlConn);
  btnSites = NewButton("btnSites", QStringLiteral("Sites"), pnlConn);
  // Two rows, each laid out on its own: the first row's short fields and
  // the second row's buttons need not share columns.
  auto* first = new QHBoxLayout;
  first->addWidget(lblServer);
  first->addWidget(edtServer, 3);
  first->addWidget(lblPort);
  first->addWidget(edtPort);
  first->addSpacing(8);
  first->addWidget(lblProtocol);
  first->addWidget(cboProtocol);
  first->addSpacing(8);
  first->addWidget(lblTLS);
  first->addWidget(cboTLS, 1);
  auto* second = new QHBoxLayout;
  second->addWidget(lblUsername);
  second->addWidget(edtUsername, 2);
  second->addWidget(lblPassword);
  second->addWidget(edtPassword, 2);
  second->addWidget(btnConnect);
  second->addWidget(btnDisconnect);
  second->addWidget(btnSites);
  conn->addLayout(first, 0, 0);
  conn->addLayout(second, 1, 0);
  main->addWidget(pnlConn);

  // Transfer.
  pnlTransfer = NewGroup("pnlTransfer", QStringLiteral("Transfer"), TabMain);
  auto* transfer = new QGridLayout(pnlTransfer);
  lblLocalFile = NewLabel("lblLocalFile", QStringLiteral("Local file"), pnlTransfer);
  edtLocalPath = NewEdit("edtLocalPath", QString(), pnlTransfer);
  btnSelectFile = NewButton("btnSelectFile", QStringLiteral("Browse"), pnlTransfer);
  lblDownloadDir = NewLabel("lblDownloadDir", QStringLiteral("Download to"), pnlTransfer);
  edtDownloadDir = NewEdit("edtDownloadDir", QString(), pnlTransfer);
  btnSelectDownloadDir = NewButton("btnSelectDownloadDir", QStringLiteral("Browse"), pnlTransfer);
  btnUpload = NewButton("btnUpload", QStringLiteral("Upload"), pnlTransfer);
  btnDownload = NewButton("btnDownload", QStringLiteral("Download"), pnlTransfer);
  btnStop = NewButton("btnStop", QStringLiteral("Stop"), pnlTransfer);
  chkResume = new QCheckBox(QStringLiteral("Resume"), pnlTransfer);
  chkResume->setObjectName(QStringLiteral("chkResume"));
  transfer->addWidget(lblLocalFile, 0, 0);
  transfer->addWidget(edtLocalPath, 0, 1);
  transfer->addWidget(btnSelectFile, 0, 2);
  transfer->addWidget(lblDownloadDir, 1, 0);
  transfer->addWidget(edtDownloadDir, 1, 1);
  transfer->addWidget(btnSelectDownloadDir, 1, 2);
  auto* transferButtons = new QHBoxLayout;
  transferButtons->addWidget(btnUpload);
  transferButtons->addWidget(btnDownload);
  transferButtons->addWidget(btnStop);
  transferButtons->addWidget(chkResume);
  transferButtons->addStretch(1);
  transfer->addLayout(transferButtons, 2, 0, 1, 3);
  transfer->setColumnStretch(1, 1);
  main->addWidget(pnlTransfer);

  // The two panes.
  auto* panes = new QHBoxLayout;
  pnlLocal = NewGroup("pnlLocal", QStringLiteral("Local"), TabMain);
  auto* local = new QVBoxLayout(pnlLocal);
  lblLocalDir = NewLabel("lblLocalDir", QStringLiteral("Local dir"), pnlLocal);
  lblLocalDir->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lvLocal = new LocalTree(pnlLocal);
  lvLocal->setObjectName(QStringLiteral("lvLocal"));
  lvLocal->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Type"),
                            QStringLiteral("Date modified")});
  lvLocal->header()->setStretchLastSection(false);
  lvLocal->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  lvLocal->setColumnWidth(1, 70);
  lvLocal->setColumnWidth(2, 60);
  lvLocal->setColumnWidth(3, 115);
  btnLocalUp = NewButton("btnLocalUp", QStringLiteral("Up"), pnlLocal);
  local->addWidget(lblLocalDir);
  local->addWidget(lvLocal, 1);
  auto* localButtons = new QHBoxLayout;
  localButtons->addWidget(btnLocalUp);
  localButtons->addStretch(1);
  local->addLayout(localButtons);

  pnlFiles = NewGroup("pnlFiles", QStringLiteral("Remote"), TabMain);
  auto* remote = new QVBoxLayout(pnlFiles);
  lblRemoteDir = NewLabel("lblRemoteDir", QStringLiteral("/"), pnlFiles);
  lblRemoteDir->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lvRemote = new RemoteTree(pnlFiles);
  lvRemote->setObjectName(QStringLiteral("lvRemote"));
  lvRemote->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Type")});
  // The name takes what the sizes and types leave.
  lvRemote->header()->setStretchLastSection(false);
  lvRemote->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  lvRemote->setColumnWidth(1, 80);
  lvRemote->setColumnWidth(2, 60);
  btnCompare = NewButton("btnCompare", QStringLiteral("Compare"), pnlFiles);
  btnNewDir = NewButton("btnNewDir", QStringLiteral("New Folder"), pnlFiles);
  btnDeleteRemote = NewButton("btnDeleteRemote", QStringLiteral("Delete"), pnlFiles);
  remote->addWidget(lblRemoteDir);
  remote->addWidget(lvRemote, 1);
  auto* remoteButtons = new QHBoxLayout;
  remoteButtons->addWidget(btnCompare);
  remoteButtons->addWidget(btnNewDir);
  remoteButtons->addWidget(btnDeleteRemote);
  remoteButtons->addStretch(1);
  remote->addLayout(remoteButtons);
  panes->addWidget(pnlLocal, 1);
  panes->addWidget(pnlFiles, 1);
  main->addLayout(panes, 3);

  for (QTreeWidget* view : {lvLocal, lvRemote}) {
    view->setRootIsDecorated(false);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setIconSize(QSize(16, 16));
    view->setDragEnabled(true);
    view->setDragDropMode(QAbstractItemView::DragDrop);
    view->setDefaultDropAction(Qt::CopyAction);
    view->viewport()->setAcceptDrops(true);
    view->viewport()->installEventFilter(this);
    view->installEventFilter(this);
  }

  // Log.
  pnlLog = NewGroup("pnlLog", QStringLiteral("Log"), TabMain);
  auto* log = new QVBoxLayout(pnlLog);
  MemoLog = new QPlainTextEdit(pnlLog);
  MemoLog->setObjectName(QStringLiteral("MemoLog"));
  MemoLog->setReadOnly(true);
  MemoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The log keeps its last 2000 lines: older ones drop off the top.
  MemoLog->setMaximumBlockCount(2000);
  log->addWidget(MemoLog);
  main->addWidget(pnlLog, 2);

  // Status line.
  pnlStatus = new QFrame(TabMain);
  pnlStatus->setObjectName(QStringLiteral("pnlStatus"));
  auto* status = new QHBoxLayout(pnlStatus);
  status->setContentsMargins(2, 2, 2, 2);
  lblStatus = NewLabel("lblStatus", QStringLiteral("Ready"), pnlStatus);
  lblSpeed = NewLabel("lblSpeed", QStringLiteral("Speed"), pnlStatus);
  edtSpeed = NewEdit("edtSpeed", QString(), pnlStatus);
  edtSpeed->setMaximumWidth(70);
  lblSpeedUnit = NewLabel("lblSpeedUnit", QStringLiteral("KB/s"), pnlStatus);
  pbTransfer = new QProgressBar(pnlStatus);
  pbTransfer->setObjectName(QStringLiteral("pbTransfer"));
  pbTransfer->setRange(0, 1000);
  pbTransfer->setTextVisible(false);
  pbTransfer->setMaximumWidth(200);
  pbTransfer->hide();
  status->addWidget(lblStatus, 1);
  status->addWidget(pbTransfer);
  status->addWidget(lblSpeed);
  status->addWidget(edtSpeed);
  status->addWidget(lblSpeedUnit);
  main->addWidget(pnlStatus);

  // Settings tab.
  auto* settingsLayout = new QGridLayout(TabSettings);
  lblLanguage = NewLabel("lblLanguage", QStringLiteral("Language"), TabSettings);
  cboLanguage = NewCombo("cboLanguage", {}, TabSettings);
  settingsLayout->addWidget(lblLanguage, 0, 0);
  settingsLayout->addWidget(cboLanguage, 0, 1);
  lblUpdate = NewLabel("lblUpdate", QStringLiteral("Updates"), TabSettings);
  btnCheckUpdate = NewButton("btnCheckUpdate", QStringLiteral("Check for updates"), TabSettings);
  lblUpdateInfo = NewLabel("lblUpdateInfo", QString(), TabSettings);
  lblUpdateInfo->setWordWrap(true);
  settingsLayout->addWidget(lblUpdate, 1, 0);
  settingsLayout->addWidget(btnCheckUpdate, 1, 1);
  settingsLayout->addWidget(lblUpdateInfo, 1, 2);
  lblSettingsHint = NewLabel("lblSettingsHint", QString(), TabSettings);
  lblSettingsHint->setWordWrap(true);
  lblFbEmail = NewLabel("lblFbEmail", QString(), TabSettings);
  EditFbEmail = NewEdit("EditFbEmail", QString(), TabSettings);
  lblFbMsg = NewLabel("lblFbMsg", QString(), TabSettings);
  MemoFb = new QPlainTextEdit(TabSettings);
  MemoFb->setObjectName(QStringLiteral("MemoFb"));
  btnFbSend = NewButton("btnFbSend", QString(), TabSettings);
  lblFbStatus = NewLabel("lblFbStatus", QString(), TabSettings);
  lblFbStatus->setWordWrap(true);
  TimerFb = new QTimer(this);
  TimerFb->setObjectName(QStringLiteral("TimerFb"));
  TimerFb->setInterval(400);
  settingsLayout->addWidget(lblSettingsHint, 2, 0, 1, 3);
  settingsLayout->addWidget(lblFbEmail, 3, 0);
  settingsLayout->addWidget(EditFbEmail, 3, 1, 1, 2);
  settingsLayout->addWidget(lblFbMsg, 4, 0, Qt::AlignTop);
  settingsLayout->addWidget(MemoFb, 4, 1, 1, 2);
  settingsLayout->addWidget(btnFbSend, 5, 1);
  settingsLayout->addWidget(lblFbStatus, 5, 2);
  settingsLayout->setColumnStretch(2, 1);
  settingsLayout->setRowStretch(4, 1);
  connect(btnCheckUpdate, &QPushButton::clicked, this, [this] { btnCheckUpdateClick(); });
  connect(btnFbSend, &QPushButton::clicked, this, [this] { btnFbSendClick(); });
  connect(TimerFb, &QTimer::timeout, this, [this] { TimerFbTimer(); });
  connect(EditFbEmail, &QLineEdit::textChanged, this, [this] { FbInputChange(); });
  connect(MemoFb, &QPlainTextEdit::textChanged, this, [this] { FbInputChange(); });
  EditFbEmail->installEventFilter(this);
  MemoFb->installEventFilter(this);
  TimerFb->start();

  connect(btnConnect, &QPushButton::clicked, this, [this] { btnConnectClick(); });
  connect(btnDisconnect, &QPushButton::clicked, this, [this] { btnDisconnectClick(); });
  connect(btnSites, &QPushButton::clicked, this, [this] { btnSitesClick(); });
  connect(btnCompare, &QPushButton::clicked, this, [this] { btnCompareClick(); });
  connect(btnSelectFile, &QPushButton::clicked, this, [this] { btnSelectFileClick(); });
  connect(btnSelectDownloadDir, &QPushButton::clicked, this, [this] { btnSelectDownloadDirClick(); });
  connect(btnUpload, &QPushButton::clicked, this, [this] { btnUploadClick(); });
  connect(btnDownload, &QPushButton::clicked, this, [this] { btnDownloadClick(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });
  connect(btnLocalUp, &QPushButton::clicked, this, [this] { btnLocalUpClick(); });
  connect(btnNewDir, &QPushButton::clicked, this, [this] { btnNewDirClick(); });
  connect(btnDeleteRemote, &QPushButton::clicked, this, [this] { btnDeleteRemoteClick(); });
  connect(lvLocal, &QTreeWidget::itemClicked, this, [this] { lvLocalClick(); });
  connect(lvLocal, &QTreeWidget::itemDoubleClicked, this, [this] { lvLocalDblClick(); });
  connect(lvRemote, &QTreeWidget::itemDoubleClicked, this, [this] { lvRemoteDblClick(); });
  connect(cboLanguage, &QComboBox::currentIndexChanged, this, [this] { cboLanguageChange(); });
  auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(refresh, &QShortcut::activated, this, [this] {
    RefreshLocalList();
    if (FConnected && !FBusyTransfer)
      Post([] {
        auto cmd = std::make_unique<TFTPCommand>();
        cmd->CmdType = ftpList;
        return cmd;
      }());
  });
}

// ---------------------------------------------------------------- show, close

void TForm2::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!FShown) {
    FShown = true;
    FormShow();
  }
}

void TForm2::FormShow() {
  FRemoteDir.clear();
  if (!FWorker) {
    TWorkerOptions options;
    // Read afresh at every connect, on the worker thread.
    options.ReadTrustSelfSigned = [] { return settings::ReadFtpTrustSelfSigned(); };
    options.KeyFolder = settings::KeyFolderPath();
    FWorker = std::make_unique<TFTPWorker>(FReceiver->Dispatcher(), std::move(options));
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
    FWorker->Start(std::move(events));
  }

  FApplyingLanguage = true;
  const int keep = cboLanguage->currentIndex();
  cboLanguage->clear();
  for (std::string_view name : lang::LanguageNames) cboLanguage->addItem(Qs(name));
  if (keep >= 0 && keep < cboLanguage->count()) cboLanguage->setCurrentIndex(keep);
  lang::SetCurrentLanguage(LoadLanguage());
  cboLanguage->setCurrentIndex(lang::CurrentLanguage());
  FApplyingLanguage = false;
  ApplyLanguage(*this, RunningVersionText());

  UpdateButtons();
  TTheme::Apply(this);
  TTheme::ApplyTitleBar(this);

  settings::ConnectionFields fields = ConnectionFieldsShown();
  const std::string problem = settings::LoadConnectionSettings(fields);
  if (!problem.empty()) AddLog(Qs(problem));
  edtServer->setText(Qs(fields.server));
  edtPort->setText(Qs(fields.port));
  edtUsername->setText(Qs(fields.user));
  edtPassword->setText(Qs(fields.password));
  cboProtocol->setCurrentIndex(fields.protocolIndex);
  cboTLS->setCurrentIndex(fields.tlsIndex);
  edtDownloadDir->setText(Qs(fields.downloadDir));
  if (fields.password.empty()) {
    // A stored password that could not be read must not be replaced by the
    // empty field at the close.
    try {
      FStoredPassword =
          settings::IniFile(settings::SettingsFilePath()).ReadString(kConnectionSection, "PassDPAPI", "");
    } catch (const std::exception&) {
      FStoredPassword.clear();
    }
    FStoredPasswordUnread = !FStoredPassword.empty();
  }

  FLastProtocolIdx = cboProtocol->currentIndex();
  FSwitchingProtocol = false;
  if (!FProtocolHandlerAttached) {
    FProtocolHandlerAttached = true;
    connect(cboProtocol, &QComboBox::currentIndexChanged, this, [this] { cboProtocolChange(); });
  }
  if (edtDownloadDir->text().trimmed().isEmpty()) {
    edtDownloadDir->setText(QString::fromStdString(settings::DefaultDownloadFolder().string()));
  }

  FBusyTransfer = false;
  connect(lvRemote, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  connect(edtLocalPath, &QLineEdit::textChanged, this, [this] { UpdateButtons(); });
  LoadRemoteIcons();

  FLocalDir = QString::fromStdString(settings::DefaultDownloadFolder().string());
  SetLocalDir(FLocalDir);

  FbBusy = false;
  FbLastSnapshot.clear();
  UpdateFeedbackState();
}

void TForm2::closeEvent(QCloseEvent* event) {
  FormClose();
  QWidget::closeEvent(event);
}

// The connection as the fields show it.
settings::ConnectionFields TForm2::ConnectionFieldsShown() const {
  settings::ConnectionFields fields;
  fields.server = Std(edtServer->text());
  fields.port = Std(edtPort->text());
  fields.user = Std(edtUsername->text());
  fields.password = Std(edtPassword->text());
  fields.protocolIndex = cboProtocol->currentIndex();
  fields.tlsIndex = cboTLS->currentIndex();
  fields.downloadDir = Std(edtDownloadDir->text());
  return fields;
}

void TForm2::FormClose() {
  if (FWorker) {
    TFTPWorker::Stop(FWorker, [] { QCoreApplication::processEvents(); });
    FWorker.reset();
  }
  if (!FShown) return;  // nothing was loaded, so nothing is saved over the file
  settings::ConnectionFields fields = ConnectionFieldsShown();
  try {
    settings::SaveConnectionSettings(fields);
    if (FStoredPasswordUnread && fields.password.empty()) {
      settings::IniFile(settings::SettingsFilePath())
          .WriteString(kConnectionSection, "PassDPAPI", FStoredPassword);
    }
  } catch (const std::exception& e) {
    QMessageBox::warning(this, windowTitle(), Qs(e.what()));
  }
}

QString TForm2::AppVersionText() const {
  const std::string text = RunningVersionText();
  return text.empty() ? QStringLiteral("1.0") : Qs(text);
}

// ---------------------------------------------------------------- log, status

void TForm2::AddLog(const QString& text) {
  if (!MemoLog) return;
  MemoLog->appendPlainText(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) + QStringLiteral(": ") +
                           text);
}

void TForm2::ShowStatus(const QString& text) { lblStatus->setText(text); }

void TForm2::Post(std::unique_ptr<TFTPCommand> cmd) {
  if (onPost) onPost(*cmd);
  if (FWorker && sendToWorker) FWorker->PostCommand(std::move(cmd));
}

// ---------------------------------------------------------------- worker events

void TForm2::WorkerStatus(const QString& text) { ShowStatus(text); }

void TForm2::WorkerCommandEnded(const TCommandOutcome& outcome) {
  // Downloaded files, also of a download cut short, belong in the local pane.
  if (outcome.LocalChanged) RefreshLocalList();
}

void TForm2::RefreshLocalList() {
  if (!IsExistingFolder(FLocalDir)) return;
  try {
    FillLocalPane();
  } catch (const std::exception& e) {
    AddLog(QStringLiteral("Local list refresh: ") + Qs(e.what()));
  }
}

void TForm2::WorkerConnected(bool connected) {
  FConnected = connected;
  FBusyTransfer = false;
  pbTransfer->hide();
  if (connected) {
    FRemoteDir = "/";
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpList;
    Post(std::move(cmd));
  } else {
    ClearRemoteList();
  }
  UpdateButtons();
  AddLog(connected ? QStringLiteral("Connected") : QStringLiteral("Disconnected"));
}

void TForm2::WorkerTransferBegin() {
  pbTransfer->setRange(0, 1000);
  pbTransfer->setValue(0);
  pbTransfer->show();
  FBusyTransfer = true;
  UpdateButtons();
}

void TForm2::WorkerTransferEnd() {
  pbTransfer->hide();
  FBusyTransfer = false;
  UpdateButtons();
}

void TForm2::WorkerProgress(int64_t done, int64_t total) {
  if (total <= 0) return;
  if (pbTransfer->isHidden()) {
    pbTransfer->setRange(0, 1000);
    pbTransfer->setValue(0);
    pbTransfer->show();
  }
  // Halves go to the even number, as the default rounding mode does.
  pbTransfer->setValue(
      static_cast<int>(std::nearbyint(static_cast<double>(done * 1000) / static_cast<double>(total))));
}

void TForm2::WorkerDirectory(const std::string& dir) {
  if (dir.empty()) return;
  FRemoteDir = dir;
  lblRemoteDir->setText(Qs(ShownText(dir)));
  UpdateButtons();
}

void TForm2::WorkerFileList(TFTPListing* list) {
  lvRemote->setUpdatesEnabled(false);
  lvRemote->setSortingEnabled(false);
  lvRemote->clear();
  if (list) {
    const QIcon folderIcon = FRemoteIcons ? FIcons->icon(QFileIconProvider::Folder) : QIcon();
    const QIcon fileIcon = FRemoteIcons ? FIcons->icon(QFileIconProvider::File) : QIcon();
    const QString dirType = QStringLiteral("<DIR>");
    QList<QTreeWidgetItem*> rows;
    rows.reserve(static_cast<qsizetype>(list->size()));
    for (TFTPListingEntry& entry : *list) {
      if (!entry.Item) {
        auto* row = new QTreeWidgetItem;
        row->setText(0, Qs(entry.Text));
        rows.append(row);
        continue;
      }
      auto* row = new RemoteRow(std::move(entry.Item));  // the window takes the item over
      const TFTPFileItem& item = *row->Item();
      row->setText(0, Qs(item.DisplayText));
      if (item.IsDirectory) {
        row->setText(2, dirType);
        row->setIcon(0, folderIcon);
      } else {
        row->setText(1, Qs(settings::FormatSize(item.Size)));
        const QString name = Qs(item.DisplayName);
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        row->setText(2, dot < 0 ? QString() : name.mid(dot + 1).toUpper());
        row->setIcon(0, fileIcon);
      }
      rows.append(row);
    }
    lvRemote->addTopLevelItems(rows);
  }
  lvRemote->setSortingEnabled(true);
  lvRemote->sortByColumn(0, Qt::AscendingOrder);
  lvRemote->setUpdatesEnabled(true);
  lblRemoteDir->setText(Qs(ShownText(FRemoteDir)));
  UpdateButtons();
}

void TForm2::ClearRemoteList() {
  lvRemote->clear();
  FRemoteDir.clear();
  UpdateButtons();
}

void TForm2::LoadRemoteIcons() {
  FIcons = std::make_unique<QFileIconProvider>();
  FRemoteIcons =
      !FIcons->icon(QFileIconProvider::Folder).isNull() && !FIcons->icon(QFileIconProvider::File).isNull();
  if (!FRemoteIcons) AddLog(QStringLiteral("Remote list icons unavailable"));
}

// ---------------------------------------------------------------- buttons

void TForm2::UpdateButtons() {
  const bool idle = FConnected && !FBusyTransfer;
  btnConnect->setEnabled(!FConnected && !FBusyTransfer);
  btnDisconnect->setEnabled(idle);
  btnUpload->setEnabled(idle && HasLocalSelection());
  btnDownload->setEnabled(idle && HasRemoteSelection());
  btnStop->setEnabled(FConnected && FBusyTransfer);
  btnCompare->setEnabled(idle && lvRemote->topLevelItemCount() > 0);
  btnNewDir->setEnabled(idle);
  btnDeleteRemote->setEnabled(idle && HasRemoteSelection());
  btnLocalUp->setEnabled(!FLocalDir.isEmpty() && ParentOf(FLocalDir) != FLocalDir);
}

bool TForm2::HasLocalSelection() const {
  if (IsExistingFile(edtLocalPath->text().trimmed())) return true;
  QStringList files, folders;
  CollectLocalSelection(files, folders);
  return !files.isEmpty() || !folders.isEmpty();
}

bool TForm2::HasRemoteSelection() const {
  for (const QTreeWidgetItem* row : lvRemote->selectedItems()) {
    const TFTPFileItem* item = ItemOf(row);
    if (!item || item->RemoteName != "..") return true;
  }
  return false;
}

void TForm2::CollectLocalSelection(QStringList& files, QStringList& folders) const {
  for (const QTreeWidgetItem* row : lvLocal->selectedItems()) {
    const QString path = row->data(0, kPathRole).toString();
    if (path.isEmpty()) continue;
    if (row->data(0, kIsFolderRole).toBool()) {
      folders << path;
    } else if (IsExistingFile(path)) {
      files << path;
    }
  }
}

// The part of the folder up to its last "/" once trailing ones are dropped;
// the root is its own parent.
QString TForm2::ParentOf(const QString& folder) const {
  QString f = folder;
  while (f.size() > 1 && f.endsWith(QLatin1Char('/'))) f.chop(1);
  const qsizetype slash = f.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return f;
  return slash == 0 ? QStringLiteral("/") : f.left(slash);
}

int32_t TForm2::SpeedLimit() const { return WholeNumber(edtSpeed->text(), 0); }

// ---------------------------------------------------------------- connection

void TForm2::btnConnectClick() {
  if (edtUsername->text().trimmed().isEmpty()) {
    AddLog(Message(msg::ErrCredentialsRequired));
    QMessageBox::information(this, windowTitle(), Message(msg::ErrCredentialsRequired));
    edtUsername->setFocus();
    return;
  }
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpConnect;
  cmd->Server = Std(edtServer->text().trimmed());
  cmd->Port = WholeNumber(edtPort->text(), 21);
  cmd->Username = Std(edtUsername->text().trimmed());
  cmd->Password = Std(edtPassword->text());
  cmd->Protocol = cboProtocol->currentIndex();
  cmd->TLSMode = cboTLS->currentIndex();
  cmd->LocalPath = Std(edtLocalPath->text().trimmed());
  cmd->RemotePath = "/";
  Post(std::move(cmd));
}

void TForm2::btnDisconnectClick() {
  MemoLog->clear();
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpDisconnect;
  Post(std::move(cmd));
}

void TForm2::cboProtocolChange() {
  if (FSwitchingProtocol) return;
  FSwitchingProtocol = true;
  try {
    if (FConnected) {
      auto cmd = std::make_unique<TFTPCommand>();
      cmd->CmdType = ftpDisconnect;
      Post(std::move(cmd));
    }
    MemoLog->clear();
    AddLog(Message(msg::ProtocolChanged));
    settings::IniFile file(settings::SettingsFilePath());
    file.WriteString(kConnectionSection, settings::PortKeyName(FLastProtocolIdx),
                     Std(edtPort->text().trimmed()));
    edtPort->setText(Qs(settings::ReadPortSetting(file, cboProtocol->currentIndex())));
    FLastProtocolIdx = cboProtocol->currentIndex();
    if (!FConnected) ClearRemoteList();
  } catch (const std::exception& e) {
    AddLog(Qs(e.what()));
  }
  FSwitchingProtocol = false;
}

// ---------------------------------------------------------------- local pane

void TForm2::FillLocalPane() {
  QDir dir(FLocalDir);
  if (!dir.exists()) throw std::runtime_error("cannot read " + Std(FLocalDir));
  const QFileInfoList entries =
      dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
  if (!FIcons) FIcons = std::make_unique<QFileIconProvider>();
  const QIcon folderIcon = FIcons->icon(QFileIconProvider::Folder);
  const QIcon fileIcon = FIcons->icon(QFileIconProvider::File);
  lvLocal->setUpdatesEnabled(false);
  lvLocal->clear();
  QList<QTreeWidgetItem*> rows;
  rows.reserve(entries.size());
  for (const QFileInfo& info : entries) {
    auto* row = new QTreeWidgetItem;
    const bool folder = info.isDir();
    row->setText(0, info.fileName());
    row->setData(0, kPathRole, info.absoluteFilePath());
    row->setData(0, kIsFolderRole, folder);
    row->setIcon(0, folder ? folderIcon : fileIcon);
    if (!folder) row->setText(1, Qs(settings::FormatSize(info.size())));
    row->setText(2, folder ? QStringLiteral("Folder") : info.suffix().toUpper());
    row->setText(3, info.lastModified().toString(QStringLiteral("yyyy-MM-dd hh:mm")));
    rows.append(row);
  }
  lvLocal->addTopLevelItems(rows);
  lvLocal->setUpdatesEnabled(true);
}

void TForm2::SetLocalDir(const QString& path) {
  if (path.trimmed().isEmpty() || !IsExistingFolder(path)) {
    lblLocalDir->setText(path);
    return;
  }
  const QString previous = FLocalDir;
  FLocalDir = path;
  try {
    FillLocalPane();
  } catch (const std::exception& e) {
    FLocalDir = previous;
    AddLog(QStringLiteral("Local dir: ") + Qs(e.what()));
    return;
  }
  lblLocalDir->setText(path);
  if (edtLocalPath->text().trimmed() != path) edtLocalPath->setText(path);
  UpdateButtons();
}

QString TForm2::SelectedLocalPath() const {
  const QTreeWidgetItem* row = lvLocal->currentItem();
  if (!row || !row->isSelected()) {
    const QList<QTreeWidgetItem*> selected = lvLocal->selectedItems();
    row = selected.isEmpty() ? nullptr : selected.first();
  }
  return row ? row->data(0, kPathRole).toString() : QString();
}

void TForm2::lvLocalClick() {
  const QString path = SelectedLocalPath();
  if (IsExistingFile(path)) edtLocalPath->setText(path);
  UpdateButtons();
}

void TForm2::lvLocalDblClick() {
  const QString path = SelectedLocalPath();
  if (path.isEmpty()) return;
  if (IsExistingFolder(path)) {
    SetLocalDir(path);
  } else {
    edtLocalPath->setText(path);
    UpdateButtons();
  }
}

void TForm2::btnLocalUpClick() {
  const QString parent = ParentOf(FLocalDir);
  if (!parent.isEmpty() && IsExistingFolder(parent)) SetLocalDir(parent);
}

void TForm2::btnSelectFileClick() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Local folder"), QString(),
                                                           QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
  if (!folder.isEmpty()) SetLocalDir(folder);
}

void TForm2::btnSelectDownloadDirClick() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Download to"), QString(),
                                                           QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
  if (!folder.isEmpty()) edtDownloadDir->setText(folder);
}

QString TForm2::DownloadTargetFolder() {
  if (!FLocalDir.trimmed().isEmpty() && IsExistingFolder(FLocalDir)) {
    return FLocalDir.endsWith(QLatin1Char('/')) ? FLocalDir : FLocalDir + QLatin1Char('/');
  }
  const QString typed = edtDownloadDir->text().trimmed();
  if (!typed.isEmpty()) return typed;
  const QString fallback = QString::fromStdString(settings::DefaultDownloadFolder().string());
  edtDownloadDir->setText(fallback);
  return fallback;
}

// ---------------------------------------------------------------- sites

void TForm2::btnSitesClick() {
  TForm3 sites(this);
  sites.CurrentHost = edtServer->text().trimmed();
  sites.CurrentPort = WholeNumber(edtPort->text(), 21);
  sites.CurrentUser = edtUsername->text().trimmed();
  sites.CurrentPass = edtPassword->text();
  sites.CurrentTLS = cboTLS->currentIndex();
  sites.OnSiteSelected = [this](const TSiteInfo& site) {
    edtServer->setText(QString::fromStdString(site.Host));
    edtPort->setText(QString::number(site.Port));
    edtUsername->setText(QString::fromStdString(site.User));
    edtPassword->setText(QString::fromStdString(site.Pass));
    // A mode the box does not offer leaves it as it is.
    if (site.TLS >= 0 && site.TLS < cboTLS->count()) cboTLS->setCurrentIndex(site.TLS);
  };
  sites.exec();
}

// ---------------------------------------------------------------- compare

// Names and sizes of the local folder's files against the remote list as it
// stands; nothing goes over the network. Local names are kept apart from
// their sizes, so a name holding "=" compares whole.
void TForm2::btnCompareClick() {
  const QString folder = DownloadTargetFolder();
  if (folder.isEmpty() || !IsExistingFolder(folder)) {
    AddLog(Message(msg::ErrSelectDownloadFolder));
    return;
  }
  if (lvRemote->topLevelItemCount() == 0) {
    AddLog(Message(msg::ErrRemoteListEmpty));
    return;
  }

  struct LocalFile {
    QString name;
    int64_t size;
  };
  std::vector<LocalFile> local;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder.toStdString(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code entryError;
    if (it->is_directory(entryError)) continue;
    const auto size = it->file_size(entryError);
    local.push_back({QString::fromStdString(it->path().filename().string()),
                     entryError ? int64_t{-1} : static_cast<int64_t>(size)});
  }

  struct RemoteFile {
    QString name;
    int64_t size;
  };
  std::vector<RemoteFile> remote;
  for (int i = 0; i < lvRemote->topLevelItemCount(); ++i) {
    const TFTPFileItem* item = ItemOf(lvRemote->topLevelItem(i));
    if (!item || item->IsDirectory) continue;
    remote.push_back({QString::fromStdString(NameFromServerBytes(item->RemoteName)), item->Size});
  }
  auto shown = [](const QString& name) { return QString::fromStdString(ShownText(name.toStdString())); };

  AddLog(Message(msg::CompareHeader) + folder + QStringLiteral(" ==="));
  int64_t differences = 0;
  for (const RemoteFile& r : remote) {
    int64_t localSize = -1;
    for (const LocalFile& l : local) {
      if (l.name.compare(r.name, Qt::CaseInsensitive) == 0) {
        localSize = l.size;
        break;
      }
    }
    if (localSize < 0) {
      AddLog(Message(msg::CompareRemoteOnly) + shown(r.name));
      ++differences;
    } else if (localSize != r.size) {
      AddLog(Message(msg::CompareSizeDiffers) + shown(r.name) + QStringLiteral(" local=") +
             QString::number(localSize) + QStringLiteral(" remote=") + QString::number(r.size));
      ++differences;
    }
  }
  for (const LocalFile& l : local) {
    const bool found =
        std::any_of(remote.begin(), remote.end(), [&](const RemoteFile& r) { return r.name == l.name; });
    if (!found) {
      AddLog(Message(msg::CompareLocalOnly) + shown(l.name));
      ++differences;
    }
  }
  if (differences == 0) AddLog(Message(msg::CompareFoldersMatch));
  AddLog(Message(msg::CompareDone) + QString::number(differences) + QStringLiteral(" | local=") +
         QString::number(static_cast<qlonglong>(local.size())) + QStringLiteral(" remote=") +
         QString::number(static_cast<qlonglong>(remote.size())));
}

// ---------------------------------------------------------------- remote pane

void TForm2::lvRemoteDblClick() {
  const TFTPFileItem* item = ItemOf(lvRemote->currentItem());
  if (!item || !item->IsDirectory) return;
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpChangeDir;
  cmd->RemotePath = item->RemoteName;
  Post(std::move(cmd));
}

void TForm2::btnNewDirClick() {
  if (!FConnected) return;
  bool ok = false;
  const QString title = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
  const QString name =
      QInputDialog::getText(this, title, Message(msg::FolderName), QLineEdit::Normal, QString(), &ok);
  if (!ok || name.trimmed().isEmpty()) return;
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpMakeDir;
  cmd->RemotePath = Std(name.trimmed());
  Post(std::move(cmd));
}

void TForm2::btnDeleteRemoteClick() {
  if (!FConnected) return;
  bool posted = false;
  // In list order, one question and one command per row.
  for (int i = 0; i < lvRemote->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = lvRemote->topLevelItem(i);
    if (!row->isSelected()) continue;
    const TFTPFileItem* item = ItemOf(row);
    if (!item || item->RemoteName == ".." || item->RemoteName == ".") continue;
    const QString question =
        Qs(lang::Format(lang::MessageTable(msg::ConfirmDelete, lang::CurrentLanguage()), item->DisplayName));
    if (QMessageBox::question(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes) {
      continue;
    }
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpDelete;
    cmd->RemotePath = item->RemoteName;
    cmd->IsDirectory = item->IsDirectory;
    Post(std::move(cmd));
    posted = true;
  }
  if (!posted) AddLog(QStringLiteral("[i] nothing selected to delete"));
}

// ---------------------------------------------------------------- transfers

void TForm2::PostUpload(const QStringList& selection) {
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpUpload;
  cmd->RemotePath = FRemoteDir;
  if (selection.isEmpty()) {
    cmd->LocalPath = Std(edtLocalPath->text().trimmed());
  } else if (selection.size() == 1) {
    cmd->LocalPath = Std(selection.first());
  } else {
    for (const QString& path : selection) {
      cmd->LocalPaths.push_back(Std(path));
      cmd->RemotePaths.push_back(FRemoteDir);
    }
    AddLog(QStringLiteral("Upload %1 files -> %2").arg(selection.size()).arg(Qs(ShownText(FRemoteDir))));
  }
  cmd->Resume = chkResume->isChecked();
  if (FWorker) FWorker->SetMaxSpeedKBps(SpeedLimit());
  Post(std::move(cmd));
}

void TForm2::btnUploadClick() {
  QStringList files, folders;
  CollectLocalSelection(files, folders);
  PostUpload(files + folders);
}

void TForm2::UploadPaths(const QStringList& paths) {
  QStringList files, folders;
  for (const QString& path : paths) {
    if (IsExistingFolder(path)) {
      folders << path;
    } else if (IsExistingFile(path)) {
      files << path;
    }
  }
  if (files.isEmpty() && folders.isEmpty()) return;
  PostUpload(files + folders);
}

void TForm2::btnDownloadClick() {
  std::vector<const TFTPFileItem*> rows;
  for (int i = 0; i < lvRemote->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = lvRemote->topLevelItem(i);
    if (row->isSelected()) rows.push_back(ItemOf(row));
  }
  DownloadRows(rows);
}

void TForm2::DownloadRows(const std::vector<const TFTPFileItem*>& rows) {
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpDownload;
  cmd->LocalPath = Std(DownloadTargetFolder());
  cmd->RemotePath = FRemoteDir;
  cmd->Resume = chkResume->isChecked();
  if (FWorker) FWorker->SetMaxSpeedKBps(SpeedLimit());
  for (const TFTPFileItem* item : rows) {
    if (!item || item->RemoteName == "..") continue;
    if (item->IsDirectory) {
      cmd->Folders.push_back(item->RemoteName);
    } else {
      // What the listing said, so that the worker need not ask again.
      cmd->RemotePaths.push_back(item->RemoteName);
      cmd->RemoteSizes.push_back(item->Size);
    }
  }
  Post(std::move(cmd));
}

void TForm2::btnStopClick() {
  if (FWorker) FWorker->SetCancelRequested(true);
  WorkerTransferEnd();
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpCancel;
  Post(std::move(cmd));
}

// ---------------------------------------------------------------- language

void TForm2::cboLanguageChange() {
  if (FApplyingLanguage) return;
  SelectLanguage(cboLanguage->currentIndex());
}

void TForm2::SelectLanguage(int index) {
  if (FApplyingLanguage || index < 0 || index >= lang::kLanguageCount || index == lang::CurrentLanguage())
    return;
  FApplyingLanguage = true;
  try {
    lang::SetCurrentLanguage(index);
    SaveLanguage(index);
    ApplyLanguage(*this, RunningVersionText());
    cboLanguage->setCurrentIndex(index);
  } catch (const std::exception& e) {
    AddLog(Qs(e.what()));
  }
  FApplyingLanguage = false;
}

// ---------------------------------------------------------------- keys, drops

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
  if (watched == EditFbEmail || watched == MemoFb) {
    if (event->type() == QEvent::FocusIn) FbEnter(static_cast<QWidget*>(watched));
    if (event->type() == QEvent::FocusOut) FbExit(static_cast<QWidget*>(watched));
    return QWidget::eventFilter(watched, event);
  }
  const bool remote = watched == lvRemote || watched == lvRemote->viewport();
  const bool local = watched == lvLocal || watched == lvLocal->viewport();
  if (!remote && !local) return QWidget::eventFilter(watched, event);

  if (event->type() == QEvent::KeyPress && (watched == lvRemote || watched == lvLocal)) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Backspace ||
        (remote && key == Qt::Key_Delete)) {
      remote ? RemoteKey(key) : LocalKey(key);
      return true;
    }
    return false;
  }

  const QString remoteMime = QString::fromLatin1(kRemoteRowsMime);
  if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
    auto* drag = static_cast<QDropEvent*>(event);
    const bool idle = FConnected && !FBusyTransfer;
    // Local files onto the remote pane; remote rows onto the local pane.
    const bool accept = idle && ((remote && drag->mimeData()->hasUrls() && drag->source() != lvRemote) ||
                                 (local && drag->mimeData()->hasFormat(remoteMime)));
    if (accept) {
      drag->setDropAction(Qt::CopyAction);
      drag->accept();
    } else {
      drag->ignore();
    }
    return true;
  }
  if (event->type() == QEvent::Drop) {
    auto* drop = static_cast<QDropEvent*>(event);
    if (!FConnected || FBusyTransfer) return true;
    if (remote && drop->mimeData()->hasUrls()) {
      QStringList paths;
      for (const QUrl& url : drop->mimeData()->urls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
      }
      UploadPaths(paths);
    } else if (local && drop->mimeData()->hasFormat(remoteMime)) {
      QByteArray encoded = drop->mimeData()->data(remoteMime);
      QDataStream in(&encoded, QIODevice::ReadOnly);
      std::vector<std::unique_ptr<TFTPFileItem>> items;
      while (!in.atEnd()) {
        QByteArray name;
        bool folder = false;
        in >> name >> folder;
        if (in.status() != QDataStream::Ok) break;
        items.push_back(TFTPFileItem::Make(name.toStdString(), {}, folder, 0));
      }
      std::vector<const TFTPFileItem*> rows;
      for (const auto& item : items) rows.push_back(item.get());
      if (!rows.empty()) DownloadRows(rows);
    }
    drop->acceptProposedAction();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TForm2::RemoteKey(int key) {
  if (!FConnected || FBusyTransfer) return;
  if (key == Qt::Key_Delete) {
    btnDeleteRemoteClick();
    return;
  }
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpChangeDir;
  if (key == Qt::Key_Backspace) {
    cmd->RemotePath = "..";
  } else {
    const TFTPFileItem* item = ItemOf(lvRemote->currentItem());
    if (!item || !item->IsDirectory) return;
    cmd->RemotePath = item->RemoteName;
  }
  Post(std::move(cmd));
}

void TForm2::LocalKey(int key) {
  if (key == Qt::Key_Backspace) {
    btnLocalUpClick();
  } else {
    lvLocalDblClick();
  }
}

}  // namespace wendmark::ui
