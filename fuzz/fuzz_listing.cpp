// Fuzzes the listing parsers (LIST in Unix and DOS styles, MLSD) and the
// conversion of names into text. Nothing may throw but the refusal of data
// of which no line is an entry, the same whether the data comes whole or in
// pieces; every entry handed out must carry a usable name (one path element,
// which reads as UTF-8 text) and a non-negative size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ftp/listing.h"
#include "engine/remote/remote_names.h"

namespace {

// Independent of the parser's own check: decodes and rejects overlongs,
// surrogates and code points above U+10FFFF.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

using Entries = std::vector<wendmark::ftp::FtpListEntry>;

// The entries, or nullopt when the data holds lines but no entry.
template <typename Parse>
std::optional<Entries> EntriesOrRefusal(Parse parse) {
  try {
    return parse();
  } catch (const wendmark::ftp::ListingUnreadable&) {
    return std::nullopt;
  }
}

size_t CountLines(std::string_view s) {
  size_t lines = s.empty() ? 0 : 1;
  for (char c : s) lines += c == '\n';
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const bool mlsd : {false, true}) {
    const std::optional<Entries> whole =
        EntriesOrRefusal([&] { return wendmark::ftp::ParseListing(input, mlsd); });
    // Fed in pieces, as the bytes arrive from the network, the parse is the same.
    wendmark::ftp::ListingParser pieces(mlsd);
    const size_t step = size == 0 ? 1 : static_cast<size_t>(data[0] % 7) + 1;
    for (size_t at = 0; at < input.size(); at += step) pieces.Feed(input.substr(at, step));
    const std::optional<Entries> fedOrRefused = EntriesOrRefusal([&] { return pieces.Finish(); });
    if (whole.has_value() != fedOrRefused.has_value()) __builtin_trap();
    if (!whole) continue;
    const Entries& entries = *whole;
    const Entries& fed = *fedOrRefused;
    if (fed.size() != entries.size()) __builtin_trap();
    for (size_t i = 0; i < fed.size(); ++i) {
      if (fed[i].name != entries[i].name || fed[i].size != entries[i].size ||
          fed[i].isDirectory != entries[i].isDirectory || fed[i].isLink != entries[i].isLink) {
        __builtin_trap();
      }
    }
    if (entries.size() > CountLines(input)) __builtin_trap();
    for (const auto& e : entries) {
      if (e.name.empty() || !ValidUtf8(wendmark::NameFromServerBytes(e.name)) ||
          e.name.find_first_of(std::string_view("/\0\r\n", 4)) != std::string::npos || e.size < 0 ||
          (e.isDirectory && e.isLink)) {
        __builtin_trap();
      }
    }
  }
  const std::string name = wendmark::NameFromServerBytes(input);
  if (!ValidUtf8(name) || (ValidUtf8(input) && name != input) ||
      wendmark::NameFromServerBytes(name) != name || wendmark::RepairUtf8Name(name).size() > name.size()) {
    __builtin_trap();
  }
  return 0;
}
