/*
 * Converts between the language index used in the program and the short code kept in the settings
 * file. Loading falls back to index 0 (English) for a missing or unreadable file and for an
 * unknown code; saving catches nothing, so an error while writing reaches the caller.
 */
#include "client/ui/language.h"

#include <cctype>
#include <string>

#include "client/ui/sites_dialog.h"
#include "lang/catalogue.h"
#include "settings/data_locations.h"
#include "settings/ini_file.h"

namespace wendmark::ui {
namespace {

constexpr std::string_view kSettingsSection = "Settings";
constexpr std::string_view kLanguageKey = "Language";

std::string Lower(std::string_view text) {
  std::string out;
  // tolower is undefined for a negative char other than EOF, hence the cast; bytes outside ASCII
  // can be negative.
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int LanguageFromCode(std::string_view code) {
  const std::string c = Lower(settings::Trim(code));
  if (c == "zh" || c == "cn" || c == "zh-cn") return 1;
  // Index 1 has been settled by its aliases above, and 0 is the fallback below, so the search
  // starts at 2.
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

void ApplySitesLanguage(TForm3& dialog) { dialog.Retranslate(); }

}  // namespace wendmark::ui
