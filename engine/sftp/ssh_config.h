// The user's OpenSSH client configuration (~/.ssh/config), read as OpenSSH
// reads it, for the few keywords an SFTP connection takes from it. Nothing in
// it is ever run: ProxyCommand, LocalCommand, KnownHostsCommand and Match exec
// only leave a note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wendmark::sftp {

// One hop of ProxyJump: "[user@]host[:port]" or "ssh://[user@]host[:port]".
struct SshJumpHop {
  std::string user;  // empty: not said
  std::string host;
  int port = 0;  // 0: not said

  bool operator==(const SshJumpHop&) const = default;
};

// What the configuration says for one host as typed.
struct SshHostConfig {
  std::string hostName;  // HostName with %h expanded; the host as typed when the file names none
  std::string user;      // empty: not said
  int port = 0;          // 0: not said
  std::vector<std::string> identityFiles;  // in order, "~" and tokens expanded
  bool identitiesOnly = false;
  std::vector<std::string> userKnownHostsFiles;  // read only; "~" and tokens expanded
  std::vector<SshJumpHop> proxyJump;             // first hop first; empty: a direct connection
  // What applied to this host but is not read, each said once: Match blocks
  // with criteria other than host and all, commands that are never run,
  // keywords this client does not take, values that are not valid, files
  // that were not read.
  std::vector<std::string> notes;
};

// The largest configuration file read (each file on its own), the most lines
// and files read in all, and how deep Include nests (OpenSSH's own limit).
inline constexpr std::uintmax_t kMaxSshConfigBytes = 1024 * 1024;
inline constexpr size_t kMaxSshConfigLines = 100'000;
inline constexpr size_t kMaxSshConfigFiles = 256;
inline constexpr int kMaxSshIncludeDepth = 16;

class SshConfig {
 public:
  // Where "~", %d, %u and relative Include paths point: the user's home
  // folder (relative Includes are read from its .ssh) and local user name.
  struct Context {
    std::filesystem::path home;
    std::string localUser;
  };

  // The file `file` and what it includes; a missing file is an empty
  // configuration. A file that cannot be read, is too large, or that another
  // user could change (OpenSSH refuses those too) is left out with a note.
  static SshConfig Load(const std::filesystem::path& file, const Context& context);
  // ~/.ssh/config of the user running the program.
  static SshConfig LoadDefault();
  // The home folder ($HOME) and name of the user running the program.
  static Context UserContext();
  // The text of a configuration file; its Includes are read from disk.
  static SshConfig Parse(std::string_view text, const Context& context);

  // The settings for `hostTyped`; `userTyped` (the login name the user typed,
  // if any) is what %r stands for when the file names no User.
  SshHostConfig Resolve(std::string_view hostTyped, std::string_view userTyped = {}) const;

  // The Host patterns that name one host (no "*", "?" or "!"), in file order,
  // each once (compared without regard to case).
  std::vector<std::string> Aliases() const;

  // Notes about the files themselves (not read, too large, lines cut off).
  const std::vector<std::string>& Notes() const { return notes_; }

 private:
  struct Item {
    enum class Kind { Host, Match, Option, IncludeBegin, IncludeEnd };
    Kind kind = Kind::Option;
    std::string keyword;            // lower case; Option only
    std::vector<std::string> args;  // Host patterns, Match words, an option's values
    std::string where;              // "file:line", for notes
  };

  void ReadFile(const std::filesystem::path& file, int depth);
  void ReadText(std::string_view text, const std::string& name, int depth);
  void Include(const std::vector<std::string>& patterns, const std::string& where, int depth);
  void Note(std::string text);

  Context context_;
  std::vector<Item> items_;
  std::vector<std::string> notes_;
  size_t lines_ = 0;
  size_t files_ = 0;
};

// "[user@]host[:port]" and "ssh://[user@]host[:port]" hops separated by
// commas; an address in brackets may hold colons. False for a list that is
// not one.
bool ParseProxyJump(std::string_view text, std::vector<SshJumpHop>& hops);
// The hops written back as ParseProxyJump reads them ("[::1]:2022" for an
// address with colons).
std::string FormatProxyJump(const std::vector<SshJumpHop>& hops);

// Whether `name` matches the OpenSSH pattern `pattern` ("*" and "?"),
// without regard to the case of ASCII letters.
bool SshPatternMatches(std::string_view pattern, std::string_view name);

}  // namespace wendmark::sftp
