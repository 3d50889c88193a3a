// Names compared and sorted without regard to case, without Qt: the letters
// of the scripts the client's languages write in (Latin with its accents,
// Greek, Cyrillic, Armenian) folded to small letters; other characters are
// kept as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wendmark::ui {

// The small letter of a capital one; any other code point unchanged.
char32_t FoldCodePoint(char32_t c);

// Reads one code point of UTF-8 at `at` and moves past it; a byte that
// does not start valid UTF-8 is read as itself (U+0080..U+00FF).
char32_t NextCodePoint(std::string_view text, size_t& at);
void AppendUtf8(std::string& out, char32_t c);

// `text` (UTF-8) with every letter folded.
std::string Folded(std::string_view text);

}  // namespace wendmark::ui
