// Names the server sent: the text they are shown as, and how they compare.
#pragma once

#include <string>
#include <string_view>

namespace wendmark {

// A name as the server sent it, as text: valid UTF-8 stays as it is;
// anything else is read one character per byte (Latin-1), so that it can be
// shown and written into a local file name.
std::string NameFromServerBytes(std::string_view bytes);

// Text as it may be shown in the log or a list: NameFromServerBytes, then
// every control character written out, so that an escape sequence from a
// server can never reach a terminal or a text control: C0 and DEL as "\x1b",
// C1 as "\u009b".
std::string ShownText(std::string_view bytes);

// Undoes UTF-8 that was read as single-byte characters: a name whose
// characters are all below 256, with some above 127, and whose low bytes form
// valid UTF-8, is returned as those bytes ("Ã©" gives "é"); any other name is
// returned unchanged.
std::string RepairUtf8Name(const std::string& name);

// Equal when the letters A to Z are taken as a to z, as servers' names are
// matched where the case of a name must not matter.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace wendmark
