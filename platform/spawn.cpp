/*
 * Starts child processes, waits for them and edits environment lists. Spawn builds the argument
 * and environment strings, keeps them alive for the call, and hands pointers to one of two routes:
 * posix_spawn for the caller's own user, or fork and exec when the user must change. Both routes
 * report a failed start as std::system_error. A returned process id is still to be reaped, which
 * WaitForChild does. The environment functions work on a plain list that can be put into a
 * SpawnRequest.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"

extern char** environ;

namespace wendmark::platform {
namespace fs = std::filesystem;

namespace {

// NULL-terminated pointer arrays into strings that outlive them.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  // Short strings may keep their characters inside the object, so the vector must not grow or be
  // reordered while these pointers are in use.
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void Throw(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

struct UserIds {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Looked up before a fork: the user database may not be read after one.
UserIds LookUpUser(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
  // A missing user is no error to getpwuid_r, which returns 0 with a null result; ENOENT stands in
  // for it.
  if (!result) Throw(error ? error : ENOENT, "no user with id " + std::to_string(uid));
  UserIds ids{uid, entry.pw_gid, std::vector<gid_t>(64)};
  int count = static_cast<int>(ids.groups.size());
  // When 64 places are too few, the call fails and leaves the needed number in count, which sizes
  // the second attempt.
  if (::getgrouplist(entry.pw_name, entry.pw_gid, ids.groups.data(), &count) < 0) {
    ids.groups.resize(static_cast<size_t>(count));
    ::getgrouplist(entry.pw_name, entry.pw_gid, ids.groups.data(), &count);
  }
  // count now holds the groups written: a user in 3 groups shrinks the list from 64 to 3.
  ids.groups.resize(static_cast<size_t>(count));
  return ids;
}

pid_t SpawnDirect(const SpawnRequest& request, char* const* argv, char* const* envp) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // File actions run in the order added. Standard input must be duplicated before the closefrom
  // action, which closes descriptor 3 and up, request.standardInput usually among them.
  if (request.standardInput >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, request.standardInput, STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The folder changes before the exec, so a relative program path is resolved from the new
  // folder.
  if (!request.workingFolder.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, request.workingFolder.c_str());
  }
  // The caller may be a thread that blocks signals or a program that ignores
  // SIGPIPE; the child starts clean.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and default set stored above take effect only with these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.detach) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno. It is kept so that both objects
  // can be destroyed before the throw.
  int error = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv, envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Throw(error, "cannot start " + request.program.string());
  return pid;
}

// fork and exec, changing the user in between. The child calls only
// async-signal-safe functions, so a caller with threads is fine too; an
// errno from the child comes back through a pipe closed by the exec.
pid_t SpawnAsUser(const SpawnRequest& request, const UserIds& user, char* const* argv, char* const* envp) {
  int pipeFds[2];
  // Close-on-exec makes the pipe a success signal: a working exec closes the child's write end and
  // the parent reads end of file.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) Throw(errno, "pipe");
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  const char* folder = request.workingFolder.empty() ? nullptr : request.workingFolder.c_str();
  const int input = request.standardInput;
  pid_t pid = ::fork();
  if (pid < 0) Throw(errno, "fork");
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    auto fail = [&](int error) {
      (void)!::write(writeEnd.Get(), &error, sizeof error);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The calls for SIGKILL and SIGSTOP fail, as those cannot be changed; the results are ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (request.detach && ::setsid() < 0) fail(errno);
    int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) fail(errno);
    // Groups go first, then the group id, then the user id: once setuid has given up root, the
    // process may no longer change its groups.
    if (::setgroups(user.groups.size(), user.groups.data()) != 0) fail(errno);
    if (::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) fail(errno);
    // No way back to root.
    if (user.uid != 0 && ::setuid(0) == 0) fail(EPERM);
    // Done after the change of user, so access to the folder is checked with that user's rights.
    if (folder && ::chdir(folder) != 0) fail(errno);
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(request.program.c_str(), argv, envp);
    // Reached only when execve fails. close_range merely marked the descriptors close-on-exec, so
    // the pipe is still open to carry the error.
    fail(errno);
  }
  // The parent's copy has to go before the read; while it is open, the read would never see end of
  // file.
  writeEnd.Reset();
  int childError = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.Get(), &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  // A whole int means the child failed before or at the exec; 0 bytes mean that the program is
  // running.
  if (n == static_cast<ssize_t>(sizeof childError)) {
    // The child is exiting with 127; reaping it here leaves no zombie, since the caller never
    // learns its id.
    WaitForChild(pid);
    Throw(childError, "cannot start " + request.program.string() + " as user " + std::to_string(user.uid));
  }
  return pid;
}

}  // namespace

pid_t Spawn(const SpawnRequest& request) {
  std::vector<std::string> args;
  args.push_back(request.program.string());
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  // A copy, because Pointers needs strings it can hand out as mutable char*.
  std::vector<std::string> env = request.environment ? *request.environment : CurrentEnvironment();
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  if (request.runAs) return SpawnAsUser(request, LookUpUser(*request.runAs), argv.data(), envp.data());
  return SpawnDirect(request, argv.data(), envp.data());
}

int WaitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal only restarts the wait; other errors, such as a pid that is not a child, return -1.
    if (errno != EINTR) return -1;
  }
  return status;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

namespace {
bool HasName(const std::string& entry, const std::string& name) {
  // The "=" must follow the name directly: "PATH" matches "PATH=/bin" but not "PATHS=/bin". The
  // size test keeps the index in range.
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
}
}  // namespace

void SetEnvironmentEntry(std::vector<std::string>& environment, const std::string& name,
                         const std::string& value) {
  // Removes every earlier entry of that name, so exactly one remains, now at the end of the list.
  RemoveEnvironmentEntry(environment, name);
  environment.push_back(name + "=" + value);
}

void RemoveEnvironmentEntry(std::vector<std::string>& environment, const std::string& name) {
  std::erase_if(environment, [&](const std::string& entry) { return HasName(entry, name); });
}

std::optional<std::string> EnvironmentValue(const std::vector<std::string>& environment,
                                            const std::string& name) {
  for (const std::string& entry : environment) {
    // With duplicates the first entry wins. "NAME=" yields an empty string, not nullopt.
    if (HasName(entry, name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace wendmark::platform
