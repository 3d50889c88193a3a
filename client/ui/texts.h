// Text between the layers below (UTF-8 in std::string) and Qt, the
// catalogue's texts in the current language, and numbers typed into fields.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lang/catalogue.h"
#include "settings/ini_file.h"

namespace wendmark::ui {

inline QString Qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string Std(const QString& text) { return text.toStdString(); }

inline QString Message(int id) { return Qs(lang::MessageTable(id, lang::CurrentLanguage())); }

// A whole number as the settings read them (blanks around it allowed), or
// `fallback` for anything else.
inline int WholeNumber(const QString& text, int fallback) {
  const std::optional<int64_t> n = settings::ParseWholeNumber(Std(text.trimmed()));
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return fallback;
  return static_cast<int>(*n);
}

}  // namespace wendmark::ui
