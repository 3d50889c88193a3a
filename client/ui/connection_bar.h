// The connection bar: server, port, protocol, TLS mode, user name and
// password, with Connect, Disconnect and Sites. It checks what it can at
// the fields before anything is sent, and keeps each protocol's port.
#pragma once

#include <QGroupBox>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "engine/worker.h"
#include "settings/settings.h"
#include "settings/sites.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace wendmark::ui {

// The protocol's index in the protocol box.
inline constexpr int kProtocolSftp = 1;
// The texts of the protocol and TLS mode boxes, also offered by the Sites
// dialog.
QStringList ProtocolChoices();
QStringList TlsChoices();

class ConnectionBar final : public QGroupBox {
  Q_OBJECT

 public:
  explicit ConnectionBar(QWidget* parent);

  void Retranslate();
  void UpdateButtons(bool connected, bool connecting, bool busy);

  // The connect command the fields make; none when a field is wrong, after
  // `log` and a message box said which, with that field focused.
  std::unique_ptr<TFTPCommand> ConnectCommand(const std::function<void(const QString&)>& log);

  settings::ConnectionFields Fields() const;
  void SetFields(const settings::ConnectionFields& fields);
  int ProtocolIndex() const;
  // Keeps the port shown under the previous protocol's key in the settings
  // file and shows the port of the protocol now chosen.
  void SwapPort(int previousProtocol);
  // The Sites dialog with the fields handed over; a site used fills them
  // and is returned.
  std::optional<settings::TSiteInfo> OpenSites(QWidget* owner);
  // Offers the host aliases of the user's SSH configuration in the server
  // field (none when it has none).
  void LoadHostAliases();

  // Fills the fields from the settings file and returns what it holds (the
  // download folder too); `problem` gets what the log should say, if any.
  settings::ConnectionFields LoadStored(std::string& problem);
  // Saves the fields with `downloadDir`; throws std::exception.
  void SaveStored(const std::string& downloadDir);

 signals:
  void connectClicked();
  void disconnectClicked();
  void sitesClicked();
  void protocolChanged();

 private:
  // The TLS box with FTP, the key file with SFTP.
  void ShowProtocolFields();
  // A message about a field in the log and a box; the field gets the focus.
  void Refuse(QWidget* field, int message, const std::function<void(const QString&)>& log);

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
  QLabel* lblKeyFile = nullptr;
  QLineEdit* edtKeyFile = nullptr;
  QPushButton* btnKeyFile = nullptr;
  QPushButton* btnConnect = nullptr;
  QPushButton* btnDisconnect = nullptr;
  QPushButton* btnSites = nullptr;
  // The stored password could not be read at the start: unless one is
  // typed, the stored one is kept at the close.
  bool storedPasswordUnread_ = false;
  // The key file of the site last used: there is no field for it yet, so it
  // is only handed back to the Sites dialog.
};

}  // namespace wendmark::ui
