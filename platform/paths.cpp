/*
 * Finds the running executable through /proc/self/exe and the user's home, data and configuration
 * folders through the environment, with the password database behind HOME. Nothing is cached, so
 * each call sees the environment as it is then. A lookup that fails yields an empty path or
 * nullopt, which callers must test before appending to it. XdgUserDir only reads the file;
 * ParseUserDirsEntry works on text alone.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"

namespace wendmark::platform {
namespace fs = std::filesystem;

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable; unset and empty look the same to callers.
  return value ? std::string(value) : std::string();
}

fs::path XdgBase(const char* variable, const char* homeRelative) {
  // An unset variable gives an empty path, which is not absolute, so it takes the home fallback
  // too.
  fs::path fromEnvironment = Environment(variable);
  // The XDG base-directory rules ignore relative values.
  if (fromEnvironment.is_absolute()) return fromEnvironment;
  fs::path home = HomeFolder();
  // Without this test an empty home would leave the relative path ".config", resolved against the
  // current folder.
  return home.empty() ? fs::path() : home / homeRelative;
}

}  // namespace

fs::path ProgramFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A replaced executable reads as "<path> (deleted)"; its folder is still right.
  return ec ? fs::path() : exe.parent_path();
}

fs::path ProgramFile() { return "/proc/self/exe"; }

fs::path ProgramPath() {
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return ec ? fs::path() : fs::path(exe);
}

fs::path HomeFolder() {
  std::string home = Environment("HOME");
  if (!home.empty()) return home;
  // sysconf returns -1 when the system states no limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; only a null result tells that apart.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] != '\0') {
    // pw_dir points into buffer, so the path has to copy it before the function returns.
    return result->pw_dir;
  }
  return {};
}

fs::path UserDataHome() { return XdgBase("XDG_DATA_HOME", ".local/share"); }

fs::path UserConfigHome() { return XdgBase("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> ParseUserDirsEntry(std::string_view fileText, std::string_view key,
                                           const fs::path& home) {
  std::optional<fs::path> found;
  while (!fileText.empty()) {
    size_t end = fileText.find('\n');
    std::string_view line = fileText.substr(0, end);
    // The line is consumed before it is examined, so every continue below moves on to the next
    // one.
    fileText.remove_prefix(end == std::string_view::npos ? fileText.size() : end + 1);

    auto skipBlanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skipBlanks();
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    skipBlanks();
    // Rejects longer names that merely begin with the key.
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    skipBlanks();
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);

    std::string value;
    bool relativeToHome = false;
    // "$HOMES/x" fails this test and, not starting with "/", is skipped.
    if (line.substr(0, 5) == "$HOME" && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
      relativeToHome = true;
      line.remove_prefix(5);
    } else if (line.empty() || line.front() != '/') {
      continue;
    }
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (relativeToHome) {
      if (home.empty()) continue;
      std::string joined = home.string();
      while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
      // Home "/home/ann/" and "$HOME/Music" give "/home/ann" + "/Music".
      found = fs::path(joined + value);
    } else {
      found = fs::path(value);
    }
  }
  return found;
}

std::optional<fs::path> XdgUserDir(std::string_view key, const fs::path& configHome, const fs::path& home) {
  if (configHome.empty()) return std::nullopt;
  std::error_code ec;
  std::optional<std::string> text = ReadWholeFile(configHome / "user-dirs.dirs", ec);
  if (!text) return std::nullopt;
  return ParseUserDirsEntry(*text, key, home);
}

}  // namespace wendmark::platform
