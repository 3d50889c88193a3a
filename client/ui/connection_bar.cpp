/*
 * Builds the connection form and moves its values between the widgets, the stored settings, the
 * sites dialog and the connect command. Button clicks leave as signals, and ConnectCommand then
 * checks the fields and packs them for the worker. Fields and SetFields are the plain copy out and
 * in that LoadStored and SaveStored build on. The protocol box steers the rest: its index decides
 * which fields show, which stored port applies and whether TLS or a key file goes into the
 * command.
 */
#include "client/ui/connection_bar.h"

#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "client/ui/sites_dialog.h"
#include "client/ui/texts.h"
#include "client/ui/widgets.h"
#include "engine/sftp/ssh_config.h"
#include "lang/catalogue.h"
#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/key_passphrases.h"

namespace wendmark::ui {

namespace msg = lang::msg;

namespace {

// A private address: the field must hold something to edit, never a real
// host that a careless click would reach.
constexpr const char* kDefaultServer = "192.168.1.10";
constexpr const char* kConnectionSection = "Connection";
constexpr int kSftp = kProtocolSftp;

// A passphrase remembered for the key file named, or else for the first of
// the usual key files that has one: tried before the user is asked.
std::string RememberedPassphrase(const std::string& keyFile) {
  const QString home = QDir::homePath();
  QStringList files;
  if (!keyFile.empty()) {
    // Only a leading "~/" is expanded: "~/keys/a" drops the tilde and becomes the home directory
    // plus "/keys/a". Other paths are looked up as typed.
    files << (keyFile.rfind("~/", 0) == 0 ? home + Qs(keyFile.substr(1)) : Qs(keyFile));
  } else {
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) files << home + "/.ssh/" + name;
  }
  // The order of the list is the order of preference, and the first non-empty passphrase wins. An
  // empty return means that none was remembered.
  for (const QString& file : files) {
    std::string passphrase = settings::RememberedKeyPassphrase(settings::SettingsFilePath(),
                                                               settings::ProtectionKeyFile(), Std(file));
    if (!passphrase.empty()) return passphrase;
  }
  return {};
}

}  // namespace

// The position in this list is the protocol number that is compared with kSftp, stored and sent in
// the command, so entries must not be reordered.
QStringList ProtocolChoices() { return {QStringLiteral("FTP"), QStringLiteral("SFTP")}; }

// The index goes unchanged into the command's TLSMode and the stored settings. None has to stay at
// 0, the value ConnectCommand also sends for SFTP.
QStringList TlsChoices() {
  return {QStringLiteral("None"), QStringLiteral("Explicit (AUTH TLS)"), QStringLiteral("Implicit")};
}

ConnectionBar::ConnectionBar(QWidget* parent) : QGroupBox(QStringLiteral("Connection"), parent) {
  setObjectName(QStringLiteral("pnlConn"));
  lblServer = NewLabel("lblServer", QStringLiteral("Server"), this);
  edtServer = NewEdit("edtServer", QString::fromLatin1(kDefaultServer), this);
  lblPort = NewLabel("lblPort", QStringLiteral("Port"), this);
  edtPort = NewEdit("edtPort", QStringLiteral("21"), this);
  edtPort->setMaximumWidth(70);
  lblProtocol = NewLabel("lblProtocol", QStringLiteral("Protocol"), this);
  cboProtocol = NewCombo("cboProtocol", ProtocolChoices(), this);
  lblTLS = NewLabel("lblTLS", QStringLiteral("TLS"), this);
  cboTLS = NewCombo("cboTLS", TlsChoices(), this);
  lblUsername = NewLabel("lblUsername", QStringLiteral("Username"), this);
  edtUsername = NewEdit("edtUsername", QString(), this);
  lblPassword = NewLabel("lblPassword", QStringLiteral("Password"), this);
  edtPassword = NewEdit("edtPassword", QString(), this);
  edtPassword->setEchoMode(QLineEdit::Password);
  // SFTP only: the key file to log in with; empty, the agent's keys and the
  // usual ones in ~/.ssh.
  lblKeyFile = NewLabel("lblKeyFile", QStringLiteral("Key file:"), this);
  edtKeyFile = NewEdit("edtKeyFile", QString(), this);
  btnKeyFile = NewButton("btnKeyFile", QStringLiteral("..."), this);
  btnKeyFile->setMaximumWidth(32);
  btnConnect = NewButton("btnConnect", QStringLiteral("Connect"), this);
  btnDisconnect = NewButton("btnDisconnect", QStringLiteral("Disconnect"), this);
  btnSites = NewButton("btnSites", QStringLiteral("Sites"), this);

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
  first->addWidget(lblKeyFile);
  first->addWidget(edtKeyFile, 2);
  first->addWidget(btnKeyFile);
  auto* second = new QHBoxLayout;
  second->addWidget(lblUsername);
  second->addWidget(edtUsername, 2);
  second->addWidget(lblPassword);
  second->addWidget(edtPassword, 2);
  second->addWidget(btnConnect);
  second->addWidget(btnDisconnect);
  second->addWidget(btnSites);
  auto* grid = new QGridLayout(this);
  grid->addLayout(first, 0, 0);
  grid->addLayout(second, 1, 0);

  connect(btnConnect, &QPushButton::clicked, this, &ConnectionBar::connectClicked);
  connect(btnDisconnect, &QPushButton::clicked, this, &ConnectionBar::disconnectClicked);
  connect(btnSites, &QPushButton::clicked, this, &ConnectionBar::sitesClicked);
  // Enter in the password field connects, as the button would.
  connect(edtPassword, &QLineEdit::returnPressed, this, [this] {
    // Enter gets past the button's disabled state, so it is checked here; otherwise a second
    // connect could start while one is already waiting.
    if (btnConnect->isEnabled()) emit connectClicked();
  });
  // The fields are brought into line before the signal goes out, so listeners find the bar already
  // showing the new protocol.
  connect(cboProtocol, &QComboBox::currentIndexChanged, this, [this] {
    ShowProtocolFields();
    emit protocolChanged();
  });
  connect(btnKeyFile, &QPushButton::clicked, this, [this] {
    // With "/home/me/keys/a" in the field the dialog opens in "/home/me/keys"; with an empty field
    // it opens in ~/.ssh.
    const QString start = edtKeyFile->text().isEmpty() ? QDir::homePath() + QStringLiteral("/.ssh")
                                                       : QFileInfo(edtKeyFile->text()).absolutePath();
    const QString chosen = QFileDialog::getOpenFileName(this, lblKeyFile->text(), start);
    // A cancelled dialog returns an empty string, which must not wipe the path already there.
    if (!chosen.isEmpty()) edtKeyFile->setText(chosen);
  });
  // The box was filled before its signal was connected, so the first state has to be set by hand.
  ShowProtocolFields();
}

// Hidden or disabled fields keep their contents, so switching to SFTP and back loses neither the
// TLS choice nor the key path. ConnectCommand therefore has to ignore whatever does not belong to
// the protocol.
void ConnectionBar::ShowProtocolFields() {
  const bool sftp = cboProtocol->currentIndex() == kSftp;
  cboTLS->setEnabled(!sftp);  // SFTP has no TLS mode
  for (QWidget* field : {static_cast<QWidget*>(lblKeyFile), static_cast<QWidget*>(edtKeyFile),
                         static_cast<QWidget*>(btnKeyFile)}) {
    field->setVisible(sftp);
  }
}

void ConnectionBar::Retranslate() {
  lblServer->setText(Message(msg::LblServer));
  lblUsername->setText(Message(msg::LblUsername));
  lblPassword->setText(Message(msg::LblPassword));
  lblKeyFile->setText(Message(msg::LblKeyFile));
  btnConnect->setText(Message(msg::BtnConnect));
  btnDisconnect->setText(Message(msg::BtnDisconnect));
  btnSites->setText(Message(msg::BtnSites));
  // The port's label is the colon between the server and the port.
  lblPort->setText(Message(msg::LabelColon));
}

// Connect needs all three flags false. Connected and busy turns both buttons off, while connecting
// keeps Disconnect on even when busy is set.
void ConnectionBar::UpdateButtons(bool connected, bool connecting, bool busy) {
  btnConnect->setEnabled(!connected && !connecting && !busy);
  // While a connect waits, Disconnect ends it.
  btnDisconnect->setEnabled((connected && !busy) || connecting);
}

// The message is logged first because the box blocks until it is dismissed. Focus moves
// afterwards, with the text selected so that typing replaces the refused value.
void ConnectionBar::Refuse(QWidget* field, int message, const std::function<void(const QString&)>& log) {
  log(Message(message));
  QMessageBox::information(window(), window()->windowTitle(), Message(message));
  field->setFocus();
  if (auto* edit = qobject_cast<QLineEdit*>(field)) edit->selectAll();
}

// Checks server, port and user in that order and stops at the first one refused, so the user sees
// one message at a time. Returns null after a refusal, which the caller must expect.
std::unique_ptr<TFTPCommand> ConnectionBar::ConnectCommand(const std::function<void(const QString&)>& log) {
  const QString server = edtServer->text().trimmed();
  const std::optional<int64_t> port = settings::ParseWholeNumber(Std(edtPort->text().trimmed()));
  if (server.isEmpty()) {
    Refuse(edtServer, msg::ErrEnterServer, log);
    return nullptr;
  }
  // The missing value is tested before it is read. Ports 1 and 65535 pass, 0 and 65536 do not, and
  // this range is what makes the later narrowing to 32 bits lossless.
  if (!port || *port < 1 || *port > 65535) {
    Refuse(edtPort, msg::ErrPortRange, log);
    return nullptr;
  }
  // An SFTP host whose ~/.ssh/config block names the user needs none typed.
  if (edtUsername->text().trimmed().isEmpty() &&
      (cboProtocol->currentIndex() != kSftp ||
       sftp::SshConfig::LoadDefault().Resolve(Std(server)).user.empty())) {
    Refuse(edtUsername, msg::ErrCredentialsRequired, log);
    return nullptr;
  }
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpConnect;
  cmd->Server = Std(server);
  cmd->Port = static_cast<int32_t>(*port);
  // May still be empty here for SFTP, when the ssh configuration supplies the user.
  cmd->Username = Std(edtUsername->text().trimmed());
  // Not trimmed, unlike the other texts, since spaces can be part of a password.
  cmd->Password = Std(edtPassword->text());
  cmd->Protocol = cboProtocol->currentIndex();
  // The disabled TLS box still holds its last choice, for example 2 for Implicit, so SFTP sends 0
  // instead.
  cmd->TLSMode = cboProtocol->currentIndex() == kSftp ? 0 : cboTLS->currentIndex();
  if (cmd->Protocol == kSftp) {
    cmd->KeyFile = Std(edtKeyFile->text().trimmed());
    cmd->KeyPassphrase = RememberedPassphrase(cmd->KeyFile);
  }
  cmd->RemotePath.assign(1, '/');  // not = "/": g++ 12 warns falsely there
  return cmd;
}

// Copies the fields unchecked, so a half-filled form can be stored as well; validation belongs to
// ConnectCommand alone.
settings::ConnectionFields ConnectionBar::Fields() const {
  settings::ConnectionFields fields;
  fields.server = Std(edtServer->text());
  fields.port = Std(edtPort->text());
  fields.user = Std(edtUsername->text());
  fields.password = Std(edtPassword->text());
  fields.protocolIndex = cboProtocol->currentIndex();
  fields.tlsIndex = cboTLS->currentIndex();
  fields.keyFile = Std(edtKeyFile->text().trimmed());
  return fields;
}

void ConnectionBar::SetFields(const settings::ConnectionFields& fields) {
  edtServer->setText(Qs(fields.server));
  edtPort->setText(Qs(fields.port));
  edtUsername->setText(Qs(fields.user));
  edtPassword->setText(Qs(fields.password));
  // Without the blocker, the change would emit protocolChanged, and a port swap in answer to it
  // would overwrite the port set just above.
  const QSignalBlocker quiet(cboProtocol);  // loading is not a change of protocol
  cboProtocol->setCurrentIndex(fields.protocolIndex);
  cboTLS->setCurrentIndex(fields.tlsIndex);
  edtKeyFile->setText(Qs(fields.keyFile));
  // The blocked signal would have done this, so it is called directly.
  ShowProtocolFields();
}

int ConnectionBar::ProtocolIndex() const { return cboProtocol->currentIndex(); }

// Call this after the box has changed: the port shown is filed under the previous protocol, then
// the current one's is read. Going from FTP with 2121 to SFTP stores 2121 for FTP and shows SFTP's
// port.
void ConnectionBar::SwapPort(int previousProtocol) {
  settings::IniFile file(settings::SettingsFilePath());
  file.WriteString(kConnectionSection, settings::PortKeyName(previousProtocol),
                   Std(edtPort->text().trimmed()));
  edtPort->setText(Qs(settings::ReadPortSetting(file, cboProtocol->currentIndex())));
}

// Runs the dialog modally, seeded with the bar's current values, and returns the last site picked,
// or nothing if it closed without a pick. Picking only fills the bar; no connect is started here.
std::optional<settings::TSiteInfo> ConnectionBar::OpenSites(QWidget* owner) {
  TForm3 sites(owner);
  sites.CurrentHost = edtServer->text().trimmed();
  sites.CurrentPort = WholeNumber(edtPort->text(), 21);
  sites.CurrentUser = edtUsername->text().trimmed();
  sites.CurrentPass = edtPassword->text();
  sites.CurrentTLS = cboTLS->currentIndex();
  sites.CurrentProtocol = cboProtocol->currentIndex();
  sites.CurrentKeyFile = edtKeyFile->text().trimmed();
  std::optional<TSiteInfo> used;
  // The callback writes to a local by reference, which holds because exec does not return until
  // the dialog is closed. Signals are not blocked as in SetFields, so a changed protocol runs its
  // usual handlers.
  sites.OnSiteSelected = [this, &used](const TSiteInfo& site) {
    // The protocol first: choosing it shows that protocol's stored port,
    // which the site's port then replaces. A site without one leaves it.
    if (site.Protocol >= 0 && site.Protocol < cboProtocol->count())
      cboProtocol->setCurrentIndex(site.Protocol);
    edtServer->setText(QString::fromStdString(site.Host));
    edtPort->setText(QString::number(site.Port));
    edtUsername->setText(QString::fromStdString(site.User));
    edtPassword->setText(QString::fromStdString(site.Pass));
    // A mode the box does not offer leaves it as it is.
    if (site.TLS >= 0 && site.TLS < cboTLS->count()) cboTLS->setCurrentIndex(site.TLS);
    edtKeyFile->setText(QString::fromStdString(site.KeyFile));
    used = site;
  };
  sites.exec();
  return used;
}

void ConnectionBar::LoadHostAliases() {
  QStringList aliases;
  try {
    for (const std::string& alias : sftp::SshConfig::LoadDefault().Aliases()) aliases << Qs(alias);
  } catch (const std::exception&) {
    aliases.clear();  // a configuration that cannot be read offers nothing
  }
  if (aliases.isEmpty()) {
    // Drops suggestions left from an earlier load.
    edtServer->setCompleter(nullptr);
    return;
  }
  // Owned by the edit, which deletes its old completer when a new one is set, so repeated loads do
  // not pile up.
  auto* completer = new QCompleter(aliases, edtServer);
  completer->setObjectName(QStringLiteral("cmpServerAliases"));
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  edtServer->setCompleter(completer);
}

settings::ConnectionFields ConnectionBar::LoadStored(std::string& problem) {
  // Starts from what the bar shows, so a value the load leaves alone stays as it is.
  settings::ConnectionFields fields = Fields();
  problem = settings::LoadConnectionSettings(fields);
  SetFields(fields);
  // A stored password that could not be read is not replaced by the empty
  // field at the close.
  storedPasswordUnread_ = fields.passwordLocked;
  return fields;
}

// Relies on LoadStored having run before, since that is where the unread-password flag is set.
void ConnectionBar::SaveStored(const std::string& downloadDir) {
  settings::ConnectionFields fields = Fields();
  fields.downloadDir = downloadDir;
  // Fields builds a fresh structure that knows nothing of the flag, so it is carried over here.
  fields.passwordLocked = storedPasswordUnread_;
  settings::SaveConnectionSettings(fields);
}

}  // namespace wendmark::ui
