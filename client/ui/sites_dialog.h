// The Sites dialog: saved connections in sites.ini, added from the main
// window's fields, edited, deleted, imported from other clients' files, or
// used to fill those fields again and connect.
#pragma once

#include <QDialog>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "settings/sites.h"

class QListWidget;
class QPushButton;

namespace wendmark::ui {

using settings::TSiteInfo;

class TForm3 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm3(QWidget* owner);

  // The main window's connection, handed over before the dialog is shown.
  QString CurrentHost;
  int32_t CurrentPort = 21;
  QString CurrentUser;
  QString CurrentPass;
  int32_t CurrentTLS = 0;
  // The protocol index (0 FTP, 1 SFTP; -1 not said), the SFTP key file and
  // the folder opened after the login.
  int32_t CurrentProtocol = -1;
  QString CurrentKeyFile;
  QString CurrentStartFolder;
  // The stored password could not be opened: an empty CurrentPass keeps it.
  bool CurrentPassLocked = false;
  // Called by Use with the chosen site.
  std::function<void(const TSiteInfo&)> OnSiteSelected;

  // The caption and the buttons in the current language.
  void Retranslate();
  void LoadSiteList();
  void UpdateSiteButtons();
  void btnAddClick();
  void btnEditClick();
  void btnDeleteClick();
  void btnUseClick();
  void btnCloseClick();
  void btnImportClick();

 private:
  // Writes the current values under `name`; false (after telling the user
  // why) when the name or a value cannot be stored.
  bool SaveSite(const QString& name);
  QString SelectedName() const;

  QStringList FSites;
  QListWidget* lbSites = nullptr;
  QPushButton* btnAdd = nullptr;
  QPushButton* btnEdit = nullptr;
  QPushButton* btnDelete = nullptr;
  QPushButton* btnUse = nullptr;
  QPushButton* btnClose = nullptr;
  QPushButton* btnImport = nullptr;
};

}  // namespace wendmark::ui
