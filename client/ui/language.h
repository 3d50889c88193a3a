// The interface language: read from and written to Settings/Language as a
// short code.
#pragma once

#include <filesystem>
#include <string_view>

namespace wendmark::ui {

class TForm3;

// The language index of a stored code: trimmed and lower-cased, "zh", "cn"
// and "zh-cn" are Chinese, the other languages their own code, anything else
// English.
int LanguageFromCode(std::string_view code);
// The code written for an index; "en" outside 1 to 12.
std::string_view CodeOfLanguage(int index);

// The index in the settings file; 0 when the file does not exist.
int LoadLanguage();
int LoadLanguage(const std::filesystem::path& settingsFile);
// Writes the index's code (the file is created when missing).
void SaveLanguage(int index);
void SaveLanguage(const std::filesystem::path& settingsFile, int index);

// The Sites dialog's caption and buttons in the current language.
void ApplySitesLanguage(TForm3& dialog);

}  // namespace wendmark::ui
