// The Settings tab: the language, the update check with the download and
// hand-over of a new version, and the feedback form. Network work runs on
// threads of its own and reports back through the UI dispatcher, so the
// window keeps running its own event loop meanwhile and nothing reaches it
// once it is gone.
#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/worker.h"
#include "services/feedback.h"
#include "services/update.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressDialog;
class QPushButton;

namespace wendmark::ui {

class SettingsTab final : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsTab(QWidget* parent);
  ~SettingsTab() override;

  // Set by the window before it is shown.
  UiDispatcher dispatcher;
  std::function<std::filesystem::path()> programFile;
  std::function<std::string()> versionText;

  void Retranslate();
  // The thirteen language names, with `current` selected; picking one then
  // raises languagePicked.
  void FillLanguages(int current);
  void SelectLanguage(int index);
  int LanguageIndex() const;

  void btnCheckUpdateClick();
  void ShowUpdateCheckResult(services::TUpdateInfo info, int32_t runningBuild);
  void InstallUpdate(services::TUpdateInfo info);

  void UpdateFeedbackState();
  void btnFbSendClick();
  void FbEnter(QWidget* control);
  void FbExit(QWidget* control);
  void FbInputChange();
  bool IsValidEmail(const QString& text) const;
  int CountWords(const QString& text) const;
  bool FeedbackBusy() const { return FbBusy; }

 signals:
  void languagePicked(int index);
  // The updater has started: the client makes way for it.
  void closeRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SendFeedback();
  void FeedbackSent(const services::TFeedbackResult& result);
  void DownloadProgress(int64_t done, int64_t total);
  void DownloadDone(const services::TUpdateDownload& result);
  void ShowHint(const QString& text);

  QLabel* lblLanguage = nullptr;
  QComboBox* cboLanguage = nullptr;
  QLabel* lblUpdate = nullptr;
  QPushButton* btnCheckUpdate = nullptr;
  QLabel* lblUpdateInfo = nullptr;
  QLabel* lblSettingsHint = nullptr;
  QLabel* lblFbEmail = nullptr;
  QLineEdit* EditFbEmail = nullptr;
  QLabel* lblFbMsg = nullptr;
  QPlainTextEdit* MemoFb = nullptr;
  QPushButton* btnFbSend = nullptr;
  QLabel* lblFbStatus = nullptr;
  bool FbBusy = false;
  // The feedback status shows one of the input hints, not a sending result.
  bool FbHintShown = false;
  bool filling_ = false;

  // The update being downloaded: shared with its thread, which may outlive
  // the window (its result is then dropped at the dispatcher's gate).
  struct Download;
  std::shared_ptr<Download> download_;
  QProgressDialog* progress_ = nullptr;
};

}  // namespace wendmark::ui
