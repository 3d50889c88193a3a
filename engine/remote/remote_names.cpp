/*
 * Turns names received as raw bytes into UTF-8 text, makes that text fit to show, and compares
 * names. One strict decoder steers the conversions: bytes it accepts are kept, bytes it refuses
 * are widened one by one, and ShownText escapes control characters in that result. RepairUtf8Name
 * runs the decoder twice, first on the name and then on the bytes its characters stand for. The
 * functions share no state, so they can be called in any order.
 */
#include "engine/remote/remote_names.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace wendmark {
namespace {

// Decodes UTF-8 into code points; false on any invalid, overlong or
// surrogate sequence.
bool DecodeUtf8(std::string_view s, std::vector<uint32_t>* out) {
  if (out) out->clear();
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    uint32_t c = b(i);
    size_t extra;
    uint32_t min;
    if (c < 0x80) {
      extra = 0, min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      // The length test comes first, so a sequence cut off at the end of the name is refused
      // before a byte past it is read.
      if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return false;
      c = (c << 6) | (b(i + k) & 0x3F);
    }
    // `min` refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80, so a "/" cannot
    // come in as two bytes.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (out) out->push_back(c);
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string NameFromServerBytes(std::string_view bytes) {
  if (DecodeUtf8(bytes, nullptr)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Two bytes are enough for a value up to 0xFF: E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ShownText(std::string_view bytes) {
  const std::string text = NameFromServerBytes(bytes);
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      // After the lead byte C2 the second byte equals the code point, so C2 9B is U+009B and is
      // escaped, while C2 A0 is copied.
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: the text is valid UTF-8, so a continuation byte follows.
      const unsigned char low = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[low >> 4];
      out += kHex[low & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string RepairUtf8Name(const std::string& name) {
  std::vector<uint32_t> chars;
  if (name.empty() || !DecodeUtf8(name, &chars)) return name;
  bool high = false;
  for (uint32_t c : chars) {
    // Such a character cannot stand for a single byte, so the name was not misread that way.
    if (c > 255) return name;
    if (c > 127) high = true;
  }
  if (!high) return name;
  std::string bytes;
  bytes.reserve(chars.size());
  // A correct "é" becomes the single byte E9, a lead byte without its followers, so the check
  // below refuses it and the name stays.
  for (uint32_t c : chars) bytes.push_back(static_cast<char>(c & 0xFF));
  // Valid UTF-8 re-encodes to the same bytes; anything else stays as it was.
  return DecodeUtf8(bytes, nullptr) ? bytes : name;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters from `b` as `a`
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) {
             return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
           };
           return lower(x) == lower(y);
         });
}

}  // namespace wendmark
