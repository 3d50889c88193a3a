// Fuzzes the user-dirs.dirs reader. The first byte picks the key and the home
// folder, the rest is the file's text. Checked: nothing throws; a result is
// absolute (or under a relative home); "$HOME" is replaced only at the start
// of a value and by the home folder alone; each line counts on its own and
// the last valid one wins; the lines the format ignores change nothing; a
// quoted value comes back as written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace {

using Result = std::optional<std::filesystem::path>;

constexpr std::string_view kKeys[] = {"XDG_DOWNLOAD_DIR", "XDG_DOWNLOAD_DIR_OLD", "XDG_MUSIC_DIR", "D"};
constexpr std::string_view kHomes[] = {"/home/ann",  "/home/ann/", "/",       "",
                                       "/x y/\"q\"", "home/rel",   "//srv//", "/home/$HOME"};
constexpr std::string_view kOtherHome = "/alt/home";

Result Parse(std::string_view text, std::string_view key, std::string_view home) {
  try {
    return wendmark::platform::ParseUserDirsEntry(text, key, std::filesystem::path(home));
  } catch (...) {
    __builtin_trap();
  }
}

Result Path(std::string text) { return std::filesystem::path(std::move(text)); }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// What "$HOME" stands for: the home folder without its trailing slashes.
std::string HomeText(std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  return std::string(home);
}

// `value` in quotes, with the quote and the backslash escaped.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void CheckResult(const Result& result, std::string_view home) {
  if (!result) return;
  const std::string s = result->string();
  if (s.empty() || s.find('\n') != std::string::npos) __builtin_trap();
  const bool underRelativeHome = !home.empty() && home.front() != '/' && StartsWith(s, HomeText(home));
  if (!result->is_absolute() && !underRelativeHome) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view key = kKeys[data[0] & 3];
  const std::string_view home = kHomes[(data[0] >> 2) & 7];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string homeText = HomeText(home);
  const std::string k(key);

  const Result result = Parse(text, key, home);
  CheckResult(result, home);

  // Another home changes only what "$HOME" stood for, at the start.
  const Result other = Parse(text, key, kOtherHome);
  CheckResult(other, kOtherHome);
  if (home.empty()) {
    // Without a home, "$HOME" lines are skipped; a later one may win instead.
    if (result && (!other || (*other != *result && !StartsWith(other->string(), kOtherHome))))
      __builtin_trap();
  } else if (result.has_value() != other.has_value()) {
    __builtin_trap();
  } else if (result && *result != *other) {
    const std::string s = result->string();
    const std::string o = other->string();
    if (!StartsWith(s, homeText) || !StartsWith(o, kOtherHome)) __builtin_trap();
    const std::string_view rest = std::string_view(s).substr(homeText.size());
    if (rest != std::string_view(o).substr(kOtherHome.size()) || (!rest.empty() && rest.front() != '/')) {
      __builtin_trap();
    }
  }

  // Each line counts on its own, and the last one that names a folder wins.
  Result lastOfLines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (Result line = Parse(text.substr(start, end - start), key, home)) lastOfLines = std::move(line);
    start = end + 1;
  }
  if (lastOfLines != result) __builtin_trap();

  // A valid line after the text wins; one before it wins only when the text
  // names no folder.
  const std::string t(text);
  if (Parse(t + "\n" + k + "=\"/fz/last\"", key, home) != Path("/fz/last")) __builtin_trap();
  if (Parse(t + "\n" + k + "=\"$HOME/fz\"", key, home) != (home.empty() ? result : Path(homeText + "/fz"))) {
    __builtin_trap();
  }
  if (Parse(k + "=\"/fz/first\"\n" + t, key, home) != (result ? result : Path("/fz/first"))) __builtin_trap();

  // Lines the format ignores change nothing.
  const std::string ignored[] = {
      "# " + k + "=\"/no\"", k + "_X=\"/no\"",     k + "=/no",           k + "=\"no\"",
      k + "=\"/no",          k + "=\"$HOMEX/no\"", "X" + k + "=\"/no\"",
  };
  for (const std::string& line : ignored) {
    if (Parse(t + "\n" + line, key, home) != result) __builtin_trap();
  }

  // A quoted value comes back as written, "$HOME" inside it included.
  std::string value;
  for (char c : text) {
    if (c != '\n') value += c;
  }
  if (Parse(k + "=" + Quoted("/" + value), key, home) != Path("/" + value)) __builtin_trap();
  if (!home.empty() &&
      Parse(k + " = " + Quoted("$HOME/" + value), key, home) != Path(homeText + "/" + value)) {
    __builtin_trap();
  }
  return 0;
}
