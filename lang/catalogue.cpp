/*
 * Looks up texts in one flat table, row by row per message, for a language index that its setter
 * keeps in range.
 */
#include "lang/catalogue.h"

namespace wendmark::lang {
namespace detail {
extern const std::string_view kMessageTable[kMessageCount * kLanguageCount];
}

namespace {
int gCurrentLanguage = 0;
}

std::string_view MessageTable(int id, int language) {
  if (id < 0 || id >= kMessageCount || language < 0 || language >= kLanguageCount) return {};
  // Id 2 in language 3 is entry 2 * 13 + 3 = 29.
  return detail::kMessageTable[id * kLanguageCount + language];
}

int CurrentLanguage() { return gCurrentLanguage; }

void SetCurrentLanguage(int language) {
  gCurrentLanguage = (language >= 0 && language < kLanguageCount) ? language : 0;
}

std::string MessageText(int id) { return std::string(MessageTable(id, gCurrentLanguage)); }

}  // namespace wendmark::lang
