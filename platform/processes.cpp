#include "platform/processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace wendmark::platform {

namespace {

// The kernel keeps a process's short name in 16 bytes with the terminator.
constexpr size_t kShortNameMax = 15;
constexpr std::string_view kDeletedSuffix = " (deleted)";

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<pid_t> PidOf(const char* entry) {
  pid_t pid = 0;
  if (*entry == '\0') return std::nullopt;
  for (const char* p = entry; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    pid = pid * 10 + (*p - '0');
  }
  return pid;
}

struct ProcessStat {
  std::string shortName;
  char state = '?';
};

// "pid (name) state ...": the name may hold blanks and ")", so it ends at the
// last ")".
std::optional<ProcessStat> ReadStat(const std::string& procDir) {
  std::ifstream in(procDir + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= line.size()) {
    return std::nullopt;
  }
  return ProcessStat{line.substr(open + 1, close - open - 1), line[close + 2]};
}

// The path of the process's executable; nullopt when the link cannot be
// read, with errno telling why.
std::optional<std::string> ExecutablePath(const std::string& procDir) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink((procDir + "/exe").c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  // A running program whose file was replaced or removed.
  if (target.ends_with(kDeletedSuffix)) target.resize(target.size() - kDeletedSuffix.size());
  return target;
}

std::optional<std::string> ExecutableFileName(const std::string& procDir) {
  std::optional<std::string> path = ExecutablePath(procDir);
  if (!path) return std::nullopt;
  return path->substr(path->rfind('/') + 1);
}

// The real user id: the first of the four on the "Uid:" line.
std::optional<uid_t> RealUid(const std::string& procDir) {
  std::ifstream in(procDir + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    const char* p = line.c_str() + 4;
    while (*p == '\t' || *p == ' ') ++p;
    if (*p < '0' || *p > '9') return std::nullopt;
    unsigned long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

// Through syscall(2): Debian 12's <sys/pidfd.h> declares these without C
// linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

bool Runs(const std::string& procDir, const std::string& executable, uid_t realUid) {
  std::optional<ProcessStat> stat = ReadStat(procDir);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return false;
  std::optional<uid_t> uid = RealUid(procDir);
  if (!uid || *uid != realUid) return false;
  std::optional<std::string> path = ExecutablePath(procDir);
  return path && *path == executable;
}

bool ShortNameMatches(std::string_view shortName, std::string_view fileName) {
  if (fileName.size() >= kShortNameMax) fileName = fileName.substr(0, kShortNameMax);
  return SameExecutableName(shortName, fileName);
}

}  // namespace

bool SameExecutableName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::vector<pid_t> FindProcessesNamed(std::string_view fileName) {
  std::vector<pid_t> found;
  if (fileName.empty()) return found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc.get())) {
    std::optional<pid_t> pid = PidOf(entry->d_name);
    if (!pid || *pid == self) continue;
    const std::string procDir = std::string("/proc/") + entry->d_name;
    std::optional<ProcessStat> stat = ReadStat(procDir);
    // Gone meanwhile, or ended and waiting for its parent: nothing to wait for.
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    if (std::optional<std::string> name = ExecutableFileName(procDir)) {
      if (SameExecutableName(*name, fileName)) found.push_back(*pid);
    } else if ((errno == EACCES || errno == EPERM) && ShortNameMatches(stat->shortName, fileName)) {
      found.push_back(*pid);
    }
  }
  return found;
}

std::vector<pid_t> FindProcessesRunning(const std::filesystem::path& executable, uid_t realUid) {
  std::vector<pid_t> found;
  if (executable.empty()) return found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return found;
  const pid_t self = ::getpid();
  const std::string wanted = executable.string();
  while (dirent* entry = ::readdir(proc.get())) {
    std::optional<pid_t> pid = PidOf(entry->d_name);
    if (!pid || *pid == self) continue;
    if (Runs(std::string("/proc/") + entry->d_name, wanted, realUid)) found.push_back(*pid);
  }
  return found;
}

int KillProcessesRunning(const std::filesystem::path& executable, uid_t realUid) {
  int killed = 0;
  const std::string wanted = executable.string();
  for (pid_t pid : FindProcessesRunning(executable, realUid)) {
    // The handle holds this very process: once it is open, what /proc shows
    // under the id is what the signal reaches.
    UniqueFd handle(PidfdOpen(pid));
    if (!handle) continue;
    if (!Runs("/proc/" + std::to_string(pid), wanted, realUid)) continue;
    if (PidfdKill(handle.Get()) == 0) ++killed;
  }
  return killed;
}

}  // namespace wendmark::platform
