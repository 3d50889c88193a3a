// Fuzzes the FEAT and SIZE reply parsers. SIZE is compared with a conversion
// of its own; FEAT is checked through relations between texts: case does not
// matter, the first and last lines name no feature, each feature line counts
// on its own, and an added feature line adds exactly its feature.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ftp/features.h"

namespace {

using wendmark::ftp::ServerFeatures;

bool Same(const ServerFeatures& a, const ServerFeatures& b) {
  return a.mlst == b.mlst && a.utf8 == b.utf8 && a.epsv == b.epsv && a.size == b.size &&
         a.restStream == b.restStream;
}

ServerFeatures Either(ServerFeatures a, const ServerFeatures& b) {
  a.mlst |= b.mlst;
  a.utf8 |= b.utf8;
  a.epsv |= b.epsv;
  a.size |= b.size;
  a.restStream |= b.restStream;
  return a;
}

ServerFeatures Parse(std::string_view text) {
  try {
    return wendmark::ftp::ParseFeatures(text);
  } catch (...) {
    __builtin_trap();
  }
}

std::string ChangeCase(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// One canonical feature line and the feature it stands for.
struct Feature {
  std::string_view line;
  bool ServerFeatures::*flag;
};
constexpr Feature kFeatures[] = {
    {" MLST type*;size*;modify*;", &ServerFeatures::mlst},
    {" UTF8", &ServerFeatures::utf8},
    {" EPSV", &ServerFeatures::epsv},
    {" SIZE", &ServerFeatures::size},
    {" REST STREAM", &ServerFeatures::restStream},
};

void CheckFeatures(std::string_view text) {
  const ServerFeatures features = Parse(text);
  if (!Same(Parse(ChangeCase(text, true)), features) || !Same(Parse(ChangeCase(text, false)), features)) {
    __builtin_trap();
  }

  // A feature is only found where its keyword is written.
  const std::string upper = ChangeCase(text, true);
  const auto has = [&upper](std::string_view word) { return upper.find(word) != std::string::npos; };
  if ((features.mlst && !has("MLST")) || (features.utf8 && !has("UTF8")) || (features.epsv && !has("EPSV")) ||
      (features.size && !has("SIZE")) || (features.restStream && !(has("REST") && has("STREAM")))) {
    __builtin_trap();
  }

  const Feature& added = kFeatures[text.size() % std::size(kFeatures)];
  const size_t firstBreak = text.find('\n');
  if (firstBreak == std::string_view::npos) {
    // One line ("211 No features") names no feature, even when it spells one.
    if (!Same(features, ServerFeatures{})) __builtin_trap();
    ServerFeatures expected;
    expected.*added.flag = true;
    if (!Same(Parse(std::string(text) + "\n" + std::string(added.line) + "\n211 End"), expected)) {
      __builtin_trap();
    }
    return;
  }

  // An extra feature line right after the first line adds its feature only.
  ServerFeatures expected = features;
  expected.*added.flag = true;
  const std::string withFeature = std::string(text.substr(0, firstBreak + 1)) + std::string(added.line) +
                                  "\n" + std::string(text.substr(firstBreak + 1));
  if (!Same(Parse(withFeature), expected)) __builtin_trap();

  // Whatever the first line and the text after the last line break say is
  // not a feature.
  if (!Same(Parse(std::string(added.line) + std::string(text.substr(firstBreak))), features))
    __builtin_trap();
  const size_t lastBreak = text.rfind('\n');
  if (!Same(Parse(std::string(text.substr(0, lastBreak + 1)) + std::string(added.line)), features)) {
    __builtin_trap();
  }

  // The lines in between count one by one: their features together are the
  // features of the whole reply.
  ServerFeatures together;
  for (size_t start = firstBreak + 1; start <= lastBreak;) {
    const size_t end = text.find('\n', start);
    const std::string single = "211-Features:\n" + std::string(text.substr(start, end - start)) + "\n211 End";
    together = Either(together, Parse(single));
    start = end + 1;
  }
  if (!Same(together, features)) __builtin_trap();
}

// The value of a plain decimal, found without the parser's means; blanks
// around it are allowed (the reply's text may carry them).
std::optional<int64_t> ExpectedSize(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  bool tooBig = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (!tooBig) value = value * 10 + static_cast<unsigned>(c - '0');
    tooBig = tooBig || value > static_cast<unsigned __int128>(INT64_MAX);
  }
  if (tooBig) return std::nullopt;
  return static_cast<int64_t>(value);
}

void CheckSize(std::string_view text) {
  std::optional<int64_t> size;
  try {
    size = wendmark::ftp::ParseSizeReply(text);
  } catch (...) {
    __builtin_trap();
  }
  if (size != ExpectedSize(text)) __builtin_trap();
  if (size && *size < 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckFeatures(input);
  CheckSize(input);
  return 0;
}
