/*
 * Makes a caseless form of UTF-8 text by walking it one code point at a time: decode, map by range
 * arithmetic, and encode again where the letter changed. The decoder moves the read position by at
 * least one byte per call, which is what ends the loop in Folded. No locale and no state between
 * calls is involved, so the same bytes give the same result.
 */
#include "client/ui/text_fold.h"

namespace wendmark::ui {

char32_t FoldCodePoint(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  // Latin-1: À to Þ, without the multiplication sign.
  if (c >= 0xC0 && c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
  // The single cases here stand before the pair rule for 0x100 to 0x17F, which would turn 0x178
  // into 0x179 and 0x130 into 0x131.
  if (c == 0x178) return 0xFF;  // Ÿ
  if (c == 0x130) return 'i';   // İ
  if (c == 0x17F) return 's';   // long s
  // Latin Extended-A: capitals and small letters in pairs; in two runs the
  // capital comes on the odd code point.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  // Here the even code point is the capital: 0x100 gives 0x101. 0x138 is even but a small letter
  // already, so it is left out.
  if (c >= 0x100 && c <= 0x17F) return c % 2 == 0 && c != 0x138 ? c + 1 : c;
  // Latin Extended Additional (Welsh ŵ ẁ ẃ, Vietnamese): pairs, capital even.
  if (c >= 0x1E00 && c <= 0x1EFF) return c % 2 == 0 && (c < 0x1E96 || c > 0x1E9F) ? c + 1 : c;
  // Greek.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  // Both small sigmas fold to one, so a word compares equal whichever form it ends in.
  if (c == 0x3C2) return 0x3C3;  // final sigma
  // Cyrillic.
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
    return c % 2 == 0 ? c + 1 : c;
  if (c >= 0x4C1 && c <= 0x4CE) return c % 2 == 1 ? c + 1 : c;
  // The partner of 0x4C0 lies at the far end of the run, after the odd-even pairs handled above.
  if (c == 0x4C0) return 0x4CF;
  // Armenian.
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  return c;
}

// `at` must be below text.size(), since the first byte is read without a check. When a sequence is
// broken, only one byte is consumed, so the bytes after it are looked at again on their own.
char32_t NextCodePoint(std::string_view text, size_t& at) {
  // Plain char may be signed; without the cast a byte above 0x7F could widen to a huge code point.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  int length = 0;
  char32_t c = 0;
  if (first < 0x80) {
    ++at;
    return first;
  } else if ((first & 0xE0) == 0xC0) {
    length = 2;
    c = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3;
    c = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4;
    c = first & 0x07;
  }
  // Length 0 means a stray continuation byte or a lead byte from 0xF8 up; the other test catches a
  // sequence cut off by the end of the text.
  if (length == 0 || at + static_cast<size_t>(length) > text.size()) {
    ++at;
    return first;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char next = byte(at + static_cast<size_t>(i));
    if ((next & 0xC0) != 0x80) {
      ++at;
      return first;
    }
    // Each continuation byte adds six bits: C3 89 gives 0x03, then 0x03 << 6 | 0x09 = 0xC9.
    c = (c << 6) | (next & 0x3F);
  }
  at += static_cast<size_t>(length);
  return c;
}

// Picks the shortest form by range: 0xE9 becomes C3 A9. The value is not checked, so the caller
// must pass a real code point.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Folded(std::string_view text) {
  std::string out;
  // Only a first guess at the size, as folding can change the length: the two bytes of 0x130
  // become the single byte of i.
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t start = at;
    const char32_t c = NextCodePoint(text, at);
    if (c < 0x80) {
      out += static_cast<char>(FoldCodePoint(c));
    } else if (const char32_t f = FoldCodePoint(c); f != c) {
      AppendUtf8(out, f);
    } else {
      out.append(text.substr(start, at - start));  // kept byte for byte
    }
  }
  return out;
}

}  // namespace wendmark::ui
