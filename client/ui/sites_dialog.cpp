/*
 * Shows the names of the saved sites and acts on the selected one, reading a site's data from the
 * settings when Edit or Use needs it. The Current fields are shared working state: the owner fills
 * them before the dialog is shown, Add stores them under a new name, and Edit replaces them with
 * the values of its form before storing them, both by way of SaveSite. After an add, a saved edit,
 * a delete or an import that wrote something, the list is read again and the buttons are set to
 * match. Use hands the site to OnSiteSelected and closes the dialog.
 */
#include "client/ui/sites_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <exception>
#include <optional>

#include "client/ui/connection_bar.h"
#include "client/ui/language.h"
#include "client/ui/site_import_dialog.h"
#include "client/ui/texts.h"
#include "client/ui/theme.h"
#include "client/ui/widgets.h"
#include "lang/catalogue.h"
#include "platform/paths.h"

namespace wendmark::ui {

namespace msg = lang::msg;

namespace {

// Section names match this way in the file, so renames must too.
bool SameIgnoringAsciiCase(const QString& a, const QString& b) {
  // Folding A to Z keeps the length, so unequal sizes settle the matter at once. Letters beyond
  // ASCII are compared as they are: "Home" equals "HOME", but "Ä" and "ä" differ.
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    char16_t x = a[i].unicode(), y = b[i].unicode();
    if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The fields of a site as the Edit dialog shows them.
struct SiteFields {
  QString name, host, port, user, pass;
  int protocol = -1;  // -1: not said (a site of an earlier version)
  int tls = 0;
  QString keyFile, startFolder;
};

// The site in one dialog; nothing when it is cancelled. The TLS mode and the
// key file are offered only where the protocol uses them.
std::optional<SiteFields> AskSiteFields(QWidget* parent, const SiteFields& values, bool passLocked) {
  // The form works on its own widgets and leaves `values` unchanged, so a cancelled dialog has
  // nothing to undo.
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("dlgEditSite"));
  dialog.setWindowTitle(Message(msg::SitesEditTitle));
  auto* form = new QFormLayout;
  auto edit = [&](const char* name, int prompt, const QString& value) {
    QLineEdit* e = NewEdit(name, value, &dialog);
    form->addRow(Message(prompt), e);
    return e;
  };
  QLineEdit* name = edit("edtSiteName", msg::SitesName, values.name);
  QLineEdit* host = edit("edtSiteHost", msg::SitesHost, values.host);
  QLineEdit* port = edit("edtSitePort", msg::SitesPort, values.port);
  QLineEdit* user = edit("edtSiteUser", msg::SitesUsername, values.user);
  QLineEdit* pass = edit("edtSitePassword", msg::SitesPassword, values.pass);
  pass->setEchoMode(QLineEdit::Password);
  if (passLocked) pass->setPlaceholderText(Message(msg::SitesPasswordLocked));
  QComboBox* protocol = NewCombo("cboSiteProtocol", ProtocolChoices(), &dialog);
  // An index the box does not offer, such as the -1 of a site without a protocol, selects nothing,
  // and -1 is then read back unless the user chooses one.
  protocol->setCurrentIndex(values.protocol >= 0 && values.protocol < protocol->count() ? values.protocol
                                                                                        : -1);
  form->addRow(Message(msg::SitesProtocol), protocol);
  QComboBox* tls = NewCombo("cboSiteTLS", TlsChoices(), &dialog);
  // A mode typed into an earlier version that the box does not offer shows
  // nothing and stays as it was unless another is chosen.
  tls->setCurrentIndex(values.tls >= 0 && values.tls < tls->count() ? values.tls : -1);
  form->addRow(Message(msg::SitesTlsMode), tls);
  QLineEdit* keyFile = NewEdit("edtSiteKeyFile", values.keyFile, &dialog);
  QPushButton* browse = NewButton("btnSiteKeyFile", Message(msg::BtnBrowse), &dialog);
  auto* keyRow = new QHBoxLayout;
  keyRow->addWidget(keyFile, 1);
  keyRow->addWidget(browse);
  form->addRow(Message(msg::SitesKeyFile), keyRow);
  QLineEdit* startFolder = edit("edtSiteStartFolder", msg::SitesStartFolder, values.startFolder);

  // With no protocol chosen the TLS mode stays on offer and the key file does not. A disabled
  // field keeps its value, which is still read back after OK, so switching the protocol to and fro
  // loses nothing.
  auto follow = [=] {
    const bool sftp = protocol->currentIndex() == kProtocolSftp;
    tls->setEnabled(!sftp);
    keyFile->setEnabled(sftp);
    browse->setEnabled(sftp);
  };
  // Called once by hand, because the protocol was set before the signal is connected.
  follow();
  QObject::connect(protocol, &QComboBox::currentIndexChanged, &dialog, follow);
  QObject::connect(browse, &QPushButton::clicked, &dialog, [&dialog, keyFile] {
    // The chooser opens at the key file already entered, or else in .ssh under the home folder.
    // Cancelling it gives an empty string, which leaves the field alone.
    QString from = keyFile->text().trimmed();
    if (from.isEmpty()) from = Qs((platform::HomeFolder() / ".ssh").string());
    const QString chosen = QFileDialog::getOpenFileName(&dialog, Message(msg::SitesKeyFile), from);
    if (!chosen.isEmpty()) keyFile->setText(chosen);
  });

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(form);
  layout->addWidget(buttons);
  TTheme::Apply(&dialog);
  // The widgets go away with `dialog` when this function returns, so their values are copied into
  // `out` first.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  SiteFields out;
  // Name, host, port and user go back as typed, and btnEditClick trims or parses them. The
  // password is trimmed in neither place, since spaces may belong to it.
  out.name = name->text();
  out.host = host->text();
  out.port = port->text();
  out.user = user->text();
  out.pass = pass->text();
  out.protocol = protocol->currentIndex();
  // With three modes on offer, a stored 7 shows an empty box (-1) and comes back as 7; choosing
  // the second mode gives 1.
  out.tls = tls->currentIndex() >= 0 ? tls->currentIndex() : values.tls;
  out.keyFile = keyFile->text().trimmed();
  out.startFolder = startFolder->text().trimmed();
  return out;
}

// A message box for an error text from below (English, as the log has it).
void Warn(QWidget* parent, const std::exception& e) {
  // `parent` lends its window title as well, so it must not be null; the callers here pass the
  // dialog itself.
  QMessageBox::warning(parent, parent->windowTitle(), QString::fromStdString(e.what()));
}

}  // namespace

// The Current fields are not read here, so the owner can set them after construction. The widgets
// are made first, because the connections, the captions and the first load of the list all use
// them.
TForm3::TForm3(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("TForm3"));
  setWindowTitle(QStringLiteral("Sites"));
  setFixedSize(420, 400);
  QFont font(QStringLiteral("Segoe UI"), 9);
  // Where Segoe UI is not installed, the default family takes its place at the same 9 points.
  if (!font.exactMatch()) font = QFont(QFont().family(), 9);
  setFont(font);

  lbSites = new QListWidget(this);
  lbSites->setObjectName(QStringLiteral("lbSites"));
  auto button = [this](const char* name, const char* caption) {
    return NewButton(name, QString::fromLatin1(caption), this);
  };
  btnAdd = button("btnAdd", "Add");
  btnEdit = button("btnEdit", "Edit");
  btnDelete = button("btnDelete", "Delete");
  btnUse = button("btnUse", "Use");
  btnImport = button("btnImport", "Import\u2026");
  btnClose = button("btnClose", "Close");

  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {btnAdd, btnEdit, btnDelete, btnUse}) buttons->addWidget(b);
  buttons->addSpacing(12);
  buttons->addWidget(btnImport);
  // The stretch takes up the spare height, which keeps Close at the bottom edge, away from the
  // buttons that act on sites.
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(lbSites, 1);
  layout->addLayout(buttons);

  connect(btnAdd, &QPushButton::clicked, this, [this] { btnAddClick(); });
  connect(btnEdit, &QPushButton::clicked, this, [this] { btnEditClick(); });
  connect(btnDelete, &QPushButton::clicked, this, [this] { btnDeleteClick(); });
  connect(btnUse, &QPushButton::clicked, this, [this] { btnUseClick(); });
  connect(btnImport, &QPushButton::clicked, this, [this] { btnImportClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(); });
  connect(lbSites, &QListWidget::itemSelectionChanged, this, [this] { UpdateSiteButtons(); });
  // A double click or Enter uses the site, the Delete key deletes it.
  connect(lbSites, &QListWidget::itemActivated, this, [this] { btnUseClick(); });
  auto* deleteKey = new QShortcut(QKeySequence::Delete, lbSites);
  // The shortcut works while the list itself has the focus, not from elsewhere in the dialog.
  deleteKey->setContext(Qt::WidgetShortcut);
  connect(deleteKey, &QShortcut::activated, this, [this] {
    // The shortcut does not pass through the button, so the button's state is checked here;
    // UpdateSiteButtons keeps it in step with the selection.
    if (btnDelete->isEnabled()) btnDeleteClick();
  });

  // Opening.
  ApplySitesLanguage(*this);
  TTheme::Apply(this);
  setAutoFillBackground(true);
  // The palette is taken after the theme is applied, so the theme's other colours are kept and
  // just the window background turns white.
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  LoadSiteList();
  UpdateSiteButtons();
}

// Touches captions alone, so it can run while the dialog is open without disturbing the list or
// its selection.
void TForm3::Retranslate() {
  setWindowTitle(Message(msg::SiteManager));
  btnAdd->setText(Message(msg::SitesAdd));
  btnEdit->setText(Message(msg::SitesEdit));
  btnDelete->setText(Message(msg::SitesDelete));
  btnUse->setText(Message(msg::SitesUse));
  btnImport->setText(Message(msg::SitesImport));
  btnClose->setText(Message(msg::SitesClose));
}

void TForm3::LoadSiteList() {
  FSites.clear();
  lbSites->clear();
  try {
    // The names are all fetched before the first is added. When the fetch throws, FSites is still
    // empty and the list shows no sites after the warning.
    for (const std::string& name : settings::LoadSiteNames()) FSites.push_back(QString::fromStdString(name));
  } catch (const std::exception& e) {
    Warn(this, e);
  }
  lbSites->addItems(FSites);
  // A load leaves no row selected, even if one was before. Callers follow it with
  // UpdateSiteButtons instead of relying on a selection signal.
  lbSites->clearSelection();
  lbSites->setCurrentRow(-1);
}

void TForm3::UpdateSiteButtons() {
  const bool selected = !lbSites->selectedItems().isEmpty();
  btnEdit->setEnabled(selected);
  btnDelete->setEnabled(selected);
  btnUse->setEnabled(selected);
  btnAdd->setEnabled(true);
  btnImport->setEnabled(true);
  btnClose->setEnabled(true);
}

// An empty string stands for no selection; Edit, Delete and Use return at once on it.
QString TForm3::SelectedName() const {
  const QList<QListWidgetItem*> items = lbSites->selectedItems();
  return items.isEmpty() ? QString() : items.front()->text();
}

// Takes its values from the Current fields, not from the selected row, so a caller sets them
// first. On false the user has already been told why, and btnEditClick relies on that result to
// keep the old section.
bool TForm3::SaveSite(const QString& name) {
  TSiteInfo site;
  site.Name = name.toStdString();
  site.Host = CurrentHost.toStdString();
  site.Port = CurrentPort;
  site.User = CurrentUser.toStdString();
  site.Pass = CurrentPass.toStdString();
  site.TLS = CurrentTLS;
  site.PassLocked = CurrentPassLocked;
  site.Protocol = CurrentProtocol;
  site.KeyFile = CurrentKeyFile.toStdString();
  site.StartFolder = CurrentStartFolder.toStdString();
  // The file cannot hold every name (a "]" or a line break would break its
  // section header): such a name is refused rather than saved broken.
  if (const std::string problem = settings::SiteNameProblem(site.Name); !problem.empty()) {
    QMessageBox::warning(this, windowTitle(), QString::fromStdString(problem));
    return false;
  }
  try {
    settings::SaveSite(site);
  } catch (const std::exception& e) {
    Warn(this, e);
    return false;
  }
  return true;
}

void TForm3::btnAddClick() {
  if (CurrentHost.trimmed().isEmpty()) {
    QMessageBox::information(this, windowTitle(), Message(msg::SitesEnterServerFirst));
    return;
  }
  bool ok = false;
  const QString name = QInputDialog::getText(this, Message(msg::SitesAddTitle), Message(msg::SitesName),
                                             QLineEdit::Normal, CurrentHost, &ok)
                           .trimmed();
  // A name of nothing but spaces is empty after trimming and counts as a cancel.
  if (!ok || name.isEmpty()) return;
  // SaveSite reports its own failure, so the result is not needed here and the list is read again
  // either way.
  SaveSite(name);
  LoadSiteList();
  UpdateSiteButtons();
}

void TForm3::btnEditClick() {
  // Kept through the whole edit: the old section has to be found again after the new name is
  // written.
  const QString oldName = SelectedName();
  if (oldName.isEmpty()) return;
  TSiteInfo site;
  try {
    site = settings::ReadSite(oldName.toStdString());
  } catch (const std::exception& e) {
    Warn(this, e);
    return;
  }
  SiteFields values;
  values.name = oldName;
  values.host = Qs(site.Host);
  values.port = QString::number(site.Port);
  values.user = Qs(site.User);
  values.pass = Qs(site.Pass);
  values.protocol = site.Protocol;
  values.tls = site.TLS;
  values.keyFile = Qs(site.KeyFile);
  values.startFolder = Qs(site.StartFolder);
  // The locked flag merely changes the placeholder of the password box, to explain why it is
  // empty.
  const std::optional<SiteFields> fields = AskSiteFields(this, values, site.PassLocked);
  if (!fields) return;
  const QString newName = fields->name.trimmed();
  // Still ahead of the first change to a Current field, so a cancelled or nameless edit leaves
  // them as they were.
  if (newName.isEmpty()) return;
  CurrentHost = fields->host.trimmed();
  CurrentPort = WholeNumber(fields->port, 21);
  CurrentUser = fields->user.trimmed();
  CurrentPass = fields->pass;
  CurrentTLS = fields->tls;
  CurrentProtocol = fields->protocol;
  CurrentKeyFile = fields->keyFile;
  CurrentStartFolder = fields->startFolder;
  // A password that could not be opened stays stored unless one is typed.
  CurrentPassLocked = site.PassLocked && CurrentPass.isEmpty();
  // From "Home" to "home" is no rename: both names mean the same section, and deleting the old one
  // would remove the site just saved. From "Home" to "Office" is one, and "Home" has to go.
  const bool renamed = !SameIgnoringAsciiCase(newName, oldName);
  // The old section goes only once the new one is safely written, with the
  // locked password carried over as it is stored.
  if (SaveSite(newName) && renamed) {
    try {
      // The copy reads the old section, so it comes before the delete. If it throws, the delete is
      // skipped and the old site keeps its password.
      if (CurrentPassLocked) settings::CopyStoredPassword(Std(oldName), Std(newName));
      settings::DeleteSite(oldName.toStdString());
    } catch (const std::exception& e) {
      Warn(this, e);
    }
  }
  // Read again even after a failed save, so that the list shows what is stored.
  LoadSiteList();
  UpdateSiteButtons();
}

void TForm3::btnDeleteClick() {
  const QString name = SelectedName();
  if (name.isEmpty()) return;
  QMessageBox box(QMessageBox::Question, windowTitle(),
                  Qs(lang::FormatMessage(msg::SitesConfirmDelete, Std(name))), QMessageBox::NoButton, this);
  box.setObjectName(QStringLiteral("DeleteSiteQuestion"));
  // The order matters: the captions in the next line are matched to the buttons by position,
  // Delete to Yes and Keep to No.
  const QList<QAbstractButton*> buttons{box.addButton(QMessageBox::Yes), box.addButton(QMessageBox::No)};
  SetMessagesWithMnemonics(buttons, {msg::DeleteCaption, msg::BtnKeep});
  // Enter and Escape both keep the site; deleting takes a deliberate choice.
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;
  try {
    settings::DeleteSite(name.toStdString());
  } catch (const std::exception& e) {
    Warn(this, e);
  }
  LoadSiteList();
  UpdateSiteButtons();
}

void TForm3::btnUseClick() {
  const QString name = SelectedName();
  if (name.isEmpty()) return;
  TSiteInfo site;
  try {
    // A site that cannot be read leaves the dialog open, so another can be chosen.
    site = settings::ReadSite(name.toStdString());
  } catch (const std::exception& e) {
    Warn(this, e);
    return;
  }
  // An empty std::function throws when called, hence the check. The handler runs before accept(),
  // while the dialog is still open.
  if (OnSiteSelected) OnSiteSelected(site);
  accept();
}

// Closes with the Rejected result, which undoes nothing: adds, edits and deletes were written as
// they were made.
void TForm3::btnCloseClick() { reject(); }

void TForm3::btnImportClick() {
  // False means that no site was written, so the list and its selection can stay.
  if (ImportSites(this)) {
    LoadSiteList();
    UpdateSiteButtons();
  }
}

}  // namespace wendmark::ui
