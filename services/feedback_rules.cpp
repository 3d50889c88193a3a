#include <nlohmann/json.hpp>

#include "services/disposable_domains.h"
#include "services/feedback.h"
#include "services/json_text.h"
#include "settings/ini_file.h"

namespace wendmark::services {

namespace {

using nlohmann::json;

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxDomain = 253;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool HasDotProblem(std::string_view part) {
  return part.front() == '.' || part.back() == '.' || part.find("..") != std::string_view::npos;
}

// Letters, digits and "_" make a label; a hyphen only inside one, never at
// the end of the domain; labels before a dot are 1 to 63 long.
bool DomainLabelsValid(std::string_view domain) {
  size_t label = 0;
  for (size_t i = 0; i < domain.size(); ++i) {
    const char c = domain[i];
    if (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_') {
      ++label;
    } else if (c == '-') {
      if (label == 0 || i + 1 == domain.size() || domain[i + 1] == '.') return false;
      ++label;
    } else if (c == '.') {
      if (label < 1 || label > kMaxLabel) return false;
      label = 0;
    } else {
      return false;
    }
  }
  return label > 0;
}

bool TopLevelValid(std::string_view domain) {
  const size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot < 1) return false;
  std::string_view top = domain.substr(dot + 1);
  if (top.size() < 2) return false;
  for (char c : top) {
    if (!IsAsciiLetter(c)) return false;
  }
  return true;
}

// RFC 2606 and RFC 6762 names: the exact documentation and test domains, and
// everything under the reserved top-level names.
bool IsReserved(std::string_view lower) {
  static constexpr std::string_view kExact[] = {"example.com", "example.org", "example.net", "example.edu",
                                                "test.com",    "test.org",    "localhost"};
  for (std::string_view name : kExact) {
    if (lower == name) return true;
  }
  for (std::string_view top : {".local", ".invalid", ".test"}) {
    if (lower.ends_with(top)) return true;
  }
  return false;
}

bool IsBlocked(std::string_view lower) {
  for (std::string_view blocked : DisposableEmailDomains()) {
    if (lower == blocked) return true;
    if (lower.size() > blocked.size() && lower.ends_with(blocked) &&
        lower[lower.size() - blocked.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The next code point of UTF-8 `text` at `pos`; a byte that starts no valid
// sequence counts as a character of its own (U+FFFD).
char32_t NextCodePoint(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  if (length == 1) return text[pos++];
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  pos += length;
  return cp;
}

// Han (with its radicals, compatibility forms and extensions), Hiragana and
// Katakana (with their extensions and half-width forms), by block.
bool IsHanOrKana(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x2E80, 0x2FDF},    // CJK radicals, Kangxi radicals
      {0x3005, 0x3007},    // iteration mark, closing mark, ideographic zero
      {0x3021, 0x3029},    // Hangzhou numerals
      {0x3038, 0x303B},    // more Hangzhou numerals, vertical iteration mark
      {0x3041, 0x30FF},    // Hiragana, Katakana
      {0x31F0, 0x31FF},    // Katakana phonetic extensions
      {0x3400, 0x4DBF},    // CJK extension A
      {0x4E00, 0x9FFF},    // CJK unified ideographs
      {0xF900, 0xFAFF},    // CJK compatibility ideographs
      {0xFF66, 0xFF9F},    // half-width Katakana
      {0x1AFF0, 0x1B16F},  // Kana extensions and supplement
      {0x20000, 0x323AF},  // CJK extensions B to H, compatibility supplement
  };
  for (const Range& r : kRanges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

void AppendFormEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAsciiLetter(ch) || IsAsciiDigit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

std::span<const std::string_view> DisposableEmailDomains() {
  return {kDisposableDomainList, kDisposableDomainCount};
}

bool IsValidEmail(std::string_view text) {
  const std::string address = settings::Trim(text);
  if (address.empty()) return false;
  if (address.find_first_of(std::string_view("\t\n\r \"(),;<>[\\]")) != std::string::npos) return false;
  const size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size() ||
      address.find('@', at + 1) != std::string::npos) {
    return false;
  }
  const std::string_view local = std::string_view(address).substr(0, at);
  const std::string_view domain = std::string_view(address).substr(at + 1);
  if (HasDotProblem(local) || HasDotProblem(domain)) return false;
  if (!DomainLabelsValid(domain)) return false;
  if (domain.size() > kMaxDomain) return false;
  if (!TopLevelValid(domain)) return false;
  const std::string lower = AsciiLower(domain);
  return !IsReserved(lower) && !IsBlocked(lower);
}

int CountWords(std::string_view text) {
  int words = 0;
  bool inWord = false;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t cp = NextCodePoint(text, pos);
    if (cp == U'\t' || cp == U'\n' || cp == U'\r' || cp == U' ') {
      inWord = false;
    } else if (IsHanOrKana(cp)) {
      ++words;
      inWord = false;
    } else if (!inWord) {
      ++words;
      inWord = true;
    }
  }
  return words;
}

std::string FeedbackFormBody(std::string_view version, std::string_view email, std::string_view message) {
  const std::pair<std::string_view, std::string> fields[] = {
      {"src", std::string(kFeedbackSource)},
      {"ver", std::string(version)},
      {"email", settings::Trim(email)},
      {"message", std::string(message)},
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    AppendFormEncoded(body, name);
    body += '=';
    AppendFormEncoded(body, value);
  }
  return body;
}

TFeedbackResult ReadFeedbackReply(long status, std::string_view body) {
  TFeedbackResult result;
  result.HttpStatus = status;
  // Too deep to read safely: a reply not understood, as one that is no object.
  const json reply = NestedDeeperThan(body) ? json(nullptr) : json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    result.Outcome = TFeedbackOutcome::kHttpStatus;
    return result;
  }
  try {
    auto ok = reply.find("ok");
    if (ok != reply.end() && !ok->is_null() && ok->get<bool>()) {
      result.Outcome = TFeedbackOutcome::kAccepted;
      return result;
    }
  } catch (const json::exception& e) {
    result.Outcome = TFeedbackOutcome::kFailure;
    result.Text = e.what();
    return result;
  }
  result.Text = MemberText(reply, "error");
  result.Outcome = result.Text.empty() ? TFeedbackOutcome::kRejected : TFeedbackOutcome::kServerError;
  return result;
}

}  // namespace wendmark::services
