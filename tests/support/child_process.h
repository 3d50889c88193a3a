// Programs that tests start and watch: copies of real programs under names of
// the test's choosing, killed and reaped when the test ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendmark::testing {

// A file name no other process on the machine has: `prefix`, this process's
// id and a counter.
std::string UniqueProgramName(std::string_view prefix);

// Copies the program `from` to `to` (mode 0755), making missing folders.
void CopyProgram(const std::filesystem::path& from, const std::filesystem::path& to);

// A child process; killed (SIGKILL) and reaped when destroyed, unless Wait
// already reaped it.
class ChildProcess {
 public:
  // Throws std::system_error when it cannot be started.
  ChildProcess(const std::filesystem::path& program, std::vector<std::string> arguments,
               std::optional<std::vector<std::string>> environment = std::nullopt);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  // Waits for the end and returns the wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls until the process has ended (a zombie or gone); false after
// `seconds`, a bound for a hung test, not a measured time.
bool WaitUntilEnded(pid_t pid, int seconds = 120);

// Polls until `file` exists; false after `seconds`.
bool WaitForFile(const std::filesystem::path& file, int seconds = 120);

// A program's run to its end: exit status and what it wrote to standard
// error.
struct RunResult {
  int status = -1;  // wait status
  std::string standardError;
};
RunResult RunToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment);

}  // namespace wendmark::testing
