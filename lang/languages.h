// The catalogue's languages in column order. The build-time generator checks
// the catalogue's header against this list, so the program and the table it
// compiles in can never disagree on which column is which language.
// Kept free of the generated headers so the generator can include it.
#pragma once

#include <array>
#include <string_view>

namespace wendmark::lang {

inline constexpr int kLanguageCount = 13;

// Index = column of the catalogue = item of the language box.
inline constexpr std::array<std::string_view, kLanguageCount> kLanguageCodes = {
    "en", "zh", "fr", "de", "es", "it", "pt", "ru", "ko", "ar", "nl", "pl", "cy"};
inline constexpr std::array<std::string_view, kLanguageCount> LanguageNames = {
    "English", "中文",   "Français", "Deutsch",    "Español", "Italiano", "Português",
    "Русский", "한국어", "العربية",  "Nederlands", "Polski",  "Cymraeg"};

}  // namespace wendmark::lang
