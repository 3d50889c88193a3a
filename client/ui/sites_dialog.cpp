#include "client/ui/sites_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <optional>

#include "client/ui/language.h"
#include "client/ui/texts.h"
#include "client/ui/theme.h"
#include "lang/catalogue.h"

namespace wendmark::ui {

namespace msg = lang::msg;

namespace {

// Section names match this way in the file, so renames must too.
bool SameIgnoringAsciiCase(const QString& a, const QString& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    char16_t x = a[i].unicode(), y = b[i].unicode();
    if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The six fields of a site in one dialog; nothing when it is cancelled.
std::optional<QStringList> AskSiteFields(QWidget* parent, const QStringList& values) {
  QDialog dialog(parent);
  dialog.setWindowTitle(Message(msg::SitesEditTitle));
  auto* form = new QFormLayout;
  static constexpr struct {
    const char* name;
    int prompt;
  } kFields[] = {{"edtSiteName", msg::SitesName},         {"edtSiteHost", msg::SitesHost},
                 {"edtSitePort", msg::SitesPort},         {"edtSiteUser", msg::SitesUsername},
                 {"edtSitePassword", msg::SitesPassword}, {"edtSiteTLS", msg::SitesTlsHint}};
  QList<QLineEdit*> edits;
  for (int i = 0; i < 6; ++i) {
    auto* edit = new QLineEdit(values.value(i), &dialog);
    edit->setObjectName(QString::fromLatin1(kFields[i].name));
    if (i == 4) edit->setEchoMode(QLineEdit::Password);
    form->addRow(Message(kFields[i].prompt), edit);
    edits.push_back(edit);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(form);
  layout->addWidget(buttons);
  TTheme::Apply(&dialog);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  QStringList out;
  for (QLineEdit* edit : edits) out.push_back(edit->text());
  return out;
}

}  // namespace

TForm3::TForm3(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("TForm3"));
  setWindowTitle(QStringLiteral("Sites"));
  setFixedSize(420, 400);
  QFont font(QStringLiteral("Segoe UI"), 9);
  if (!font.exactMatch()) font = QFont(QFont().family(), 9);
  setFont(font);

  lbSites = new QListWidget(this);
  lbSites->setObjectName(QStringLiteral("lbSites"));
  auto button = [this](const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromLatin1(caption), this);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
  };
  btnAdd = button("btnAdd", "Add");
  btnEdit = button("btnEdit", "Edit");
  btnDelete = button("btnDelete", "Delete");
  btnUse = button("btnUse", "Use");
  btnClose = button("btnClose", "Close");

  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {btnAdd, btnEdit, btnDelete, btnUse}) buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(lbSites, 1);
  layout->addLayout(buttons);

  connect(btnAdd, &QPushButton::clicked, this, [this] { btnAddClick(); });
  connect(btnEdit, &QPushButton::clicked, this, [this] { btnEditClick(); });
  connect(btnDelete, &QPushButton::clicked, this, [this] { btnDeleteClick(); });
  connect(btnUse, &QPushButton::clicked, this, [this] { btnUseClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(); });
  connect(lbSites, &QListWidget::itemSelectionChanged, this, [this] { UpdateSiteButtons(); });
  connect(lbSites, &QListWidget::itemDoubleClicked, this, [this] { btnUseClick(); });

  // Opening.
  ApplySitesLanguage(*this);
  TTheme::Apply(this);
  setAutoFillBackground(true);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  LoadSiteList();
  UpdateSiteButtons();
}

void TForm3::Retranslate() {
  setWindowTitle(Message(msg::SiteManager));
  btnAdd->setText(Message(msg::SitesAdd));
  btnEdit->setText(Message(msg::SitesEdit));
  btnDelete->setText(Message(msg::SitesDelete));
  btnUse->setText(Message(msg::SitesUse));
  btnClose->setText(Message(msg::SitesClose));
}

void TForm3::LoadSiteList() {
  FSites.clear();
  lbSites->clear();
  try {
    for (const std::string& name : settings::LoadSiteNames()) FSites.push_back(QString::fromStdString(name));
  } catch (const std::exception& e) {
    QMessageBox::warning(this, windowTitle(), QString::fromStdString(e.what()));
  }
  lbSites->addItems(FSites);
  lbSites->clearSelection();
  lbSites->setCurrentRow(-1);
}

void TForm3::UpdateSiteButtons() {
  const bool selected = !lbSites->selectedItems().isEmpty();
  btnEdit->setEnabled(selected);
  btnDelete->setEnabled(selected);
  btnUse->setEnabled(selected);
  btnAdd->setEnabled(true);
  btnClose->setEnabled(true);
}

QString TForm3::SelectedName() const {
  const QList<QListWidgetItem*> items = lbSites->selectedItems();
  return items.isEmpty() ? QString() : items.front()->text();
}

bool TForm3::SaveSite(const QString& name) {
  TSiteInfo site;
  site.Name = name.toStdString();
  site.Host = CurrentHost.toStdString();
  site.Port = CurrentPort;
  site.User = CurrentUser.toStdString();
  site.Pass = CurrentPass.toStdString();
  site.TLS = CurrentTLS;
  // The file cannot hold every name (a "]" or a line break would break its
  // section header): such a name is refused rather than saved broken.
  if (const std::string problem = settings::SiteNameProblem(site.Name); !problem.empty()) {
    QMessageBox::warning(this, windowTitle(), QString::fromStdString(problem));
    return false;
  }
  try {
    settings::SaveSite(site);
  } catch (const std::exception& e) {
    QMessageBox::warning(this, windowTitle(), QString::fromStdString(e.what()));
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
  if (!ok || name.isEmpty()) return;
  SaveSite(name);
  LoadSiteList();
  UpdateSiteButtons();
}

void TForm3::btnEditClick() {
  const QString oldName = SelectedName();
  if (oldName.isEmpty()) return;
  TSiteInfo site;
  try {
    site = settings::ReadSite(oldName.toStdString());
  } catch (const std::exception& e) {
    QMessageBox::warning(this, windowTitle(), QString::fromStdString(e.what()));
    return;
  }
  const std::optional<QStringList> fields =
      AskSiteFields(this, {oldName, QString::fromStdString(site.Host), QString::number(site.Port),
                           QString::fromStdString(site.User), QString::fromStdString(site.Pass),
                           QString::number(site.TLS)});
  if (!fields) return;
  const QString newName = fields->at(0).trimmed();
  if (newName.isEmpty()) return;
  CurrentHost = fields->at(1).trimmed();
  CurrentPort = WholeNumber(fields->at(2), 21);
  CurrentUser = fields->at(3).trimmed();
  CurrentPass = fields->at(4);
  CurrentTLS = WholeNumber(fields->at(5), 0);
  // The old section goes only once the new one is safely written.
  if (SaveSite(newName) && !SameIgnoringAsciiCase(newName, oldName)) {
    try {
      settings::DeleteSite(oldName.toStdString());
    } catch (const std::exception& e) {
      QMessageBox::warning(this, windowTitle(), QString::fromStdString(e.what()));
    }
  }
  LoadSiteList();
  UpdateSiteButtons();
}

void TForm3::btnDeleteClick() {
  const QString name = SelectedName();
  if (name.isEmpty()) return;
  try {
    settings::DeleteSite(name.toStdString());
  } catch (const std::exception& e) {
    QMessageBox::warning(this, windowTitle(), QString::fromStdString(e.what()));
  }
  LoadSiteList();
  UpdateSiteButtons();
}

void TForm3::btnUseClick() {
  const QString name = SelectedName();
  if (name.isEmpty()) return;
  TSiteInfo site;
  try {
    site = settings::ReadSite(name.toStdString());
  } catch (const std::exception& e) {
    QMessageBox::warning(this, windowTitle(), QString::fromStdString(e.what()));
    return;
  }
  if (OnSiteSelected) OnSiteSelected(site);
  accept();
}

void TForm3::btnCloseClick() { reject(); }

}  // namespace wendmark::ui
