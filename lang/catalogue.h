// The message catalogue: every text the client shows in its own words, in
// thirteen languages, compiled into the program.
#pragma once

#include <string>
#include <string_view>

#include "lang/catalogue_ids.h"
#include "lang/catalogue_size.h"
#include "lang/format.h"
#include "lang/languages.h"

namespace wendmark::lang {

// The text of message `id` in `language`, as stored; empty for an id or
// language out of range.
std::string_view MessageTable(int id, int language);

// The user-interface language, 0..12. Read and written on the UI thread only.
int CurrentLanguage();
void SetCurrentLanguage(int language);  // out of range: English

// The text of message `id` in the current language, nothing substituted.
std::string MessageText(int id);

// Message `id` in the current language with its placeholders filled.
template <typename... Args>
std::string FormatMessage(int id, const Args&... args) {
  return Format(MessageTable(id, CurrentLanguage()), args...);
}

}  // namespace wendmark::lang
