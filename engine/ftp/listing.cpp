// Parsers for FTP replies and listings.
//
// Reading list: RFC 959 (reply framing 4.2, PASV, PWD 257 quoting), RFC 2428
// (EPSV), RFC 3659 (MLSD facts 7.2-7.5). LIST output is not standardised: the
// Unix style is ls -l as servers print it, the DOS style is that of IIS.
#include "engine/ftp/listing.h"

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>
#include <string>

namespace wendmark::ftp {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

std::string_view StripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A non-negative decimal number that fits an int64_t.
std::optional<int64_t> ParseSize(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A small decimal (at most `maxDigits` digits) within [lo, hi].
std::optional<int> ParseSmall(std::string_view s, size_t maxDigits, int lo, int hi) {
  if (!AllDigits(s) || s.size() > maxDigits) return std::nullopt;
  int value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

// For error messages: the start of a hostile line, without control bytes.
std::string Excerpt(std::string_view line) {
  constexpr size_t kMax = 60;
  std::string out;
  for (size_t i = 0; i < line.size() && i < kMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  if (line.size() > kMax) out += "...";
  return out;
}

// Lines that carry no entry and say nothing is wrong: blank lines, Unix's
// "total N", and MLSD's entries for the folder itself and its parent.
bool IsNonEntryLine(std::string_view line, bool mlsd) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty()) return true;
  if (mlsd) {
    const size_t blank = line.find(' ');
    std::string facts(line.substr(0, blank == std::string_view::npos ? line.size() : blank));
    for (char& c : facts) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return facts.find("type=cdir") != std::string::npos || facts.find("type=pdir") != std::string::npos;
  }
  if (line.size() > 6 && (line.substr(0, 6) == "total " || line.substr(0, 6) == "Total ")) {
    return AllDigits(line.substr(6));
  }
  return false;
}

// A name the rest of the program can use as one path component in a command
// or a local file name. A listing cannot legitimately carry '/', NUL, CR or LF
// in an entry's name; such an entry is dropped rather than passed on.
bool UsableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '/' || c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

// Seconds since 1970-01-01 of a civil date and time (UTC), or -1 for one
// that does not exist.
int64_t UnixTime(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return -1;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return -1;
  // Days from the civil date (the era-based count of proleptic Gregorian days).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// The year a "Mon DD HH:MM" date without one belongs to: the latest that is
// not ahead of `now` (a day of slack for servers east of us).
int YearOf(int month, int day, int hour, int minute, int64_t now) {
  const int64_t days = now / 86400;
  // The civil year of `now`.
  int year = 1970 + static_cast<int>(days / 366);
  while (UnixTime(year + 1, 1, 1, 0, 0, 0) >= 0 && UnixTime(year + 1, 1, 1, 0, 0, 0) <= now) ++year;
  const int64_t at = UnixTime(year, month, day, hour, minute, 0);
  if (at < 0 || at > now + 86400) return year - 1;
  return year;
}

std::optional<FtpListEntry> MakeEntry(std::string_view rawName, bool isDirectory, bool isLink, int64_t size) {
  if (!UsableName(rawName)) return std::nullopt;
  FtpListEntry entry;
  entry.name = std::string(rawName);
  entry.isDirectory = isDirectory;
  entry.isLink = isLink;
  entry.size = size;
  return entry;
}

// ---- Unix style: "drwxr-xr-x 2 owner group 4096 Jan 31 10:15 name" ----

bool IsUnixPermissions(std::string_view t) {
  constexpr std::string_view kTypes = "-dlcbpsDn";
  constexpr std::string_view kModes = "rwxsStTlL-";
  if (t.size() < 10 || kTypes.find(t[0]) == std::string_view::npos) return false;
  for (size_t i = 1; i < 10; ++i) {
    if (kModes.find(t[i]) == std::string_view::npos) return false;
  }
  return true;  // an ACL or xattr marker ('+', '@', '.') may follow
}

int MonthNumber(std::string_view t) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (EqualsNoCase(t, kMonths[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool IsMonth(std::string_view t) { return MonthNumber(t) != 0; }

// "rwxr-x---" and its s, S, t, T marks as mode bits.
int32_t UnixMode(std::string_view t) {
  int32_t mode = 0;
  for (int who = 0; who < 3; ++who) {
    const std::string_view bits = t.substr(1 + static_cast<size_t>(who) * 3, 3);
    const int shift = (2 - who) * 3;
    if (bits[0] == 'r') mode |= 4 << shift;
    if (bits[1] == 'w') mode |= 2 << shift;
    const char x = bits[2];
    if (x == 'x' || x == 's' || x == 't') mode |= 1 << shift;
    if (x == 's' || x == 'S') mode |= who == 0 ? 04000 : 02000;
    if ((x == 't' || x == 'T') && who == 2) mode |= 01000;
  }
  return mode;
}

// The time of "Mon DD HH:MM" or "Mon DD YYYY".
int64_t UnixListTime(std::string_view month, std::string_view day, std::string_view timeOrYear, int64_t now) {
  const int m = MonthNumber(month);
  const int d = ParseSmall(day, 2, 1, 31).value_or(0);
  const size_t colon = timeOrYear.find(':');
  if (colon == std::string_view::npos) {
    const int year = ParseSmall(timeOrYear, 4, 1970, 9999).value_or(0);
    return UnixTime(year, m, d, 0, 0, 0);
  }
  const int hour = ParseSmall(timeOrYear.substr(0, colon), 2, 0, 23).value_or(-1);
  const int minute = ParseSmall(timeOrYear.substr(colon + 1), 2, 0, 59).value_or(-1);
  return UnixTime(YearOf(m, d, hour, minute, now), m, d, hour, minute, 0);
}

// "HH:MM" (recent files) or "YYYY" (older ones).
bool IsUnixTimeOrYear(std::string_view t) {
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return t.size() == 4 && AllDigits(t);
  return ParseSmall(t.substr(0, colon), 2, 0, 23) && t.size() - colon == 3 &&
         ParseSmall(t.substr(colon + 1), 2, 0, 59);
}

struct Token {
  size_t begin;
  size_t end;
};

std::optional<FtpListEntry> ParseUnixLine(std::string_view line, int64_t now) {
  // Owner and group are single words, so the date sits within the first
  // tokens; looking further would find dates inside names.
  constexpr size_t kMaxMonthIndex = 8;
  std::array<Token, kMaxMonthIndex + 3> tokens{};
  size_t count = 0;
  for (size_t pos = 0; count < tokens.size();) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos == line.size()) break;
    const size_t begin = pos;
    while (pos < line.size() && !IsBlank(line[pos])) ++pos;
    tokens[count++] = {begin, pos};
  }
  auto text = [&](size_t i) { return line.substr(tokens[i].begin, tokens[i].end - tokens[i].begin); };
  if (count == 0 || !IsUnixPermissions(text(0))) return std::nullopt;
  const char type = line[tokens[0].begin];
  const bool isDevice = type == 'c' || type == 'b';

  // Smallest layout: permissions, owner, group or links, size, date.
  for (size_t month = 3; month + 2 < count; ++month) {
    if (!IsMonth(text(month)) || !ParseSmall(text(month + 1), 2, 1, 31) ||
        !IsUnixTimeOrYear(text(month + 2))) {
      continue;
    }
    int64_t size = 0;  // a device shows "major, minor" instead of a size
    if (!isDevice) {
      const auto parsed = ParseSize(text(month - 1));
      if (!parsed) continue;
      size = *parsed;
    }
    // The name is everything after the one blank that follows the date, so
    // names with leading or inner blanks survive.
    const size_t nameStart = tokens[month + 2].end + 1;
    if (nameStart >= line.size()) return std::nullopt;
    std::string_view name = line.substr(nameStart);
    if (type == 'l') {
      const size_t arrow = name.find(" -> ");
      if (arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    std::optional<FtpListEntry> entry = MakeEntry(name, type == 'd', type == 'l', size);
    if (entry) {
      entry->modified = UnixListTime(text(month), text(month + 1), text(month + 2), now);
      entry->permissions = UnixMode(text(0));
    }
    return entry;
  }
  return std::nullopt;
}

// ---- DOS/IIS style: "01-31-24  10:15AM       <DIR>          name" ----

// "MM-DD-YY", "MM-DD-YYYY" or "YYYY-MM-DD", with '-' or '/'.
bool IsDosDate(std::string_view t) {
  if (t.size() < 8) return false;
  const char sep = t[2] == '-' || t[2] == '/' ? t[2] : t[4];
  if (sep != '-' && sep != '/') return false;
  const size_t a = t.find(sep);
  const size_t b = t.find(sep, a + 1);
  if (b == std::string_view::npos || t.find(sep, b + 1) != std::string_view::npos) return false;
  const std::string_view p1 = t.substr(0, a), p2 = t.substr(a + 1, b - a - 1), p3 = t.substr(b + 1);
  if (p1.size() == 4) {
    return AllDigits(p1) && p2.size() == 2 && ParseSmall(p2, 2, 1, 12) && p3.size() == 2 &&
           ParseSmall(p3, 2, 1, 31);
  }
  return p1.size() == 2 && ParseSmall(p1, 2, 1, 12) && p2.size() == 2 && ParseSmall(p2, 2, 1, 31) &&
         (p3.size() == 2 || p3.size() == 4) && AllDigits(p3);
}

// "10:15AM", "10:15" (24-hour); `meridiem` is a separate "AM"/"PM" or empty.
bool IsDosTime(std::string_view t, std::string_view meridiem) {
  if (t.size() >= 2 &&
      (EqualsNoCase(t.substr(t.size() - 2), "am") || EqualsNoCase(t.substr(t.size() - 2), "pm"))) {
    if (!meridiem.empty()) return false;
    meridiem = t.substr(t.size() - 2);
    t.remove_suffix(2);
  }
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || t.size() - colon != 3) return false;
  const bool twelveHour = !meridiem.empty();
  return ParseSmall(t.substr(0, colon), 2, twelveHour ? 1 : 0, twelveHour ? 12 : 23) &&
         ParseSmall(t.substr(colon + 1), 2, 0, 59);
}

// The time of a checked DOS date and time; two-digit years below 70 are
// this century's.
int64_t DosListTime(std::string_view date, std::string_view time, std::string_view meridiem) {
  const char sep = date[2] == '-' || date[2] == '/' ? date[2] : date[4];
  const size_t a = date.find(sep);
  const size_t b = date.find(sep, a + 1);
  const std::string_view p1 = date.substr(0, a), p2 = date.substr(a + 1, b - a - 1), p3 = date.substr(b + 1);
  int year = 0, month = 0, day = 0;
  if (p1.size() == 4) {
    year = ParseSmall(p1, 4, 0, 9999).value_or(0);
    month = ParseSmall(p2, 2, 1, 12).value_or(0);
    day = ParseSmall(p3, 2, 1, 31).value_or(0);
  } else {
    month = ParseSmall(p1, 2, 1, 12).value_or(0);
    day = ParseSmall(p2, 2, 1, 31).value_or(0);
    year = ParseSmall(p3, 4, 0, 9999).value_or(0);
    if (p3.size() == 2) year += year < 70 ? 2000 : 1900;
  }
  if (time.size() >= 2 && (EqualsNoCase(time.substr(time.size() - 2), "am") ||
                           EqualsNoCase(time.substr(time.size() - 2), "pm"))) {
    meridiem = time.substr(time.size() - 2);
    time.remove_suffix(2);
  }
  const size_t colon = time.find(':');
  int hour = ParseSmall(time.substr(0, colon), 2, 0, 23).value_or(0);
  const int minute = ParseSmall(time.substr(colon + 1), 2, 0, 59).value_or(0);
  if (!meridiem.empty()) {
    hour %= 12;
    if (EqualsNoCase(meridiem, "pm")) hour += 12;
  }
  return UnixTime(year, month, day, hour, minute, 0);
}

std::optional<FtpListEntry> ParseDosLine(std::string_view line) {
  size_t pos = 0;
  auto next = [&]() {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    const size_t begin = pos;
    while (pos < line.size() && !IsBlank(line[pos])) ++pos;
    return line.substr(begin, pos - begin);
  };
  const std::string_view date = next();
  if (!IsDosDate(date)) return std::nullopt;
  const std::string_view time = next();
  std::string_view field = next();
  std::string_view meridiem;
  if (EqualsNoCase(field, "am") || EqualsNoCase(field, "pm")) {
    meridiem = field;
    field = next();
  }
  if (!IsDosTime(time, meridiem)) return std::nullopt;
  const int64_t modified = DosListTime(date, time, meridiem);

  if (EqualsNoCase(field, "<DIR>")) {
    // Folder names start after the padding of the size column.
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size()) return std::nullopt;
    std::optional<FtpListEntry> entry = MakeEntry(line.substr(pos), true, false, 0);
    if (entry) entry->modified = modified;
    return entry;
  }
  const auto size = ParseSize(field);
  if (!size || pos + 1 >= line.size()) return std::nullopt;
  // Sizes are right-aligned: one blank.
  std::optional<FtpListEntry> entry = MakeEntry(line.substr(pos + 1), false, false, *size);
  if (entry) entry->modified = modified;
  return entry;
}

}  // namespace

std::string FtpReply::LastLineText() const {
  const size_t newline = text.rfind('\n');
  const std::string_view last =
      newline == std::string::npos ? std::string_view(text) : std::string_view(text).substr(newline + 1);
  return last.size() > 4 ? std::string(last.substr(4)) : std::string();
}

void ReplyReader::Feed(std::string_view bytes) {
  // Drop what has been handed out once it outweighs what is left, so the
  // cost of moving the rest stays linear overall.
  if (head_ > 0 && head_ >= buffer_.size() - head_) {
    buffer_.erase(0, head_);
    head_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<FtpReply> ReplyReader::Next() {
  while (true) {
    const size_t lineBegin = head_ + lineStart_;
    const size_t newline = buffer_.find('\n', head_ + searchFrom_);
    if (newline == std::string::npos) {
      if (buffer_.size() - head_ > kMaxReplyBytes) {
        throw FtpProtocolError("FTP reply longer than " + std::to_string(kMaxReplyBytes) + " bytes");
      }
      searchFrom_ = buffer_.size() - head_;
      return std::nullopt;
    }
    if (newline + 1 - head_ > kMaxReplyBytes) {
      throw FtpProtocolError("FTP reply longer than " + std::to_string(kMaxReplyBytes) + " bytes");
    }
    const std::string_view line = StripCr(std::string_view(buffer_).substr(lineBegin, newline - lineBegin));

    const std::string_view code = std::string_view(buffer_).substr(head_, 3);
    bool last = false;
    if (lineBegin == head_) {
      if (line.size() < 3 || !AllDigits(line.substr(0, 3))) {
        throw FtpProtocolError("FTP reply does not start with a three-digit code: \"" + Excerpt(line) + "\"");
      }
      if (line.size() == 3 || line[3] == ' ') {
        last = true;
      } else if (line[3] != '-') {
        throw FtpProtocolError("FTP reply line is malformed: \"" + Excerpt(line) + "\"");
      }
    } else {
      // Lines inside a multi-line reply may start with anything, even
      // another code or "nnn-"; only "nnn " or "nnn" with the first line's
      // code ends it.
      last = line.size() >= 3 && line.substr(0, 3) == code && (line.size() == 3 || line[3] == ' ');
    }
    lineStart_ = searchFrom_ = newline + 1 - head_;
    if (!last) continue;

    FtpReply reply;
    reply.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    const std::string_view whole = std::string_view(buffer_).substr(head_, newline + 1 - head_);
    reply.text.reserve(whole.size());
    for (size_t pos = 0; pos < whole.size();) {
      const size_t end = whole.find('\n', pos);
      if (pos > 0) reply.text += '\n';
      reply.text.append(StripCr(whole.substr(pos, end - pos)));
      pos = end + 1;
    }
    head_ = newline + 1;
    lineStart_ = searchFrom_ = 0;
    if (head_ == buffer_.size()) {
      buffer_.clear();
      head_ = 0;
    }
    return reply;
  }
}

std::optional<uint16_t> ParseEpsvReply(std::string_view text) {
  // "(|||port|)": four equal delimiters, network protocol and address empty.
  for (size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
    const std::string_view rest = text.substr(open + 1);
    if (rest.size() < 6) return std::nullopt;
    const char delim = rest[0];
    if (delim < 33 || delim > 126 || IsDigit(delim) || rest[1] != delim || rest[2] != delim) continue;
    size_t end = 3;
    while (end < rest.size() && IsDigit(rest[end])) ++end;
    if (end + 1 >= rest.size() || rest[end] != delim || rest[end + 1] != ')') continue;
    const auto port = ParseSmall(rest.substr(3, end - 3), 5, 1, 65535);
    if (port) return static_cast<uint16_t>(*port);
  }
  return std::nullopt;
}

std::optional<uint16_t> ParsePasvReply(std::string_view text) {
  // Servers differ around the numbers (parentheses or not, "=" ...), so take
  // the first run of six comma-separated numbers.
  for (size_t start = 0; start < text.size(); ++start) {
    if (!IsDigit(text[start]) || (start > 0 && IsDigit(text[start - 1]))) continue;
    std::array<int, 6> numbers{};
    size_t pos = start;
    bool ok = true;
    for (size_t n = 0; n < numbers.size() && ok; ++n) {
      if (n > 0) {
        if (pos >= text.size() || text[pos] != ',') {
          ok = false;
          break;
        }
        ++pos;
      }
      const size_t begin = pos;
      while (pos < text.size() && IsDigit(text[pos]) && pos - begin < 4) ++pos;
      const auto value = ParseSmall(text.substr(begin, pos - begin), 3, 0, 255);
      ok = value.has_value();
      if (ok) numbers[n] = *value;
    }
    if (!ok) continue;
    const int port = numbers[4] * 256 + numbers[5];
    if (port == 0) return std::nullopt;
    return static_cast<uint16_t>(port);
  }
  return std::nullopt;
}

std::optional<std::string> ParsePwdReply(std::string_view text) {
  const size_t open = text.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  std::string path;
  for (size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') return std::nullopt;
    if (c == '"') {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        path += '"';
        ++i;
        continue;
      }
      return path;
    }
    path += c;
  }
  return std::nullopt;
}

std::optional<FtpListEntry> ParseListLine(std::string_view line, int64_t now) {
  line = StripCr(line);
  if (line.empty()) return std::nullopt;
  if (now < 0) now = static_cast<int64_t>(std::time(nullptr));
  return IsDigit(line[0]) ? ParseDosLine(line) : ParseUnixLine(line, now);
}

// "YYYYMMDDHHMMSS" with any fraction after it, in UTC.
int64_t MlsdTime(std::string_view value) {
  if (value.size() < 14 || !AllDigits(value.substr(0, 14))) return -1;
  if (value.size() > 14 && (value[14] != '.' || !AllDigits(value.substr(15)))) return -1;
  auto part = [&](size_t at, size_t n) { return ParseSmall(value.substr(at, n), n, 0, 9999).value_or(-1); };
  return UnixTime(part(0, 4), part(4, 2), part(6, 2), part(8, 2), part(10, 2), part(12, 2));
}

std::optional<FtpListEntry> ParseMlsdLine(std::string_view line) {
  line = StripCr(line);
  // "fact=value;fact=value; name": the facts hold no blank, the name may.
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view facts = line.substr(0, blank);
  bool isDirectory = false;
  bool isLink = false;
  int64_t size = 0;
  int64_t modified = -1;
  int32_t permissions = -1;
  for (size_t pos = 0; pos < facts.size();) {
    size_t end = facts.find(';', pos);
    if (end == std::string_view::npos) end = facts.size();
    const std::string_view fact = facts.substr(pos, end - pos);
    pos = end + 1;
    if (fact.empty()) continue;
    const size_t eq = fact.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = fact.substr(0, eq);
    const std::string_view value = fact.substr(eq + 1);
    if (EqualsNoCase(name, "type")) {
      if (EqualsNoCase(value, "cdir") || EqualsNoCase(value, "pdir")) return std::nullopt;
      isDirectory = EqualsNoCase(value, "dir");
      // "OS.unix=symlink" or "OS.unix=slink:<target>"; other OS types
      // (devices, sockets) are files.
      isLink = StartsWithNoCase(value, "os.unix=symlink") || StartsWithNoCase(value, "os.unix=slink");
    } else if (EqualsNoCase(name, "size")) {
      size = ParseSize(value).value_or(0);
    } else if (EqualsNoCase(name, "modify")) {
      modified = MlsdTime(value);
    } else if (EqualsNoCase(name, "unix.mode")) {
      if (value.size() >= 3 && value.size() <= 5 &&
          value.find_first_not_of("01234567") == std::string_view::npos) {
        permissions = static_cast<int32_t>(std::stoi(std::string(value), nullptr, 8));
      }
    }
  }
  std::optional<FtpListEntry> entry = MakeEntry(line.substr(blank + 1), isDirectory, isLink, size);
  if (entry) {
    entry->modified = modified;
    entry->permissions = permissions;
  }
  return entry;
}

void ListingParser::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      if (pending_.size() + bytes.size() > kMaxLineBytes) {
        throw ListingTooLarge::Line();
      }
      pending_.append(bytes);
      return;
    }
    if (pending_.empty()) {
      ParseLine(bytes.substr(0, end));
    } else {
      if (pending_.size() + end > kMaxLineBytes) {
        throw ListingTooLarge::Line();
      }
      pending_.append(bytes.substr(0, end));
      ParseLine(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
}

std::vector<FtpListEntry> ListingParser::Finish() {
  if (!pending_.empty()) {
    ParseLine(pending_);
    pending_.clear();
  }
  if (entries_.empty() && unreadLines_ > 0) {
    std::string lines;
    for (const std::string& l : firstUnread_) lines += (lines.empty() ? "\"" : ", \"") + l + "\"";
    throw ListingUnreadable("the server's listing holds no entry that can be read (" +
                            std::to_string(unreadLines_) + (unreadLines_ == 1 ? " line: " : " lines: ") +
                            lines + (unreadLines_ > firstUnread_.size() ? ", ..." : "") + ")");
  }
  entries_.shrink_to_fit();
  return std::move(entries_);
}

void ListingParser::ParseLine(std::string_view line) {
  auto entry = mlsd_ ? ParseMlsdLine(line) : ParseListLine(line);
  if (!entry) {
    if (!IsNonEntryLine(line, mlsd_)) {
      if (++unreadLines_ <= 3) firstUnread_.push_back(Excerpt(line));
    }
    return;
  }
  if (entries_.size() == maxEntries_) throw ListingTooLarge::Entries();
  nameBytes_ += entry->name.size();
  if (nameBytes_ > maxNameBytes_) throw ListingTooLarge::Names();
  entries_.push_back(std::move(*entry));
}

std::vector<FtpListEntry> ParseListing(std::string_view data, bool mlsd) {
  ListingParser parser(mlsd);
  parser.Feed(data);
  return parser.Finish();
}

}  // namespace wendmark::ftp
