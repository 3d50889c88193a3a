// The main window's handling of the worker's events: each reaches the
// parts it concerns. The worker never waits for the window, except for the
// answer to an overwrite question, which a dialog that does not block the
// event loop gives.
#include <QFileIconProvider>
#include <utility>

#include "client/ui/command_status.h"
#include "client/ui/local_pane.h"
#include "client/ui/main_window.h"
#include "client/ui/overwrite_dialog.h"
#include "client/ui/passphrase_dialog.h"
#include "client/ui/remote_pane.h"
#include "client/ui/status_bar.h"
#include "client/ui/texts.h"
#include "client/ui/transfer_controller.h"
#include "client/ui/trust_dialog.h"
#include "client/ui/widgets.h"
#include "lang/catalogue.h"
#include "settings/data_locations.h"
#include "settings/key_passphrases.h"

namespace wendmark::ui {

namespace msg = lang::msg;

namespace {

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

void TForm2::WorkerStatus(const QString& text) { FStatus->ShowText(text); }

void TForm2::WorkerCommandEnded(const TCommandOutcome& outcome) {
  if (outcome.Kind == ftpConnect) {
    FConnecting = false;
    CloseQuestion();  // a trust question's wait is over
    ++FConnectsEnded;
    if (FConnectsEnded == FStartFolderConnect && outcome.Result != TCommandResult::Done) FStartFolder.clear();
  }
  if (outcome.Kind == ftpDeleteTree) {
    FBusyTree = false;
    UpdateButtons();
  }
  // Downloaded files, also of a download cut short, belong in the local pane.
  if (outcome.LocalChanged) RefreshLocalList();
  if (outcome.Kind == ftpUpload || outcome.Kind == ftpDownload) {
    if (!FPlanned.empty()) FPlanned.pop_front();
    CloseQuestion();  // its wait is over
  }
  int status = StatusAfter(outcome, FConnected);
  if (outcome.Kind == ftpList && FListAfterConnect && status == msg::StatusReady) status = msg::Connected;
  const bool firstListing = outcome.Kind == ftpList && FListAfterConnect;
  if (outcome.Kind == ftpList) FListAfterConnect = false;
  if (status >= 0) FStatus->ShowMessage(status);
  if (firstListing && FConnected && !FStartFolder.empty() && FConnectsEnded == FStartFolderConnect) {
    FLoginFolder = FRemoteDir;
    FStartFolderCheck = true;
    FStartFolderListed = false;
    FStartFolderAsked = std::exchange(FStartFolder, {});
    PostSimple(ftpChangeDir, FStartFolderAsked);
  } else if (outcome.Kind == ftpChangeDir && FStartFolderCheck) {
    FStartFolderCheck = false;
    // A server that refuses the folder stays in the login folder; one that
    // takes any path shows the failure when it lists it, and the window
    // then goes back to the login folder.
    const bool stayed = FRemoteDir == FLoginFolder && WithoutTrailingSlash(FStartFolderAsked) != FLoginFolder;
    if (!FStartFolderListed || stayed) {
      AddLog(Qs(lang::FormatMessage(msg::StartFolderFailed, FStartFolderAsked)));
      if (!FStartFolderListed && FConnected && !FLoginFolder.empty()) PostSimple(ftpChangeDir, FLoginFolder);
    }
  }
  UpdateButtons();
}

void TForm2::RefreshLocalList() {
  if (!IsExistingFolder(LocalDir())) return;
  try {
    FLocal->Refresh();
  } catch (const std::exception& e) {
    AddLog(QStringLiteral("Local list refresh: ") + Qs(e.what()));
  }
}

void TForm2::WorkerConnected(bool connected) {
  FConnected = connected;
  FConnecting = false;
  FBusyTransfer = false;
  FBusyTree = false;
  FStatus->TransferEnd();
  if (connected) {
    FRemoteDir.assign(1, '/');
    FListAfterConnect = true;
    PostSimple(ftpList);
  } else {
    FStartFolderCheck = false;
    ClearRemoteList();
    CloseQuestion();
  }
  UpdateButtons();
  AddLog(connected ? QStringLiteral("Connected") : QStringLiteral("Disconnected"));
}

void TForm2::WorkerTransferBegin() {
  FStatus->TransferPlanned(FPlanned.empty() ? -1 : FPlanned.front());
  FStatus->TransferBegin();
  FBusyTransfer = true;
  UpdateButtons();
}

void TForm2::WorkerTransferEnd() {
  FStatus->TransferEnd();
  FBusyTransfer = false;
  UpdateButtons();
}

void TForm2::WorkerProgress(int64_t done, int64_t total) { FStatus->TransferProgress(done, total); }

void TForm2::WorkerTransferItem(const TTransferItem& item) {
  FStatus->TransferPlanned(FPlanned.empty() ? -1 : FPlanned.front());
  FStatus->TransferItem(item);
}

// The worker waits for the answer; the dialog does not block the window's
// event loop, and Escape or closing it skips the file.
void TForm2::WorkerOverwriteQuestion(const TOverwriteQuestion& question, TOverwriteReply reply) {
  CloseQuestion();
  auto* dialog = new TOverwriteDialog(question, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::finished, this, [dialog, reply] { reply->Give(dialog->Answer()); });
  FQuestion = dialog;
  dialog->open();
}

// The connect waits for the answer; Escape or closing the dialog refuses.
void TForm2::WorkerTrustQuestion(const TTrustQuestion& question, TTrustReply reply) {
  CloseQuestion();
  auto* dialog = new TTrustDialog(question, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::finished, this, [dialog, reply] { reply->Give(dialog->Choice()); });
  FQuestion = dialog;
  dialog->open();
}

// The login waits for the answer; Escape or closing the dialog skips the key.
void TForm2::WorkerPassphraseQuestion(const TPassphraseQuestion& question, TPassphraseReply reply) {
  CloseQuestion();
  auto* dialog = new TPassphraseDialog(question, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::finished, this, [dialog, reply] { reply->Give(dialog->Answer()); });
  FQuestion = dialog;
  dialog->open();
}

void TForm2::RememberPassphrase(const TPassphraseToRemember& kept) {
  try {
    settings::RememberKeyPassphrase(settings::SettingsFilePath(), settings::ProtectionKeyFile(), kept.KeyFile,
                                    kept.Passphrase);
  } catch (const std::exception& e) {
    AddLog(Qs(e.what()));  // the passphrase is asked for again next time
  }
}

void TForm2::CloseQuestion() {
  if (FQuestion) FQuestion->reject();
}

void TForm2::WorkerDirectory(const std::string& dir) {
  if (dir.empty()) return;
  FRemoteDir = dir;
  FRemote->ShowFolder(dir);
  UpdateButtons();
}

void TForm2::WorkerFileList(TFTPListing* list) {
  if (FStartFolderCheck) FStartFolderListed = list != nullptr;
  FRemote->ShowListing(list);
  FRemote->ShowFolder(FRemoteDir);
  UpdateButtons();
}

void TForm2::ClearRemoteList() {
  FRemote->ShowListing(nullptr);
  FRemoteDir.clear();
  UpdateButtons();
}

void TForm2::LoadRemoteIcons() {
  const QFileIconProvider icons;
  FFolderIcon = icons.icon(QFileIconProvider::Folder);
  FFileIcon = icons.icon(QFileIconProvider::File);
  FLocal->SetIcons(FFolderIcon, FFileIcon);
  if (FFolderIcon.isNull() || FFileIcon.isNull()) {
    AddLog(QStringLiteral("Remote list icons unavailable"));
    return;
  }
  FRemote->SetIcons(FFolderIcon, FFileIcon);
}

}  // namespace wendmark::ui
