/*
 * Starts and reaps the processes that tests run, and polls for what they leave behind.
 * ChildProcess and RunToEnd both collect the end of a process through platform::WaitForChild. The
 * polling helpers only look at /proc or the file system and reap nothing, so a child that
 * WaitUntilEnded reports as ended still needs its Wait. RunToEnd calls posix_spawn itself, which
 * lets it send standard error to a file that it reads once the process is over.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/spawn.h"
#include "tests/support/temp_folder.h"

namespace wendmark::testing {
namespace fs = std::filesystem;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

// Returns the state letter from /proc, or 0 when there is no entry or it cannot be parsed. The
// search runs from the last ')' because the program's name may contain one.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  size_t close = line.rfind(')');
  return (close != std::string::npos && close + 2 < line.size()) ? line[close + 2] : 0;
}

}  // namespace

std::string UniqueProgramName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  // Gives names such as "wm-client-4711-0"; the atomic counter keeps them apart across threads as
  // well.
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

void CopyProgram(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, static_cast<fs::perms>(0755));
}

ChildProcess::ChildProcess(const fs::path& program, std::vector<std::string> arguments,
                           std::optional<std::vector<std::string>> environment) {
  platform::SpawnRequest request;
  request.program = program;
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  pid_ = platform::Spawn(request);
}

ChildProcess::~ChildProcess() {
  // After a reap the pid may belong to another process, so the signal is sent only while no status
  // is stored.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

int ChildProcess::Wait() {
  // A child can be reaped only once; later calls return the stored status.
  if (!status_) status_ = platform::WaitForChild(pid_);
  return *status_;
}

bool WaitUntilEnded(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    char state = ProcessState(pid);
    if (state == 0 || state == 'Z' || state == 'X') return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

bool WaitForFile(const fs::path& file, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    // With an error code the check does not throw, and a failed look counts as "not there yet".
    if (fs::exists(file, ec)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

RunResult RunToEnd(const fs::path& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment) {
  TempFolder folder;
  const fs::path errors = folder.Path() / "stderr";
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = environment;
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report it through errno.
  int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + program.string());
  RunResult result;
  result.status = platform::WaitForChild(pid);
  result.standardError = ReadText(errors);
  return result;
}

}  // namespace wendmark::testing
