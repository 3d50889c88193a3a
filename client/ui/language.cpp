#include "client/ui/language.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTabWidget>
#include <QWidget>
#include <array>
#include <cctype>
#include <string>

#include "client/ui/texts.h"
#include "lang/catalogue.h"
#include "settings/data_locations.h"
#include "settings/ini_file.h"

namespace wendmark::ui {
namespace {

namespace msg = lang::msg;

constexpr std::string_view kSettingsSection = "Settings";
constexpr std::string_view kLanguageKey = "Language";

struct Row {
  const char* control;
  int message;
};

// In the order they are set, after the caption.
constexpr std::array kMainWindowTexts = {
    Row{"TabMain", msg::TabMain},
    Row{"TabSettings", msg::TabSettings},
    Row{"lblServer", msg::LblServer},
    Row{"lblUsername", msg::LblUsername},
    Row{"lblPassword", msg::LblPassword},
    Row{"btnConnect", msg::BtnConnect},
    Row{"btnDisconnect", msg::BtnDisconnect},
    Row{"btnSites", msg::BtnSites},
    Row{"btnSelectFile", msg::BtnBrowse},
    Row{"lblDownloadDir", msg::LblDownloadTo},
    Row{"btnSelectDownloadDir", msg::BtnBrowse},
    Row{"btnUpload", msg::BtnUpload},
    Row{"btnDownload", msg::BtnDownload},
    Row{"btnStop", msg::BtnStop},
    Row{"chkResume", msg::ChkResume},
    Row{"lblSpeed", msg::LblSpeedLimit},
    Row{"lblSpeedUnit", msg::LblKBps},
    Row{"btnCompare", msg::BtnCompare},
    Row{"btnLocalUp", msg::BtnUp},
    Row{"btnNewDir", msg::NewFolder},
    Row{"btnDeleteRemote", msg::DeleteCaption},
    Row{"lblPort", msg::LabelColon},
    Row{"lblStatus", msg::StatusReady},
    Row{"lblSettingsHint", msg::FeedbackIntro},
    Row{"lblFbEmail", msg::FeedbackEmail},
    Row{"lblFbMsg", msg::FeedbackMessage},
    Row{"btnFbSend", msg::BtnSendFeedback},
    Row{"edtSpeed", msg::SpeedDefault},
    Row{"lblLanguage", msg::LblLanguage},
};

void SetText(QWidget& window, const char* name, const QString& text) {
  QWidget* control = window.findChild<QWidget*>(QString::fromLatin1(name));
  if (!control) return;
  if (auto* check = qobject_cast<QCheckBox*>(control)) {
    if (std::string_view(name) == "chkResume") check->setText(text);
  } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    button->setText(text);
  } else if (auto* label = qobject_cast<QLabel*>(control)) {
    label->setText(text);
  } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    edit->setText(text);
  } else if (auto* stack = qobject_cast<QStackedWidget*>(control->parentWidget())) {
    // A tab sheet: its caption is the tab's title.
    if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget())) {
      const int index = tabs->indexOf(control);
      if (index >= 0) tabs->setTabText(index, text);
    }
  }
}

std::string Lower(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int LanguageFromCode(std::string_view code) {
  const std::string c = Lower(settings::Trim(code));
  if (c == "zh" || c == "cn" || c == "zh-cn") return 1;
  for (int i = 2; i < lang::kLanguageCount; ++i) {
    if (c == lang::kLanguageCodes[static_cast<size_t>(i)]) return i;
  }
  return 0;
}

std::string_view CodeOfLanguage(int index) {
  if (index < 1 || index >= lang::kLanguageCount) return "en";
  return lang::kLanguageCodes[static_cast<size_t>(index)];
}

int LoadLanguage() { return LoadLanguage(settings::SettingsFilePath()); }

int LoadLanguage(const std::filesystem::path& settingsFile) {
  const settings::IniFile file(settingsFile);
  if (!file.Exists()) return 0;
  try {
    return LanguageFromCode(file.ReadString(kSettingsSection, kLanguageKey, "en"));
  } catch (const std::exception&) {
    return 0;  // a file that cannot be read: English, as with no file
  }
}

void SaveLanguage(int index) { SaveLanguage(settings::SettingsFilePath(), index); }

void SaveLanguage(const std::filesystem::path& settingsFile, int index) {
  settings::IniFile file(settingsFile);
  file.WriteString(kSettingsSection, kLanguageKey, CodeOfLanguage(index));
}

void ApplySitesLanguage(QWidget& dialog) {
  static constexpr Row kSitesTexts[] = {
      Row{"btnAdd", msg::SitesAdd}, Row{"btnEdit", msg::SitesEdit},   Row{"btnDelete", msg::SitesDelete},
      Row{"btnUse", msg::SitesUse}, Row{"btnClose", msg::SitesClose},
  };
  dialog.setWindowTitle(Message(msg::SiteManager));
  for (const Row& row : kSitesTexts) SetText(dialog, row.control, Message(row.message));
}

void ApplyLanguage(QWidget& window, std::string_view versionText) {
  window.setWindowTitle(Message(msg::AppTitle) + QStringLiteral(" v") +
                        QString::fromUtf8(versionText.data(), static_cast<qsizetype>(versionText.size())));
  for (const Row& row : kMainWindowTexts) SetText(window, row.control, Message(row.message));
}

}  // namespace wendmark::ui
