/*
 * Runs the settings page: the language box, the chain from update check through download to the
 * start of the updater, and the feedback form. Clicks arrive on the window's thread, slow work
 * goes elsewhere, and its results return as steps handed to a copy of `dispatcher`, which alone
 * may touch the widgets. `download_` marks a download in progress and FbBusy a post in progress;
 * each blocks a second one until its closing method, DownloadDone or FeedbackSent, has run. The
 * owner must set `dispatcher`, `programFile` and `versionText` before the buttons are used.
 */
#include "client/ui/settings_tab.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <atomic>
#include <thread>

#include "client/ui/texts.h"
#include "client/ui/widgets.h"
#include "lang/catalogue.h"
#include "services/update_launch.h"
#include "settings/service_addresses.h"

namespace wendmark::ui {

namespace msg = lang::msg;
namespace fs = std::filesystem;

namespace {

QString MinWordsHint() { return Qs(lang::FormatMessage(msg::FeedbackMinWords, services::kFeedbackMinWords)); }

}  // namespace

// Shared by the window and the download thread. Only `cancel` changes while the thread runs, hence
// the atomic; the other two are filled in before it starts, so they can be read without a lock.
struct SettingsTab::Download {
  std::atomic<bool> cancel{false};
  services::TUpdateInfo info;
  QString text;  // "Downloading <version>..."
};

SettingsTab::SettingsTab(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("TabSettings"));
  auto* grid = new QGridLayout(this);
  lblLanguage = NewLabel("lblLanguage", QStringLiteral("Language"), this);
  // Created empty: the names come with FillLanguages, which also chooses the entry.
  cboLanguage = NewCombo("cboLanguage", {}, this);
  grid->addWidget(lblLanguage, 0, 0);
  grid->addWidget(cboLanguage, 0, 1);
  lblUpdate = NewLabel("lblUpdate", QStringLiteral("Updates"), this);
  btnCheckUpdate = NewButton("btnCheckUpdate", QStringLiteral("Check for updates"), this);
  lblUpdateInfo = NewLabel("lblUpdateInfo", QString(), this);
  lblUpdateInfo->setWordWrap(true);
  grid->addWidget(lblUpdate, 1, 0);
  grid->addWidget(btnCheckUpdate, 1, 1);
  grid->addWidget(lblUpdateInfo, 1, 2);
  lblSettingsHint = NewLabel("lblSettingsHint", QString(), this);
  lblSettingsHint->setWordWrap(true);
  lblFbEmail = NewLabel("lblFbEmail", QString(), this);
  EditFbEmail = NewEdit("EditFbEmail", QString(), this);
  lblFbMsg = NewLabel("lblFbMsg", QString(), this);
  MemoFb = new QPlainTextEdit(this);
  MemoFb->setObjectName(QStringLiteral("MemoFb"));
  btnFbSend = NewButton("btnFbSend", QString(), this);
  lblFbStatus = NewLabel("lblFbStatus", QString(), this);
  lblFbStatus->setWordWrap(true);
  grid->addWidget(lblSettingsHint, 2, 0, 1, 3);
  grid->addWidget(lblFbEmail, 3, 0);
  grid->addWidget(EditFbEmail, 3, 1, 1, 2);
  grid->addWidget(lblFbMsg, 4, 0, Qt::AlignTop);
  grid->addWidget(MemoFb, 4, 1, 1, 2);
  grid->addWidget(btnFbSend, 5, 1);
  grid->addWidget(lblFbStatus, 5, 2);
  grid->setColumnStretch(2, 1);
  grid->setRowStretch(4, 1);

  // The box signals changes made by code as well as by the user. Without the test, filling it or
  // selecting an entry would look like a pick.
  connect(cboLanguage, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (!filling_) emit languagePicked(index);
  });
  connect(btnCheckUpdate, &QPushButton::clicked, this, [this] { btnCheckUpdateClick(); });
  connect(btnFbSend, &QPushButton::clicked, this, [this] { btnFbSendClick(); });
  // Every change of the fields is a signal: nothing polls them.
  connect(EditFbEmail, &QLineEdit::textChanged, this, [this] { FbInputChange(); });
  connect(MemoFb, &QPlainTextEdit::textChanged, this, [this] { FbInputChange(); });
  // These fields have no signals for gaining and losing the focus, so eventFilter watches for
  // both.
  EditFbEmail->installEventFilter(this);
  MemoFb->installEventFilter(this);
}

// Only the flag is set and nobody waits, so closing the window is not held up by the network. The
// thread holds its own reference to the Download, which therefore stays valid after this object is
// gone.
SettingsTab::~SettingsTab() {
  // A download still running stops; its thread finishes alone.
  if (download_) download_->cancel = true;
}

void SettingsTab::Retranslate() {
  lblLanguage->setText(Message(msg::LblLanguage));
  lblSettingsHint->setText(Message(msg::FeedbackIntro));
  lblFbEmail->setText(Message(msg::FeedbackEmail));
  lblFbMsg->setText(Message(msg::FeedbackMessage));
  // The caption follows FbBusy, so that a change of language during a post does not bring back the
  // "send" text.
  btnFbSend->setText(Message(FbBusy ? msg::FeedbackSending : msg::BtnSendFeedback));
}

void SettingsTab::FillLanguages(int current) {
  // clear() moves the index to -1 and the first added item moves it to 0, and both signal. The
  // flag keeps these steps from being reported as picks; it must be down again at the end, or real
  // picks would be lost.
  filling_ = true;
  const int keep = cboLanguage->currentIndex();
  cboLanguage->clear();
  for (std::string_view name : lang::LanguageNames) cboLanguage->addItem(Qs(name));
  if (keep >= 0 && keep < cboLanguage->count()) cboLanguage->setCurrentIndex(keep);
  cboLanguage->setCurrentIndex(current);
  filling_ = false;
}

// Shows a choice that was made elsewhere, without raising languagePicked for it.
void SettingsTab::SelectLanguage(int index) {
  filling_ = true;
  cboLanguage->setCurrentIndex(index);
  filling_ = false;
}

int SettingsTab::LanguageIndex() const { return cboLanguage->currentIndex(); }

bool SettingsTab::eventFilter(QObject* watched, QEvent* event) {
  if (watched == EditFbEmail || watched == MemoFb) {
    if (event->type() == QEvent::FocusIn) FbEnter(static_cast<QWidget*>(watched));
    if (event->type() == QEvent::FocusOut) FbExit(static_cast<QWidget*>(watched));
  }
  // The event is passed on and not consumed, so the fields still handle their focus as usual.
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- update

void SettingsTab::btnCheckUpdateClick() {
  // Stays disabled until ShowUpdateCheckResult runs. A check that cannot even start ends there
  // too, through the catch below.
  btnCheckUpdate->setEnabled(false);
  lblUpdateInfo->setText(QStringLiteral("Checking for updates..."));
  // Copied so that the callback does not have to read the member through `this`, which may be gone
  // by the time the answer comes. `this` is used only inside the step given to the dispatcher.
  const UiDispatcher ui = dispatcher;
  try {
    services::UpdateCheckAsync(
        settings::UpdateDocumentURL(),
        [ui, this](services::TUpdateInfo info, int32_t build) {
          ui([this, info = std::move(info), build] { ShowUpdateCheckResult(info, build); });
        },
        programFile());
  } catch (const std::exception& e) {
    // Dressed up as an ordinary result with its error set. The error is looked at first, so the
    // build number -1 is not used.
    services::TUpdateInfo failed;
    failed.Error = e.what();
    ShowUpdateCheckResult(failed, -1);
  }
}

// Handles an error first, then a newer version, and takes the rest as up to date. `info` is taken
// by value so that it can be moved on into InstallUpdate.
void SettingsTab::ShowUpdateCheckResult(services::TUpdateInfo info, int32_t runningBuild) {
  // An answer that arrives during a download must not free the button; DownloadDone does that.
  btnCheckUpdate->setEnabled(!download_);
  if (!info.Error.empty()) {
    lblUpdateInfo->setText(QStringLiteral("Update check failed: ") + Qs(info.Error));
    return;
  }
  const QString version = Qs(info.Version);
  if (services::IsUpdateNewer(info, runningBuild)) {
    lblUpdateInfo->setText(QStringLiteral("Version ") + version + QStringLiteral(" is available."));
    const auto answer =
        QMessageBox::question(window(), window()->windowTitle(),
                              QStringLiteral("A new version (") + version +
                                  QStringLiteral(") is available. Download and install it now?"),
                              QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) InstallUpdate(std::move(info));
    return;
  }
  lblUpdateInfo->setText(QStringLiteral("You have the latest version (") + version + QStringLiteral(")."));
}

// The download shows its progress in a dialog with Cancel; a cancelled or
// failed download leaves no executable behind. It runs on a thread of its
// own, which hands each step back through the dispatcher.
void SettingsTab::InstallUpdate(services::TUpdateInfo info) {
  // One download at a time: a second request is dropped without a message.
  if (download_) return;
  const fs::path folder = programFile().parent_path();
  std::error_code ec;
  // Looked for before the download, since without the updater the downloaded file could not be
  // installed. With the error code overload a failed lookup counts as "not found" and does not
  // throw.
  if (!fs::exists(folder / services::kUpdaterFileName, ec)) {
    lblUpdateInfo->setText(QStringLiteral("Updater not found in ") + Qs(folder.string()));
    return;
  }
  auto download = std::make_shared<Download>();
  download->info = std::move(info);
  download->text = QStringLiteral("Downloading ") + Qs(download->info.Version) + QStringLiteral("...");
  download_ = download;
  lblUpdateInfo->setText(download->text);
  btnCheckUpdate->setEnabled(false);

  // The range is in thousandths, which also keeps large byte counts out of the dialog's int
  // values.
  progress_ = new QProgressDialog(download->text, QStringLiteral("Cancel"), 0, 1000, this);
  progress_->setObjectName(QStringLiteral("UpdateProgress"));
  progress_->setWindowModality(Qt::ApplicationModal);
  progress_->setMinimumDuration(0);
  // Left on, these two would hide or reset the dialog as soon as the bar reached 1000, although
  // the file may still be going through verification. DownloadDone closes it instead.
  progress_->setAutoClose(false);
  progress_->setAutoReset(false);
  // Cancel merely raises the flag. The button stays disabled and `download_` stays set until the
  // thread has noticed it and DownloadDone has run.
  connect(progress_, &QProgressDialog::canceled, this, [download] { download->cancel = true; });
  progress_->show();

  const UiDispatcher ui = dispatcher;
  std::thread([ui, download, this] {
    // At most ten reports a second reach the window.
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const services::TUpdateDownload result = services::UpdateDownloadAndVerify(
        download->info, services::UpdateDownloadFolder(),
        [&](int64_t done, int64_t whole) {
          const auto now = std::chrono::steady_clock::now();
          // The start time lies a second back, so the first report always passes. Those within 100
          // ms of the last one sent are dropped, possibly the final one too; the end is told by
          // DownloadDone, not by the progress.
          if (now - last < std::chrono::milliseconds(100)) return;
          last = now;
          ui([this, done, whole] { DownloadProgress(done, whole); });
        },
        &download->cancel);
    ui([this, result] { DownloadDone(result); });
  }).detach();
}

void SettingsTab::DownloadProgress(int64_t done, int64_t total) {
  // A report that is run after the dialog or the download has been cleared away is ignored.
  if (!progress_ || !download_) return;
  // When the transfer does not know its size, the size from the update information serves. If that
  // is missing too, only the byte count is shown and the bar stays put.
  if (total <= 0) total = download_->info.ExeSize;
  QString text = download_->text + QStringLiteral("\n") + QString::number(done) + QStringLiteral(" bytes");
  if (total > 0) {
    // 1234567 of 5000000 bytes give 246 thousandths, and the text shows 24%. The cap keeps the bar
    // within its range if more arrives than was announced.
    const int64_t permille = std::min<int64_t>(1000, done * 1000 / total);
    text += QStringLiteral(" of ") + QString::number(total) + QStringLiteral(" (") +
            QString::number(permille / 10) + QStringLiteral("%)");
    progress_->setValue(static_cast<int>(permille));
  }
  progress_->setLabelText(text);
}

void SettingsTab::DownloadDone(const services::TUpdateDownload& result) {
  if (progress_) {
    // close() makes the dialog emit `canceled` once more. That only raises the flag of a thread
    // that has already delivered its result.
    progress_->close();
    progress_->deleteLater();
    progress_ = nullptr;
  }
  // Cleared before the result is looked at, so that a failure also leaves the page ready for
  // another try.
  download_.reset();
  btnCheckUpdate->setEnabled(true);
  if (!result.Ok) {
    lblUpdateInfo->setText(QStringLiteral("Download failed: ") + Qs(result.Error));
    return;
  }
  const fs::path program = programFile();
  const fs::path folder = program.parent_path();
  const UiDispatcher ui = dispatcher;
  // The client asks to be closed only once the updater is known to have started. If it did not,
  // the window stays open and shows the reason.
  services::UpdateLaunchUpdaterAsync(
      folder / services::kUpdaterFileName, services::UpdaterArguments(program, result.File), folder,
      [ui, this](bool ok, const std::string& err) {
        ui([this, ok, err] {
          if (ok) {
            emit closeRequested();
          } else {
            lblUpdateInfo->setText(QStringLiteral("Cannot start updater: ") + Qs(err));
          }
        });
      });
}

// ---------------------------------------------------------------- feedback

bool SettingsTab::IsValidEmail(const QString& text) const { return services::IsValidEmail(Std(text)); }

int SettingsTab::CountWords(const QString& text) const { return services::CountWords(Std(text)); }

void SettingsTab::ShowHint(const QString& text) {
  lblFbStatus->setText(text);
  FbHintShown = true;
}

// The one place that decides on the Send button and the hints, run on every edit, on focus changes
// and after a post. An invalid address is named before too few words. An empty address or an empty
// message gives no hint, so an untouched form does not complain, although Send stays disabled.
// While a post runs, no hint replaces its status text.
void SettingsTab::UpdateFeedbackState() {
  const bool valid = IsValidEmail(EditFbEmail->text());
  const int words = CountWords(MemoFb->toPlainText());
  btnFbSend->setEnabled(!FbBusy && words >= services::kFeedbackMinWords && valid);
  if (!FbBusy && !EditFbEmail->text().trimmed().isEmpty() && !valid) {
    ShowHint(Message(msg::FeedbackInvalidEmail));
    return;
  }
  if (!FbBusy && words >= 1 && words < services::kFeedbackMinWords) {
    ShowHint(MinWordsHint());
    return;
  }
  // A hint of ours goes once the input is fine; a sending result stays.
  if (FbHintShown) {
    lblFbStatus->clear();
    FbHintShown = false;
  }
}

void SettingsTab::FbInputChange() { UpdateFeedbackState(); }

void SettingsTab::FbEnter(QWidget*) { UpdateFeedbackState(); }

void SettingsTab::FbExit(QWidget*) { UpdateFeedbackState(); }

void SettingsTab::btnFbSendClick() {
  if (FbBusy) return;
  // The same conditions as for the button, checked again because this method is public and can be
  // called without it. The focus goes to the field that needs attention, the message first.
  if (CountWords(MemoFb->toPlainText()) < services::kFeedbackMinWords) {
    ShowHint(MinWordsHint());
    MemoFb->setFocus();
    return;
  }
  if (!IsValidEmail(EditFbEmail->text())) {
    ShowHint(Message(msg::FeedbackInvalidEmail));
    EditFbEmail->setFocus();
    return;
  }
  FbBusy = true;
  btnFbSend->setEnabled(false);
  btnFbSend->setText(Message(msg::FeedbackSending));
  lblFbStatus->setText(Message(msg::FeedbackSending));
  // The status now shows the progress of the post. Were it still marked as a hint, the next edit
  // would clear it.
  FbHintShown = false;
  // Override cursors stack, so this call needs exactly one restore, which FeedbackSent makes.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  SendFeedback();
}

// The post runs on a thread of its own; the window keeps running meanwhile.
void SettingsTab::SendFeedback() {
  // Everything the thread needs is read here, on the window's thread, since widgets must not be
  // touched from another one. Later edits do not change what is sent.
  const std::string url = settings::FeedbackURL();
  const std::string version = versionText();
  const std::string email = Std(EditFbEmail->text());
  const std::string message = Std(MemoFb->toPlainText());
  const UiDispatcher ui = dispatcher;
  std::thread([ui, url, version, email, message, this] {
    services::TFeedbackResult result;
    // An exception leaving the thread's function would end the program, so its text is carried
    // back in the result.
    try {
      result = services::SendFeedback(url, version, email, message);
    } catch (const std::exception& e) {
      result.Text = e.what();
    }
    ui([this, result] { FeedbackSent(result); });
  }).detach();
}

void SettingsTab::FeedbackSent(const services::TFeedbackResult& result) {
  if (result.Ok()) {
    // Both clears run UpdateFeedbackState through their signals. As FbBusy is still set and no
    // hint is showing, that leaves the status text alone. After a failure the fields keep their
    // text for another try.
    EditFbEmail->clear();
    MemoFb->clear();
    lblFbStatus->setText(Message(msg::FeedbackThanks));
  } else {
    lblFbStatus->setText(Message(msg::FeedbackCouldNotSend) + Qs(services::FeedbackErrorText(result)));
  }
  QApplication::restoreOverrideCursor();
  btnFbSend->setText(Message(msg::BtnSendFeedback));
  // Has to come before the call below, which would otherwise leave Send disabled.
  FbBusy = false;
  UpdateFeedbackState();
}

}  // namespace wendmark::ui
