/*
 * Turns FTP reply text into feature flags and a file size, keeping no state between calls.
 * ParseFeatures cuts the text into lines and matches the first word of each, while ParseSizeReply
 * accepts digits only. Unexpected text raises no error: it leaves flags false or gives nullopt.
 */
#include "engine/ftp/features.h"

#include <charconv>
#include <string>

namespace wendmark::ftp {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool LooksLikeReplyLine(std::string_view s) {
  return s.size() >= 4 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' &&
         s[2] <= '9' && (s[3] == '-' || s[3] == ' ');
}

}  // namespace

ServerFeatures ParseFeatures(std::string_view text) {
  ServerFeatures features;
  // For "211-Features:\n SIZE\n211 End" the walk starts at " SIZE", sets that flag and stops at
  // "211 End", which has no LF after it.
  size_t start = text.find('\n');
  if (start == std::string_view::npos) return features;  // "211 No features"
  ++start;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;  // the last line ("211 End") names no feature
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    // Feature lines start with a space; a few servers omit it, so only a
    // line that starts like a reply line ("211-...") is skipped.
    if (LooksLikeReplyLine(raw)) continue;
    const std::string line = Upper(Trim(raw));
    const std::string keyword = line.substr(0, line.find(' '));
    if (keyword == "MLST") features.mlst = true;
    if (keyword == "UTF8") features.utf8 = true;
    if (keyword == "EPSV") features.epsv = true;
    if (keyword == "SIZE") features.size = true;
    // The keyword test guarantees four characters, so substr(4) cannot throw; "REST STREAM" leaves
    // " STREAM" to trim.
    if (keyword == "REST" && Trim(line.substr(4)) == "STREAM") features.restStream = true;
  }
  return features;
}

std::optional<int64_t> ParseSizeReply(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  // Checked before from_chars, which would accept a leading minus sign and stop quietly at
  // trailing text.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow: 9223372036854775808 is all digits but one above the int64_t maximum, so it
  // gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace wendmark::ftp
