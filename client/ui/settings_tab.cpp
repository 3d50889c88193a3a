// The Settings tab's update check, the download and hand-over of a new
// version, and the feedback form. Network work runs on threads of its own;
// the window keeps painting, and what comes back is queued to the UI thread
// through the window's receiver, so it never reaches a window that is gone.
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "client/ui/main_window.h"
#include "client/ui/texts.h"
#include "client/ui/ui_dispatcher.h"
#include "lang/catalogue.h"
#include "services/feedback.h"
#include "services/update.h"
#include "services/update_launch.h"
#include "settings/service_addresses.h"

namespace wendmark::ui {

namespace msg = lang::msg;
namespace fs = std::filesystem;

namespace {

QString MinWordsHint() { return Qs(lang::FormatMessage(msg::FeedbackMinWords, services::kFeedbackMinWords)); }

// Runs `work` on a thread of its own and returns when it has finished. The
// UI thread keeps painting meanwhile, takes the input `flags` let through,
// and calls `tick` every 50 ms.
template <typename Work, typename Tick>
void RunAside(Work work, Tick tick, QEventLoop::ProcessEventsFlags flags) {
  std::atomic<bool> finished{false};
  std::thread thread([&] {
    work();
    finished = true;
  });
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    tick();
    if (finished) loop.quit();
  });
  poll.start(50);
  loop.exec(flags);
  thread.join();
}

}  // namespace

// ---------------------------------------------------------------- update

void TForm2::btnCheckUpdateClick() {
  btnCheckUpdate->setEnabled(false);
  lblUpdateInfo->setText(QStringLiteral("Checking for updates..."));
  UiDispatcher ui = FReceiver->Dispatcher();
  try {
    services::UpdateCheckAsync(
        settings::UpdateDocumentURL(),
        [ui, this](services::TUpdateInfo info, int32_t build) {
          ui([this, info = std::move(info), build] { ShowUpdateCheckResult(info, build); });
        },
        programFile);
  } catch (const std::exception& e) {
    services::TUpdateInfo failed;
    failed.Error = e.what();
    ShowUpdateCheckResult(failed, -1);
  }
}

void TForm2::ShowUpdateCheckResult(services::TUpdateInfo info, int32_t runningBuild) {
  btnCheckUpdate->setEnabled(true);
  if (!info.Error.empty()) {
    lblUpdateInfo->setText(QStringLiteral("Update check failed: ") + Qs(info.Error));
    return;
  }
  const QString version = Qs(info.Version);
  if (services::IsUpdateNewer(info, runningBuild)) {
    lblUpdateInfo->setText(QStringLiteral("Version ") + version + QStringLiteral(" is available."));
    const auto answer =
        QMessageBox::question(this, windowTitle(),
                              QStringLiteral("A new version (") + version +
                                  QStringLiteral(") is available. Download and install it now?"),
                              QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) InstallUpdate(std::move(info));
    return;
  }
  lblUpdateInfo->setText(QStringLiteral("You have the latest version (") + version + QStringLiteral(")."));
}

// The download shows its progress in a dialog with Cancel; a cancelled or
// failed download leaves no executable behind.
void TForm2::InstallUpdate(services::TUpdateInfo info) {
  const fs::path folder = programFile.parent_path();
  const fs::path updater = folder / services::kUpdaterFileName;
  std::error_code ec;
  if (!fs::exists(updater, ec)) {
    lblUpdateInfo->setText(QStringLiteral("Updater not found in ") + Qs(folder.string()));
    return;
  }
  const QString downloading = QStringLiteral("Downloading ") + Qs(info.Version) + QStringLiteral("...");
  lblUpdateInfo->setText(downloading);

  QProgressDialog progress(downloading, QStringLiteral("Cancel"), 0, 1000, this);
  progress.setObjectName(QStringLiteral("UpdateProgress"));
  progress.setWindowModality(Qt::ApplicationModal);
  progress.setMinimumDuration(0);
  progress.setAutoClose(false);
  progress.setAutoReset(false);
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> total{info.ExeSize > 0 ? info.ExeSize : -1};
  std::atomic<bool> cancel{false};
  services::TUpdateDownload result;
  QObject::connect(&progress, &QProgressDialog::canceled, &progress, [&] { cancel = true; });
  progress.show();
  RunAside(
      [&] {
        result = services::UpdateDownloadAndVerify(
            info, services::UpdateDownloadFolder(),
            [&](int64_t done, int64_t whole) {
              bytes = done;
              if (whole > 0) total = whole;
            },
            &cancel);
      },
      [&] {
        const int64_t done = bytes.load();
        const int64_t whole = total.load();
        QString text = downloading + QStringLiteral("\n") + QString::number(done) + QStringLiteral(" bytes");
        if (whole > 0) {
          const int64_t permille = std::min<int64_t>(1000, done * 1000 / whole);
          text += QStringLiteral(" of ") + QString::number(whole) + QStringLiteral(" (") +
                  QString::number(permille / 10) + QStringLiteral("%)");
          progress.setValue(static_cast<int>(permille));
        }
        progress.setLabelText(text);
      },
      QEventLoop::AllEvents);
  progress.close();

  if (!result.Ok) {
    lblUpdateInfo->setText(QStringLiteral("Download failed: ") + Qs(result.Error));
    return;
  }
  UiDispatcher ui = FReceiver->Dispatcher();
  services::UpdateLaunchUpdaterAsync(
      updater, services::UpdaterArguments(programFile, result.File), folder,
      [ui, this](bool ok, const std::string& err) {
        ui([this, ok, err] {
          if (ok) {
            close();
          } else {
            lblUpdateInfo->setText(QStringLiteral("Cannot start updater: ") + Qs(err));
          }
        });
      });
}

// ---------------------------------------------------------------- feedback

bool TForm2::IsValidEmail(const QString& text) const { return services::IsValidEmail(text.toStdString()); }

int TForm2::CountWords(const QString& text) const { return services::CountWords(text.toStdString()); }

void TForm2::UpdateFeedbackState() {
  const bool valid = IsValidEmail(EditFbEmail->text());
  const int words = CountWords(MemoFb->toPlainText());
  btnFbSend->setEnabled(!FbBusy && words >= services::kFeedbackMinWords && valid);
  if (!FbBusy && !EditFbEmail->text().trimmed().isEmpty() && !valid) {
    lblFbStatus->setText(Message(msg::FeedbackInvalidEmail));
    FbHintShown = true;
    return;
  }
  if (!FbBusy && words >= 1 && words < services::kFeedbackMinWords) {
    lblFbStatus->setText(MinWordsHint());
    FbHintShown = true;
    return;
  }
  // A hint of ours goes once the input is fine; a sending result stays.
  if (FbHintShown) {
    lblFbStatus->clear();
    FbHintShown = false;
  }
}

void TForm2::FbInputChange() { UpdateFeedbackState(); }

void TForm2::FbEnter(QWidget* control) {
  if (control == EditFbEmail || control == MemoFb) TimerFb->start();
  UpdateFeedbackState();
}

void TForm2::FbExit(QWidget* control) {
  if (control == EditFbEmail || control == MemoFb) TimerFb->stop();
  UpdateFeedbackState();
}

void TForm2::TimerFbTimer() {
  const QString snapshot = EditFbEmail->text() + QChar(0) + MemoFb->toPlainText();
  if (snapshot == FbLastSnapshot) return;
  FbLastSnapshot = snapshot;
  UpdateFeedbackState();
}

// The post runs on a thread of its own; the window keeps painting meanwhile.
bool TForm2::SendFeedback() {
  FbLastError.clear();
  const std::string url = settings::FeedbackURL();
  const std::string version = AppVersionText().toStdString();
  const std::string email = EditFbEmail->text().toStdString();
  const std::string message = MemoFb->toPlainText().toStdString();
  services::TFeedbackResult result;
  RunAside([&] { result = services::SendFeedback(url, version, email, message); }, [] {},
           QEventLoop::ExcludeUserInputEvents);
  if (result.Ok()) return true;
  FbLastError = Qs(services::FeedbackErrorText(result));
  return false;
}

void TForm2::btnFbSendClick() {
  if (FbBusy) return;
  if (CountWords(MemoFb->toPlainText()) < services::kFeedbackMinWords) {
    lblFbStatus->setText(MinWordsHint());
    FbHintShown = true;
    MemoFb->setFocus();
    return;
  }
  if (!IsValidEmail(EditFbEmail->text())) {
    lblFbStatus->setText(Message(msg::FeedbackInvalidEmail));
    FbHintShown = true;
    EditFbEmail->setFocus();
    return;
  }
  FbBusy = true;
  TimerFb->stop();
  btnFbSend->setEnabled(false);
  btnFbSend->setText(Message(msg::FeedbackSending));
  lblFbStatus->setText(Message(msg::FeedbackSending));
  FbHintShown = false;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  try {
    if (SendFeedback()) {
      EditFbEmail->clear();
      MemoFb->clear();
      lblFbStatus->setText(Message(msg::FeedbackThanks));
    } else {
      lblFbStatus->setText(Message(msg::FeedbackCouldNotSend) + FbLastError);
    }
  } catch (const std::exception& e) {
    lblFbStatus->setText(Message(msg::FeedbackCouldNotSend) + Qs(e.what()));
  }
  QApplication::restoreOverrideCursor();
  btnFbSend->setText(Message(msg::BtnSendFeedback));
  FbBusy = false;
  UpdateFeedbackState();
}

}  // namespace wendmark::ui
