// WendmarkUpdater TARGET NEW [RESTART]
//
// Waits until no process with TARGET's file name runs any more (ending those
// left after 30 s by force), copies NEW over TARGET, deletes NEW and starts
// RESTART in TARGET's folder. Exit codes: 0 replaced, 1 too few arguments
// (nothing done), 2 the copy failed (the error was shown; TARGET as it was,
// NEW kept, nothing started).
//
// Started through pkexec (root, PKEXEC_UID set), it starts RESTART and shows
// its error as the user who asked for the update, never as root.
//
// WENDMARK_UPDATER_WAIT_MS replaces the 30000 ms wait (for tests).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error_box.h"
#include "platform/processes.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"

namespace {
namespace fs = std::filesystem;
using wendmark::platform::UniqueFd;

constexpr int kExitReplaced = 0;
constexpr int kExitUsage = 1;
constexpr int kExitCopyFailed = 2;
constexpr int kDefaultWaitMs = 30000;
constexpr int kPollMs = 500;
constexpr int kAfterKillMs = 1500;
constexpr char kCaption[] = "FTP Server update";

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int WaitLimitMs() {
  const char* text = std::getenv("WENDMARK_UPDATER_WAIT_MS");
  if (!text || !*text) return kDefaultWaitMs;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (*end == '\0' && value >= 0 && value <= kDefaultWaitMs) ? static_cast<int>(value) : kDefaultWaitMs;
}

// The text after the last "/".
std::string FileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool IsTargetRunning(const std::string& fileName) {
  return !wendmark::platform::FindProcessesNamed(fileName).empty();
}

void KillAllNamed(const std::string& fileName) {
  // FindProcessesNamed never lists this process, so the updater cannot end
  // itself even when it shares the target's name.
  for (pid_t pid : wendmark::platform::FindProcessesNamed(fileName)) ::kill(pid, SIGKILL);
}

// The user who asked for the update when pkexec started us as root.
std::optional<uid_t> ElevatedFor() {
  if (::geteuid() != 0) return std::nullopt;
  const char* text = std::getenv("PKEXEC_UID");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value == 0) return std::nullopt;
  return static_cast<uid_t>(value);
}

// What a program started for the user sees: this environment (which pkexec
// reduced to safe values, plus the display that the client passed along)
// with the user's own home and names.
std::optional<std::vector<std::string>> UserEnvironment(uid_t uid) {
  std::vector<std::string> env = wendmark::platform::CurrentEnvironment();
  wendmark::platform::RemoveEnvironmentEntry(env, "PKEXEC_UID");
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return std::nullopt;
  wendmark::platform::SetEnvironmentEntry(env, "HOME", entry.pw_dir);
  wendmark::platform::SetEnvironmentEntry(env, "USER", entry.pw_name);
  wendmark::platform::SetEnvironmentEntry(env, "LOGNAME", entry.pw_name);
  wendmark::platform::SetEnvironmentEntry(env, "SHELL", entry.pw_shell);
  return env;
}

// Opens `path` for reading, refusing anything but a regular file; a link is
// refused too (the updater may run as root on a path the user chose).
// Returns the descriptor or -errno.
int OpenRegularFile(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -error;
  }
  return fd;
}

// Copies `source` over `target` through a temporary file beside it, which
// takes the target's permission bits (and, for root, its owner) before it
// is renamed over the target: the target is always either the old or the
// whole new file. Returns 0 or the errno of the failure.
int ReplaceFile(const std::string& target, int source) {
  struct stat targetStat {};
  bool targetExists = ::lstat(target.c_str(), &targetStat) == 0;
  if (!targetExists && errno != ENOENT) return errno;
  if (targetExists && !S_ISREG(targetStat.st_mode)) return S_ISDIR(targetStat.st_mode) ? EISDIR : EINVAL;

  const fs::path folder =
      fs::path(target).parent_path().empty() ? fs::path(".") : fs::path(target).parent_path();
  std::string temp = (folder / ("." + FileNameOf(target) + ".update-XXXXXX")).string();
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return errno;
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return error;
  };
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.Get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      done += w;
    }
  }
  if (targetExists && ::geteuid() == 0 && ::fchown(out.Get(), targetStat.st_uid, targetStat.st_gid) != 0) {
    return fail(errno);
  }
  // After the owner: a change of owner clears the set-user-id bits.
  const mode_t mode = targetExists ? (targetStat.st_mode & 07777) : 0755;
  if (::fchmod(out.Get(), mode) != 0) return fail(errno);
  if (::fsync(out.Get()) != 0) return fail(errno);
  if (out.Close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.Get());
  return 0;
}

void Restart(const std::string& program, const std::string& target, std::optional<uid_t> user) {
  wendmark::platform::SpawnRequest request;
  request.program = program;
  request.workingFolder = fs::path(target).parent_path();
  request.detach = true;
  if (user) {
    request.environment = UserEnvironment(*user);
    // Without the user's entry there is no safe way to start it as them.
    if (!request.environment) return;
    request.runAs = user;
  }
  try {
    wendmark::platform::Spawn(request);
  } catch (const std::system_error&) {
    // As before: a restart that cannot be started is not reported.
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return kExitUsage;
  // Writing the error text to a dialog that has closed must not end us.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string target = argv[1];
  const std::string newFile = argv[2];
  const std::string restart = argc >= 4 ? argv[3] : "";
  const std::string name = FileNameOf(target);
  const std::optional<uid_t> user = ElevatedFor();

  const int limit = WaitLimitMs();
  int waited = 0;
  while (IsTargetRunning(name) && waited < limit) {
    SleepMs(kPollMs);
    waited += kPollMs;
  }
  if (IsTargetRunning(name)) {
    KillAllNamed(name);
    SleepMs(kAfterKillMs);
  }

  struct stat newStat {};
  int source = OpenRegularFile(newFile, newStat);
  int error = source < 0 ? -source : ReplaceFile(target, source);
  if (source >= 0) ::close(source);
  if (error != 0) {
    wendmark::platform::DialogSession session;
    if (user) {
      std::optional<std::vector<std::string>> env = UserEnvironment(*user);
      if (env) {
        session.environment = *env;
        session.runAs = user;
      } else {
        session.environment.clear();  // no dialog as root: standard error only
      }
    }
    wendmark::platform::ShowErrorBox(
        kCaption, "Cannot replace " + target + " (error " + std::to_string(error) + ")", session);
    return kExitCopyFailed;
  }
  ::unlink(newFile.c_str());
  if (!restart.empty()) Restart(restart, target, user);
  return kExitReplaced;
}
