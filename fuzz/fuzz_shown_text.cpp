// Fuzzes the text that names from a server are shown as: whatever bytes a
// server sends, what reaches the log or a list holds no raw control
// character (no byte below 0x20, no DEL, no C1 code point U+0080..U+009F) and
// is valid UTF-8; each escape it writes names the character it replaced, and
// text without control characters is shown exactly as the server's bytes
// read as text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/remote/remote_names.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Strict UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
// Calls `each` with every code point.
template <typename Each>
bool ValidUtf8(std::string_view s, Each each) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    if (length == 0 || i + length > s.size()) return false;
    uint32_t cp = length == 1 ? lead : (lead & (0x7F >> length));
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    each(cp);
    i += length;
  }
  return true;
}

bool IsControl(uint32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = wendmark::NameFromServerBytes(bytes);
  bool controls = false;
  Require(ValidUtf8(text, [&](uint32_t cp) { controls = controls || IsControl(cp); }));

  const std::string shown = wendmark::ShownText(bytes);
  Require(ValidUtf8(shown, [](uint32_t cp) { Require(!IsControl(cp)); }));
  if (!controls) Require(shown == text);

  // Each control character replaced by its escape, nothing else changed.
  std::string expected;
  static constexpr char kHex[] = "0123456789abcdef";
  ValidUtf8(text, [&](uint32_t cp) {
    if (cp < 0x20 || cp == 0x7F) {
      expected += std::string("\\x") + kHex[cp >> 4] + kHex[cp & 0xF];
    } else if (IsControl(cp)) {
      expected += std::string("\\u00") + kHex[cp >> 4] + kHex[cp & 0xF];
    } else if (cp < 0x80) {
      expected += static_cast<char>(cp);
    } else if (cp < 0x800) {
      expected += static_cast<char>(0xC0 | (cp >> 6));
      expected += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      expected += static_cast<char>(0xE0 | (cp >> 12));
      expected += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      expected += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      expected += static_cast<char>(0xF0 | (cp >> 18));
      expected += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      expected += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      expected += static_cast<char>(0x80 | (cp & 0x3F));
    }
  });
  Require(shown == expected);
  return 0;
}
