/*
 * Leads the user through taking over saved sites from FileZilla, WinSCP or an SSH configuration.
 * ImportSites runs the steps in order: AskSource names the file, ReadSource turns it into
 * candidates, AskChosen lets the user untick some, and AskReplace settles names that exist
 * already. The choices and decisions are lists parallel to the candidates, matched by index, so no
 * step may reorder them. The sites file is written by the last step alone, AddImported; cancelling
 * either dialog before it ends the import with nothing changed.
 */
#include "client/ui/site_import_dialog.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <exception>
#include <optional>
#include <vector>

#include "client/ui/connection_bar.h"
#include "client/ui/texts.h"
#include "client/ui/theme.h"
#include "client/ui/widgets.h"
#include "engine/sftp/ssh_config.h"
#include "lang/catalogue.h"
#include "platform/paths.h"
#include "settings/data_locations.h"
#include "settings/site_import.h"

namespace wendmark::ui {

namespace msg = lang::msg;
namespace fs = std::filesystem;
using settings::ImportCandidate;
using settings::ImportDecision;
using settings::ImportPreview;

namespace {

// The kinds in the order the box offers them.
enum Kind { kFileZilla, kWinScp, kSshConfig };

// Empty when there is no home folder, so that no relative ".ssh/config" is made up.
fs::path DefaultSshConfig() {
  const fs::path home = platform::HomeFolder();
  return home.empty() ? fs::path() : home / ".ssh" / "config";
}

// `kind` holds the index of the box, which has the values of Kind. `file` may be empty, as the
// dialog does not insist on one.
struct Source {
  int kind = kFileZilla;
  QString file;
};

// The kind and the file; nothing when cancelled.
std::optional<Source> AskSource(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("dlgImportSource"));
  dialog.setWindowTitle(Message(msg::ImportTitle));
  // The entries must stay in the order of Kind, because the index is compared with its values
  // below and in ReadSource.
  QComboBox* kind = NewCombo(
      "cboImportKind",
      {Message(msg::ImportKindFileZilla), Message(msg::ImportKindWinScp), Message(msg::ImportKindSsh)},
      &dialog);
  QLineEdit* file = NewEdit("edtImportFile", QString(), &dialog);
  file->setMinimumWidth(320);
  QPushButton* browse = NewButton("btnImportBrowse", Message(msg::BtnBrowse), &dialog);
  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(file, 1);
  fileRow->addWidget(browse);
  auto* form = new QFormLayout;
  form->addRow(Message(msg::ImportFrom), kind);
  form->addRow(Message(msg::ImportFile), fileRow);
  // The SSH configuration has one usual place: it is offered at once.
  QObject::connect(kind, &QComboBox::currentIndexChanged, &dialog, [kind, file] {
    // The path is filled in only where the field is blank, and taken out again only while it is
    // still exactly that path. Going from SSH to WinSCP thus empties an untouched field, but a
    // path the user typed survives each change of kind.
    const QString ssh = Qs(DefaultSshConfig().string());
    if (kind->currentIndex() == kSshConfig && file->text().trimmed().isEmpty()) {
      file->setText(ssh);
    } else if (kind->currentIndex() != kSshConfig && file->text() == ssh) {
      file->clear();
    }
  });
  QObject::connect(browse, &QPushButton::clicked, &dialog, [&dialog, kind, file] {
    // The SSH configuration gets no filter, since its usual file name has no extension to filter
    // by.
    const QString filter = kind->currentIndex() == kFileZilla ? QStringLiteral("sitemanager.xml (*.xml)")
                           : kind->currentIndex() == kWinScp  ? QStringLiteral("WinSCP.ini (*.ini)")
                                                              : QString();
    const QString chosen =
        QFileDialog::getOpenFileName(&dialog, Message(msg::ImportFile), file->text().trimmed(), filter);
    // A cancelled file chooser returns an empty string, which must not wipe out the path already
    // entered.
    if (!chosen.isEmpty()) file->setText(chosen);
  });
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(form);
  layout->addWidget(buttons);
  TTheme::Apply(&dialog);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return Source{kind->currentIndex(), file->text().trimmed()};
}

// The candidates of the source; throws what the readers throw.
ImportPreview ReadSource(const Source& source) {
  // The two site managers have readers that take the file directly. The SSH configuration is first
  // parsed here and its hosts are then handed on in the form the import expects.
  if (source.kind != kSshConfig) {
    const auto kind =
        source.kind == kFileZilla ? settings::ImportKind::FileZillaSites : settings::ImportKind::WinScpIni;
    return settings::ReadImport(kind, fs::path(Std(source.file)));
  }
  const fs::path file(Std(source.file));
  // An empty field and the usual path both mean the default configuration. The paths are compared
  // as text, so another spelling of the same file goes through Load, which has to be given the
  // home folder and the user name.
  const sftp::SshConfig config =
      file.empty() || file == DefaultSshConfig()
          ? sftp::SshConfig::LoadDefault()
          : sftp::SshConfig::Load(file, {platform::HomeFolder(), Std(qEnvironmentVariable("USER"))});
  std::vector<settings::SshHostForImport> hosts;
  // Each alias is resolved on its own, so a candidate carries the settings that apply to that host
  // and not just the lines under its name.
  for (const std::string& alias : config.Aliases()) {
    const sftp::SshHostConfig resolved = config.Resolve(alias);
    settings::SshHostForImport host;
    host.alias = alias;
    host.hostName = resolved.hostName;
    host.user = resolved.user;
    host.port = resolved.port;
    host.identityFiles = resolved.identityFiles;
    host.proxyJump = sftp::FormatProxyJump(resolved.proxyJump);
    host.notes = resolved.notes;
    hosts.push_back(std::move(host));
  }
  ImportPreview preview = settings::ReadSshImport(hosts);
  // Remarks on the configuration as a whole follow those of the import; both appear in the preview
  // or in the "nothing found" message.
  preview.notes.insert(preview.notes.end(), config.Notes().begin(), config.Notes().end());
  return preview;
}

// A protocol number outside the list shows as "?" and does not fail. The TLS mode is added only
// for protocols other than SFTP, and only when it is above 0.
QString ProtocolText(const settings::TSiteInfo& site) {
  const QStringList protocols = ProtocolChoices(), modes = TlsChoices();
  QString text = protocols.value(site.Protocol, QStringLiteral("?"));
  if (site.Protocol != kProtocolSftp && site.TLS > 0) text += QStringLiteral(", ") + modes.value(site.TLS);
  return text;
}

QString Joined(const std::vector<std::string>& lines, const QString& between) {
  QStringList out;
  for (const std::string& line : lines) out << Qs(line);
  return out.join(between);
}

// The candidates to take (ticked); nothing when cancelled.
std::optional<std::vector<bool>> AskChosen(QWidget* parent, const ImportPreview& preview) {
  // The answer has one entry for each candidate, in the same order. Unticking everything and
  // accepting is not a cancel: it gives a list of false values.
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("dlgImportPreview"));
  dialog.setWindowTitle(Message(msg::ImportTitle));
  dialog.resize(640, 360);
  auto* list = new QTreeWidget(&dialog);
  list->setObjectName(QStringLiteral("lvImport"));
  list->setRootIsDecorated(false);
  list->setHeaderLabels({Message(msg::SitesName), Message(msg::SitesHost), Message(msg::SitesProtocol),
                         Message(msg::ImportNotes)});
  for (const ImportCandidate& candidate : preview.candidates) {
    const settings::TSiteInfo& site = candidate.site;
    auto* item =
        new QTreeWidgetItem(list, {Qs(site.Name), Qs(site.Host) + ":" + QString::number(site.Port),
                                   ProtocolText(site), Joined(candidate.notes, QStringLiteral("; "))});
    // Each candidate starts ticked, so accepting the dialog at once takes them all.
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Checked);
    // The cell joins the notes on one line, which may be long; the tooltip gives each its own
    // line.
    item->setToolTip(3, Joined(candidate.notes, QStringLiteral("\n")));
  }
  list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(list, 1);
  if (!preview.notes.empty()) {
    QLabel* notes = NewLabel("lblImportNotes", Joined(preview.notes, QStringLiteral("\n")), &dialog);
    notes->setWordWrap(true);
    layout->addWidget(notes);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  TTheme::Apply(&dialog);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Read by position: row i belongs to candidate i, because the rows were added in that order and
  // the list is not sortable. Turning sorting on would assign the ticks to the wrong sites.
  std::vector<bool> chosen;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    chosen.push_back(list->topLevelItem(i)->checkState(0) == Qt::Checked);
  return chosen;
}

enum class Answer { Replace, Skip, ReplaceAll, SkipAll };

// Whether the site of the same name is replaced; the answers "for all" are
// offered while more such sites follow.
Answer AskReplace(QWidget* parent, const std::string& name, bool more) {
  QMessageBox box(QMessageBox::Question, Message(msg::ImportTitle),
                  Qs(lang::FormatMessage(msg::ImportSiteExists, name)), QMessageBox::NoButton, parent);
  box.setObjectName(QStringLiteral("ImportExistsQuestion"));
  QList<QAbstractButton*> buttons{box.addButton(QMessageBox::Yes), box.addButton(QMessageBox::No)};
  QList<int> texts{msg::BtnReplace, msg::BtnSkip};
  if (more) {
    buttons << box.addButton(QMessageBox::YesToAll) << box.addButton(QMessageBox::NoToAll);
    texts << msg::BtnReplaceAll << msg::BtnSkipAll;
  }
  SetMessagesWithMnemonics(buttons, texts);
  box.setDefaultButton(QMessageBox::No);
  // Escape, like Enter, skips this one site. It does not stop the import: later sites are still
  // asked about, and those already decided are kept.
  box.setEscapeButton(QMessageBox::No);
  switch (box.exec()) {
    case QMessageBox::Yes:
      return Answer::Replace;
    case QMessageBox::YesToAll:
      return Answer::ReplaceAll;
    case QMessageBox::NoToAll:
      return Answer::SkipAll;
    // Stands for No, and so for Escape and closing the box too.
    default:
      return Answer::Skip;
  }
}

}  // namespace

// Returns whether the result lists an added site; a cancel, an unreadable source or an empty one
// gives false. Errors of the reader and the writer are shown here and do not reach the caller.
bool ImportSites(QWidget* parent) {
  const std::optional<Source> source = AskSource(parent);
  if (!source) return false;
  ImportPreview preview;
  try {
    preview = ReadSource(*source);
  } catch (const std::exception& e) {
    QMessageBox::warning(parent, Message(msg::ImportTitle), Qs(e.what()));
    return false;
  }
  if (preview.candidates.empty()) {
    QString text = Message(msg::ImportNothing);
    // The notes may explain why nothing could be taken, so they are shown even without candidates.
    if (!preview.notes.empty()) text += QStringLiteral("\n\n") + Joined(preview.notes, QStringLiteral("\n"));
    QMessageBox::information(parent, Message(msg::ImportTitle), text);
    return false;
  }
  const std::optional<std::vector<bool>> chosen = AskChosen(parent, preview);
  if (!chosen) return false;

  // Nothing is written over without a question.
  std::vector<ImportDecision> decisions(preview.candidates.size(), ImportDecision::Skip);
  // Has three states: no value while each site is still asked about, then true or false once an
  // answer "for all" was given.
  std::optional<bool> replaceAll;
  for (size_t i = 0; i < decisions.size(); ++i) {
    // Unticked candidates keep the Skip that the list was filled with.
    if (!(*chosen)[i]) continue;
    const ImportCandidate& candidate = preview.candidates[i];
    if (!candidate.exists) {
      decisions[i] = ImportDecision::Add;
      continue;
    }
    bool replace = false;
    if (replaceAll) {
      replace = *replaceAll;
    } else {
      // Looks ahead only for sites that would bring up another question. With A existing, B new, C
      // existing but unticked and D existing, the question for A offers "for all" because of D,
      // and the one for D does not. "Replace all" at A then replaces D unasked, while B is added
      // and C skipped.
      bool more = false;
      for (size_t j = i + 1; j < decisions.size() && !more; ++j)
        more = (*chosen)[j] && preview.candidates[j].exists;
      const Answer answer = AskReplace(parent, candidate.site.Name, more);
      replace = answer == Answer::Replace || answer == Answer::ReplaceAll;
      if (answer == Answer::ReplaceAll || answer == Answer::SkipAll) replaceAll = replace;
    }
    decisions[i] = replace ? ImportDecision::Replace : ImportDecision::Skip;
  }

  settings::ImportResult result;
  try {
    // The first and only write, made after all questions are answered. It relies on the decisions
    // being as many as the candidates and in the same order.
    result = settings::AddImported(settings::SitesFilePath(), preview.candidates, decisions);
  } catch (const std::exception& e) {
    QMessageBox::warning(parent, Message(msg::ImportTitle), Qs(e.what()));
    return false;
  }
  // Single failures are listed without undoing the rest, so the method can still return true after
  // this warning.
  if (!result.failed.empty()) {
    QMessageBox::warning(
        parent, Message(msg::ImportTitle),
        Message(msg::ImportSomeFailed) + QStringLiteral("\n") + Joined(result.failed, QStringLiteral("\n")));
  }
  return !result.added.empty();
}

}  // namespace wendmark::ui
