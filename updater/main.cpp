// WendmarkUpdater TARGET NEW [RESTART]
//
// Checks NEW first: a regular file, not TARGET itself (under another spelling
// or link), and a program for this computer. Then waits until the user's own
// runs of TARGET have ended (ending those left after 30 s by force), copies
// NEW over TARGET, deletes NEW and starts RESTART in TARGET's folder. Exit
// codes: 0 replaced, 1 too few arguments (nothing done), 2 refused or the
// copy failed (the error was shown; TARGET as it was, NEW kept, nothing
// ended or started).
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
#include "platform/executables.h"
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
constexpr char kSameFile[] = "is the same file as the program to replace";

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

// The processes to wait for run the target itself, as the kernel names a
// process's executable: an absolute path without links. The updater never
// counts itself, even when it replaces its own file.
bool IsTargetRunning(const fs::path& executable, uid_t user) {
  return !wendmark::platform::FindProcessesRunning(executable, user).empty();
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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What may stand where the target is: nothing yet, or a regular file (never
// a link: the updater may run as root). 0 or an errno.
int TargetKindError(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

// Why the new file, open at `source`, must not replace the target; empty
// when it may. The target's own file would be removed with the "new" one,
// and an empty file or anything but a program of this computer would leave
// the user without a program that starts.
std::string NewFileProblem(const std::string& target, int source) {
  struct stat targetStat {};
  struct stat sourceStat {};
  if (::stat(target.c_str(), &targetStat) == 0 && ::fstat(source, &sourceStat) == 0 &&
      SameFile(targetStat, sourceStat)) {
    return kSameFile;
  }
  return wendmark::platform::NativeProgramProblem(source);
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

// The error box and its text on standard error, as the user who asked when
// pkexec started us.
void ShowError(const std::string& text, std::optional<uid_t> user) {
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
  wendmark::platform::ShowErrorBox(kCaption, text, session);
}

std::string ErrnoText(const std::string& target, int error) {
  return "Cannot replace " + target + " (error " + std::to_string(error) + ")";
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
  const std::optional<uid_t> user = ElevatedFor();

  // Everything is checked before anything is waited for or ended: a refusal
  // leaves the client running, the target as it was and the new file kept.
  // The two paths are compared before the open too, so that a link to the
  // target is named for what it is.
  struct stat targetStat {};
  struct stat newStat {};
  if (::stat(target.c_str(), &targetStat) == 0 && ::stat(newFile.c_str(), &newStat) == 0 &&
      SameFile(targetStat, newStat)) {
    ShowError("Cannot replace " + target + ": " + newFile + " " + kSameFile, user);
    return kExitCopyFailed;
  }
  const int opened = OpenRegularFile(newFile, newStat);
  if (opened < 0) {
    ShowError(ErrnoText(target, -opened), user);
    return kExitCopyFailed;
  }
  UniqueFd source(opened);
  if (int error = TargetKindError(target); error != 0) {
    ShowError(ErrnoText(target, error), user);
    return kExitCopyFailed;
  }
  if (std::string problem = NewFileProblem(target, source.Get()); !problem.empty()) {
    ShowError("Cannot replace " + target + ": " + newFile + " " + problem, user);
    return kExitCopyFailed;
  }

  // The client to wait for is the asking user's run of the target; another
  // user's program, or one of the same name elsewhere, is none of ours.
  std::error_code ec;
  fs::path running = fs::weakly_canonical(fs::absolute(target), ec);
  if (ec) running = fs::absolute(target).lexically_normal();
  const uid_t owner = user ? *user : ::getuid();
  const int limit = WaitLimitMs();
  int waited = 0;
  while (IsTargetRunning(running, owner) && waited < limit) {
    SleepMs(kPollMs);
    waited += kPollMs;
  }
  if (wendmark::platform::KillProcessesRunning(running, owner) > 0) SleepMs(kAfterKillMs);

  if (int error = ReplaceFile(target, source.Get()); error != 0) {
    ShowError(ErrnoText(target, error), user);
    return kExitCopyFailed;
  }
  source.Reset();
  ::unlink(newFile.c_str());
  if (!restart.empty()) Restart(restart, target, user);
  return kExitReplaced;
}
