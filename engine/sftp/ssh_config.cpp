/*
 * Reads OpenSSH client configuration into a flat list of items and works out from it which
 * settings apply to a typed host. Reading and resolving are separate: ReadFile, ReadText and
 * Include call one another to append items in reading order, and Resolve walks the finished list
 * without changing it. Included text is bracketed by IncludeBegin and IncludeEnd items, so that
 * Resolve can restore the state of the surrounding block. Earlier values generally win over later
 * ones while identity files add up, so the order of the items decides the result. What cannot be
 * used is reported as a note rather than an error.
 */
#include "engine/sftp/ssh_config.h"

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"

namespace wendmark::sftp {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxIdentityFiles = 100;  // as OpenSSH
// Counts the matches of a single Include pattern, directories among them.
constexpr size_t kMaxIncludeMatches = 256;

// Folds ASCII letters only and does not depend on the locale, as std::tolower would; other bytes
// pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// "\r" counts as a blank, so files with CRLF line ends read like others. "\n" is absent because
// ReadText has already cut the lines there.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// from_chars stops at the first character it cannot use, so the end is compared as well: "22x" is
// refused, not read as 22. Empty text, overflow and numbers outside 1 to 65535 give nullopt too.
std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

// A line split as OpenSSH splits it: the keyword, ended by a blank or "=",
// then words separated by blanks, each in double or single quotes where it
// holds blanks, a backslash keeping a quote, a backslash or (unquoted) a
// blank that follows it as it is; an unquoted
// "#" at the start of a word ends the line. False for an unterminated quote.
bool SplitLine(std::string_view line, std::string& keyword, std::vector<std::string>& args) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  const size_t start = i;
  while (i < line.size() && !IsBlank(line[i]) && line[i] != '=') ++i;
  keyword = LowerText(line.substr(start, i - start));
  while (i < line.size() && IsBlank(line[i])) ++i;
  // At most one "=" is skipped, with blanks on either side, so "Port 22", "Port=22" and "Port =
  // 22" all give the keyword "port" and the word "22".
  if (i < line.size() && line[i] == '=') ++i;
  args.clear();
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#') return true;
    std::string word;
    // The quote character now open, or 0. Quotes may open and close inside a word, so a"b c"d is
    // read as the single word ab cd.
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quote == 0 && IsBlank(c)) break;
      // At the end of the line this is "\0", so a final backslash fits none of the escapes and
      // stays in the word, as does one before an ordinary letter.
      const char next = i + 1 < line.size() ? line[i + 1] : '\0';
      if (c == '\\' && (next == '"' || next == '\'' || next == '\\' || (quote == 0 && next == ' '))) {
        word += line[++i];
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    }
    if (quote != 0) return false;
    args.push_back(std::move(word));
  }
}

// OpenSSH's pattern lists: a negated pattern that matches rules the name
// out, else any plain pattern that matches rules it in.
bool PatternListMatches(const std::vector<std::string>& patterns, std::string_view name) {
  // Stays false when the list holds nothing but negated patterns, so "Host !db" alone applies to
  // no host, while "Host * !db" applies to all but db.
  bool matched = false;
  for (std::string_view pattern : patterns) {
    const bool negated = !pattern.empty() && pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (SshPatternMatches(pattern, name)) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

// Empty pieces are kept: "a,,b" gives three, and empty text gives one. ParseProxyJump relies on
// this to refuse such lists, since an empty piece has no host.
std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// getpwuid_r: several workers (a transfer queue's) connect at once, and
// getpwuid's entry is shared by every thread.
std::string LocalUserName() {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry leaves `found` null with a result of 0, and an entry too long for the
  // buffer gives an error; both end in an empty name.
  if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
    return found->pw_name;
  }
  return {};
}

// The values "%x" stands for in a file name, and whether "~" may begin it.
struct Tokens {
  std::string home;
  std::string localUser;
  std::string host;  // after HostName
  std::string originalHost;
  std::string port;
  std::string remoteUser;
};

// `value` with its leading "~" and its %-tokens expanded; nullopt (with
// `problem` said) for a token this client does not know or "~user".
std::optional<std::string> ExpandFileName(std::string_view value, const Tokens& tokens,
                                          std::string& problem) {
  std::string out;
  if (!value.empty() && value.front() == '~') {
    if (value.size() > 1 && value[1] != '/') {
      problem = "\"~user\" is not expanded";
      return std::nullopt;
    }
    out = tokens.home;
    // The "/" after "~" stays in `value`, so "~/keys/id" becomes the home folder followed by
    // "/keys/id".
    value.remove_prefix(1);
  }
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // The increment steps over the token's letter, so "%%h" gives the text "%h" and not "%" with
    // the host. A "%" at the very end gives "\0", which the default case reports in its own words.
    const char token = i + 1 < value.size() ? value[++i] : '\0';
    switch (token) {
      case '%':
        out += '%';
        break;
      case 'd':
        out += tokens.home;
        break;
      case 'h':
        out += tokens.host;
        break;
      case 'n':
        out += tokens.originalHost;
        break;
      case 'p':
        out += tokens.port;
        break;
      case 'r':
        out += tokens.remoteUser;
        break;
      case 'u':
        out += tokens.localUser;
        break;
      case 'i':
        out += std::to_string(::getuid());
        break;
      default:
        problem =
            token == '\0' ? std::string("a lone \"%\" at its end") : "the token %" + std::string(1, token);
        return std::nullopt;
    }
  }
  return out;
}

// Who may change a configuration file: OpenSSH refuses one that a user other
// than its owner (the user or root) can write.
std::string PermissionProblem(const fs::path& file) {
  struct stat info {};
  // A file that cannot be examined is no permission problem; ReadFile goes on and deals with the
  // outcome of reading it.
  if (::stat(file.c_str(), &info) != 0) return {};
  if (info.st_uid != ::getuid() && info.st_uid != 0) return "it belongs to another user";
  // 022 covers the write bits of the group and of others: mode 0664 is refused, 0644 passes.
  if ((info.st_mode & 022) != 0) return "others can write to it";
  return {};
}

}  // namespace

bool SshPatternMatches(std::string_view pattern, std::string_view name) {
  // Iterative glob with one point to come back to for the last "*".
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::string_view::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == Lower(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // The last "*" takes in one more character and matching resumes right behind it. With
      // "*.lan" and "a.b.lan", the star grows to "a", fails at "b" against "l", grows on to "a.b",
      // and then ".lan" fits. Earlier stars need no second try, because the last one can take in
      // whatever they could have.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up, so whatever is left besides stars has nothing to match: "web*" fits
  // "web", "web?" does not.
  return p == pattern.size();
}

// All or nothing: hops gather in `out`, and the caller's list is replaced only once the whole text
// has parsed. Resolve depends on this, since after a false return its list must still be empty for
// a direct connection.
bool ParseProxyJump(std::string_view text, std::vector<SshJumpHop>& hops) {
  std::vector<SshJumpHop> out;
  for (const std::string& item : SplitCommas(text)) {
    std::string_view hop = item;
    if (hop.starts_with("ssh://")) hop.remove_prefix(6);
    SshJumpHop parsed;
    // The last "@" divides user from host, so a user name may hold one itself: "me@corp@gate" is
    // the user "me@corp" on "gate".
    if (const size_t at = hop.rfind('@'); at != std::string_view::npos) {
      parsed.user = std::string(hop.substr(0, at));
      if (parsed.user.empty()) return false;
      hop.remove_prefix(at + 1);
    }
    std::string_view portText;
    if (!hop.empty() && hop.front() == '[') {
      const size_t close = hop.find(']');
      if (close == std::string_view::npos) return false;
      // For "[::1]:2222" the bracket closes at index 4, so three characters from index 1 give
      // "::1" and the rest is ":2222". Anything but a colon and a port after the bracket is
      // refused.
      parsed.host = std::string(hop.substr(1, close - 1));
      std::string_view rest = hop.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return false;
        portText = rest.substr(1);
        if (portText.empty()) return false;
      }
    } else if (const size_t colon = hop.find(':'); colon != std::string_view::npos) {
      if (hop.find(':', colon + 1) != std::string_view::npos) return false;  // an address needs brackets
      parsed.host = std::string(hop.substr(0, colon));
      portText = hop.substr(colon + 1);
      if (portText.empty()) return false;
    } else {
      parsed.host = std::string(hop);
    }
    if (parsed.host.empty() || parsed.host.find_first_of(" \t/@[]") != std::string::npos) return false;
    if (!portText.empty()) {
      const std::optional<int> port = ParsePort(portText);
      if (!port) return false;
      parsed.port = *port;
    }
    out.push_back(std::move(parsed));
  }
  hops = std::move(out);
  return true;
}

// Writes the form that ParseProxyJump reads. User "ops", host "::1" and port 2222 give
// "ops@[::1]:2222"; the brackets keep the address's colons apart from the port's. Port 0 means
// none was given and is left out.
std::string FormatProxyJump(const std::vector<SshJumpHop>& hops) {
  std::string out;
  for (const SshJumpHop& hop : hops) {
    if (!out.empty()) out += ',';
    // A user that itself begins with "ssh://" would lose it to the prefix read.
    if (hop.user.starts_with("ssh://")) out += "ssh://";
    if (!hop.user.empty()) out += hop.user + "@";
    const bool bracket = hop.host.find(':') != std::string::npos;
    out += bracket ? "[" + hop.host + "]" : hop.host;
    if (hop.port != 0) out += ":" + std::to_string(hop.port);
  }
  return out;
}

SshConfig SshConfig::Load(const fs::path& file, const Context& context) {
  SshConfig config;
  // Must be set before reading, because Include needs the home folder while the lines are being
  // read.
  config.context_ = context;
  config.ReadFile(file, 0);
  return config;
}

SshConfig::Context SshConfig::UserContext() { return Context{platform::HomeFolder(), LocalUserName()}; }

SshConfig SshConfig::LoadDefault() {
  const Context context = UserContext();
  // Without a home folder the configuration is empty, and Resolve then gives back the typed host
  // with no settings of its own.
  if (context.home.empty()) return {};
  return Load(context.home / ".ssh" / "config", context);
}

// The text comes from the caller, so there is no permission check; notes name its lines as
// "config:1" and so on.
SshConfig SshConfig::Parse(std::string_view text, const Context& context) {
  SshConfig config;
  config.context_ = context;
  config.ReadText(text, "config", 0);
  return config;
}

void SshConfig::Note(std::string text) {
  if (std::find(notes_.begin(), notes_.end(), text) == notes_.end()) notes_.push_back(std::move(text));
}

void SshConfig::ReadFile(const fs::path& file, int depth) {
  // Counts files tried over the whole load, including those refused below. Only the first one past
  // the limit adds the note.
  if (++files_ > kMaxSshConfigFiles) {
    if (files_ == kMaxSshConfigFiles + 1) {
      Note("Only the first " + std::to_string(kMaxSshConfigFiles) + " configuration files were read");
    }
    return;
  }
  if (std::string problem = PermissionProblem(file); !problem.empty()) {
    Note(file.string() + " was not read: " + problem);
    return;
  }
  std::optional<std::string> text;
  try {
    text = platform::ReadDataFile(file, kMaxSshConfigBytes);
  } catch (const std::exception& e) {
    Note(file.string() + " was not read: " + e.what());
    return;
  }
  if (text) ReadText(*text, file.string(), depth);
}

void SshConfig::ReadText(std::string_view text, const std::string& name, int depth) {
  size_t lineNumber = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without "\n" takes all that remains. Adding 1 to npos would give 0, remove
    // nothing and keep the loop going for ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    // `lines_` runs on across files, whereas `lineNumber` restarts in each for the messages. It
    // stays past the limit, so the files that included this one also stop at their next line.
    if (++lines_ > kMaxSshConfigLines) {
      Note("Only the first " + std::to_string(kMaxSshConfigLines) + " lines of configuration were read");
      return;
    }
    std::string keyword;
    std::vector<std::string> args;
    const std::string where = name + ":" + std::to_string(lineNumber);
    if (!SplitLine(line, keyword, args)) {
      Note("The line at " + where + " has a quote that is not closed; it was not read");
      continue;
    }
    if (keyword.empty() || keyword.front() == '#') continue;
    if (keyword == "include") {
      // Handled on the spot, so the included items land exactly where the Include line stands and
      // keep their rank in the reading order.
      Include(args, where, depth);
      continue;
    }
    Item item;
    item.kind = keyword == "host"    ? Item::Kind::Host
                : keyword == "match" ? Item::Kind::Match
                                     : Item::Kind::Option;
    if (item.kind == Item::Kind::Option) item.keyword = keyword;
    // The item is stored even without words. Resolve finds no match in it and so turns the lines
    // below off; leaving it out would hand them to the block above.
    if (item.kind != Item::Kind::Option && args.empty()) {
      Note("The " + std::string(item.kind == Item::Kind::Host ? "Host" : "Match") + " line at " + where +
           " names nothing; the lines below it apply to no host");
    }
    item.args = std::move(args);
    item.where = where;
    items_.push_back(std::move(item));
  }
}

void SshConfig::Include(const std::vector<std::string>& patterns, const std::string& where, int depth) {
  // `depth` is that of the file holding the line, 0 for the first. The refusal comes before
  // IncludeBegin is added, so no bracket is left without its end.
  if (depth + 1 > kMaxSshIncludeDepth) {
    Note("Include at " + where + " nests deeper than " + std::to_string(kMaxSshIncludeDepth) +
         " files; it was not read");
    return;
  }
  // Added even if no pattern can be read: the loop below skips single patterns but always reaches
  // IncludeEnd, and Resolve pops one saved state for each of those.
  Item begin;
  begin.kind = Item::Kind::IncludeBegin;
  begin.where = where;
  items_.push_back(begin);
  for (const std::string& pattern : patterns) {
    std::string path;
    if (context_.home.empty() && (pattern.empty() || pattern.front() != '/')) {
      Note("Include " + pattern + " at " + where + " was not read: there is no home folder");
      continue;
    }
    if (pattern.starts_with("~/") || pattern == "~") {
      // Both characters of "~/" are dropped, because joining a path that begins with "/" would
      // discard the home folder. For "~" alone the minimum is 1, which keeps substr in range and
      // gives an empty rest.
      path = (context_.home / pattern.substr(std::min<size_t>(2, pattern.size()))).string();
    } else if (pattern.starts_with("~")) {
      Note("Include " + pattern + " at " + where + " was not read: \"~user\" is not expanded");
      continue;
    } else if (!pattern.empty() && pattern.front() == '/') {
      path = pattern;
    } else {
      path = (context_.home / ".ssh" / pattern).string();
    }
    glob_t found{};
    // Matches come sorted by name, which settles whose values win: "10-work" is read before
    // "20-home". GLOB_ERR turns an unreadable folder into an error that is noted below, while a
    // pattern without matches passes silently.
    const int result = ::glob(path.c_str(), GLOB_ERR, nullptr, &found);
    if (result == 0) {
      for (size_t i = 0; i < found.gl_pathc && i < kMaxIncludeMatches; ++i) {
        std::error_code error;
        if (fs::is_directory(found.gl_pathv[i], error)) continue;
        ReadFile(found.gl_pathv[i], depth + 1);
      }
    } else if (result != GLOB_NOMATCH) {
      Note("Include " + pattern + " at " + where + " could not be searched");
    }
    ::globfree(&found);
  }
  Item end;
  end.kind = Item::Kind::IncludeEnd;
  items_.push_back(end);
}

SshHostConfig SshConfig::Resolve(std::string_view hostTyped, std::string_view userTyped) const {
  SshHostConfig out;
  // Works on a copy, so that one loaded configuration can be resolved for many hosts without their
  // notes mixing.
  std::vector<std::string> notes = notes_;
  auto note = [&notes](std::string text) {
    if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(std::move(text));
  };

  // An unset optional means nothing usable has been said yet, which is how the first value is kept
  // and later ones are passed over.
  std::optional<std::string> hostName;
  std::optional<std::string> user;
  std::optional<int> port;
  std::optional<bool> identitiesOnly;
  std::optional<std::vector<std::string>> knownHosts;
  std::vector<std::string> identityFiles;
  bool proxyDecided = false;  // ProxyJump and ProxyCommand: whichever comes first
  std::set<std::string> unread;

  bool active = true;  // lines before the first Host apply to every host
  bool neverMatch = false;
  std::vector<std::pair<bool, bool>> includes;

  for (const Item& item : items_) {
    switch (item.kind) {
      case Item::Kind::IncludeBegin:
        includes.emplace_back(active, neverMatch);
        // Inside a block that does not apply, no Host or Match line of the included text may
        // switch lines on. Under "Host web", an included "Host *" therefore stays off when "db"
        // was typed.
        neverMatch = neverMatch || !active;
        continue;
      case Item::Kind::IncludeEnd:
        // Puts back the state from before the include, so a Host line in the included text does
        // not reach the lines after it.
        std::tie(active, neverMatch) = includes.back();
        includes.pop_back();
        continue;
      case Item::Kind::Host:
        // Compares with the name as typed; a HostName read earlier has no say here, unlike in
        // Match.
        active = !neverMatch && PatternListMatches(item.args, hostTyped);
        continue;
      case Item::Kind::Match: {
        if (neverMatch) {
          active = false;
          continue;
        }
        // Match host looks at the host after any HostName said so far.
        const std::string matchHost = hostName.value_or(std::string(hostTyped));
        // Starts true and can only be cleared, since the criteria must all hold; a Match line
        // without words starts false.
        bool matches = !item.args.empty();
        std::vector<std::string> unsupported;
        bool exec = false;
        for (size_t i = 0; i < item.args.size(); ++i) {
          std::string criterion = LowerText(item.args[i]);
          const bool negated = criterion.starts_with("!");
          if (negated) criterion.erase(0, 1);
          if (criterion == "all" && !negated && item.args.size() == 1) continue;
          if (criterion == "host" && i + 1 < item.args.size()) {
            // Equality means failure: a plain criterion whose list did not match, or a negated one
            // whose list did.
            if (PatternListMatches(SplitCommas(item.args[++i]), matchHost) == negated) matches = false;
            continue;
          }
          unsupported.push_back(item.args[i]);
          exec = exec || criterion == "exec";
          // Stepping over the argument keeps it from being read as a criterion: in "Match user bob
          // host web", "bob" is skipped and "host web" is still tested.
          if (criterion != "all" && criterion != "canonical" && criterion != "final") ++i;  // its argument
        }
        // Noted only when the host criteria hold, so blocks meant for other hosts stay out of this
        // host's notes.
        if (matches && !unsupported.empty()) {
          std::string said;
          for (const std::string& word : unsupported) said += (said.empty() ? "" : ", ") + word;
          note("The Match block at " + item.where +
               " was skipped: " + (exec ? "Match exec is never run" : "Match " + said + " is not read"));
        }
        // A criterion that is not understood turns the block off, since applying it might give
        // settings to the wrong host.
        active = matches && unsupported.empty();
        continue;
      }
      case Item::Kind::Option:
        break;
    }
    if (!active) continue;
    const std::string& key = item.keyword;
    const std::vector<std::string>& args = item.args;
    if (args.empty()) {
      note(item.keyword + " at " + item.where + " has no value; it was not read");
      continue;
    }
    if (key == "hostname") {
      if (hostName) continue;
      std::string expanded;
      bool ok = true;
      for (size_t i = 0; i < args[0].size(); ++i) {
        if (args[0][i] != '%') {
          expanded += args[0][i];
        } else if (i + 1 < args[0].size() && args[0][i + 1] == '%') {
          expanded += '%';
          ++i;
        } else if (i + 1 < args[0].size() && args[0][i + 1] == 'h') {
          expanded += hostTyped;
          ++i;
        } else {
          ok = false;
          break;
        }
      }
      if (ok) {
        // With "web" typed, "%h.lan" gives "web.lan". A value that fails leaves `hostName` unset,
        // so a later HostName line can still supply it; Port and IdentitiesOnly behave likewise.
        hostName = expanded;
      } else {
        note("HostName at " + item.where + " holds a token other than %h and %%; it was not read");
      }
    } else if (key == "user") {
      if (!user) user = args[0];
    } else if (key == "port") {
      if (port) continue;
      if (const std::optional<int> value = ParsePort(args[0])) {
        port = value;
      } else {
        note("Port at " + item.where + " is not a port number; it was not read");
      }
    } else if (key == "identityfile") {
      // Adds up over all blocks that apply, in reading order; those past the limit are dropped.
      if (identityFiles.size() < kMaxIdentityFiles) identityFiles.push_back(args[0]);
    } else if (key == "identitiesonly") {
      if (identitiesOnly) continue;
      const std::string value = LowerText(args[0]);
      if (value == "yes" || value == "true") {
        identitiesOnly = true;
      } else if (value == "no" || value == "false") {
        identitiesOnly = false;
      } else {
        note("IdentitiesOnly at " + item.where + " is neither yes nor no; it was not read");
      }
    } else if (key == "userknownhostsfile") {
      if (!knownHosts) knownHosts = args;
    } else if (key == "proxyjump") {
      if (proxyDecided) continue;
      // Set before the value is examined, so "none" or an unreadable list also settles the matter
      // and later proxy lines are ignored.
      proxyDecided = true;
      if (EqualsNoCase(args[0], "none")) continue;
      if (!ParseProxyJump(args[0], out.proxyJump)) {
        note("ProxyJump at " + item.where +
             " is not a list of [user@]host[:port]; the connection goes direct");
      }
    } else if (key == "proxycommand") {
      if (proxyDecided) continue;
      proxyDecided = true;
      if (!EqualsNoCase(args[0], "none")) {
        note("ProxyCommand at " + item.where + " is never run; the connection goes direct");
      }
    } else if (key == "localcommand" || key == "knownhostscommand" || key == "remotecommand") {
      note(std::string(key == "localcommand"        ? "LocalCommand"
                       : key == "knownhostscommand" ? "KnownHostsCommand"
                                                    : "RemoteCommand") +
           " at " + item.where + " is never run");
    } else {
      // A set, so a keyword used on many lines is named once, in alphabetical order, in a single
      // note after the loop.
      unread.insert(key);
    }
  }
  if (!unread.empty()) {
    std::string said;
    for (const std::string& key : unread) said += (said.empty() ? "" : ", ") + key;
    note("Not read by this client: " + said);
  }

  out.hostName = hostName.value_or(std::string(hostTyped));
  out.user = user.value_or("");
  out.port = port.value_or(0);
  out.identitiesOnly = identitiesOnly.value_or(false);
  // File names are expanded only after the whole walk, because %h, %p and %r need the final
  // values, and an IdentityFile line may stand above the HostName or Port that applies.
  Tokens tokens;
  tokens.home = context_.home.string();
  tokens.localUser = context_.localUser;
  tokens.host = out.hostName;
  tokens.originalHost = std::string(hostTyped);
  // Port 0 tells the caller that the configuration names none, but %p needs a real number and gets
  // 22.
  tokens.port = std::to_string(out.port != 0 ? out.port : 22);
  tokens.remoteUser = !out.user.empty()    ? out.user
                      : !userTyped.empty() ? std::string(userTyped)
                                           : context_.localUser;
  auto expandAll = [&](const std::vector<std::string>& values, std::string_view keyword) {
    std::vector<std::string> expanded;
    for (const std::string& value : values) {
      std::string problem;
      if (std::optional<std::string> path = ExpandFileName(value, tokens, problem)) {
        expanded.push_back(std::move(*path));
      } else {
        // Drops this one value; the others in the list are kept in their order.
        note(std::string(keyword) + " " + value + " was not read: " + problem);
      }
    }
    return expanded;
  };
  out.identityFiles = expandAll(identityFiles, "IdentityFile");
  if (knownHosts) out.userKnownHostsFiles = expandAll(*knownHosts, "UserKnownHostsFile");
  out.notes = std::move(notes);
  return out;
}

// Lists host names that can be offered as they are, so patterns with "*", "?" or "!" are left out.
// Names differing only in case count as one, and the first spelling stays: "Host Web db web" gives
// "Web" and "db".
std::vector<std::string> SshConfig::Aliases() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Item& item : items_) {
    if (item.kind != Item::Kind::Host) continue;
    for (const std::string& pattern : item.args) {
      if (pattern.empty() || pattern.find_first_of("*?!") != std::string::npos) continue;
      if (seen.insert(LowerText(pattern)).second) out.push_back(pattern);
    }
  }
  return out;
}

}  // namespace wendmark::sftp
