// The interface language: read from and written to Settings/Language as a
// short code, and the table of the main window's translated captions.
#pragma once

#include <filesystem>
#include <string_view>

class QWidget;

namespace wendmark::ui {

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

// Sets the catalogue texts of the main window's controls in the current
// language, found by their object names: only buttons, labels, edit boxes
// and tab sheets (a check box only as chkResume); anything else, or a name
// that finds nothing, is passed over. The caption is message 0, " v" and
// `versionText`.
void ApplyLanguage(QWidget& window, std::string_view versionText);
// The Sites dialog's caption and buttons in the current language.
void ApplySitesLanguage(QWidget& dialog);

}  // namespace wendmark::ui
