#include "services/update_launch.h"

#include <cxxabi.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "platform/files.h"
#include "platform/spawn.h"

namespace wendmark::services {
namespace fs = std::filesystem;

namespace {

constexpr auto kElevationPoll = std::chrono::milliseconds(50);
// The kernel's short name of a process: the first 15 bytes of its file name.
constexpr size_t kShortNameMax = 15;

std::string ClassName(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return (status == 0 && name) ? std::string(name.get()) : std::string(typeid(e).name());
}

std::string ShortName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TUpdateLaunchResult Refused(int code) {
  return {false, "ShellExecute failed (" + std::to_string(code) + ")"};
}

// pkexec asks the user, then executes the program in its own process. So the
// updater runs once the process no longer carries the elevator's name; it
// was refused when the elevator ends with 126 (declined) or 127 (not
// authorised, no agent, or no program).
TUpdateLaunchResult AwaitElevation(pid_t pid, const fs::path& elevator) {
  const std::string elevatorName = elevator.filename().string().substr(0, kShortNameMax);
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (WIFSIGNALED(status)) return Refused(128 + WTERMSIG(status));
      const int code = WEXITSTATUS(status);
      // Anything else came from the updater itself, which did run.
      return (code == 126 || code == 127) ? Refused(code) : TUpdateLaunchResult{true, {}};
    }
    if (ended < 0 && errno != EINTR) return Refused(errno);
    const std::string name = ShortName(pid);
    if (!name.empty() && name != elevatorName) return {true, {}};
    std::this_thread::sleep_for(kElevationPoll);
  }
}

}  // namespace

std::vector<std::string> UpdaterArguments(const fs::path& client, const fs::path& newFile) {
  return {client.string(), newFile.string(), client.string()};
}

TUpdateLaunchResult UpdateLaunchUpdater(const fs::path& updater, const std::vector<std::string>& arguments,
                                        const fs::path& workingFolder, const fs::path& elevator) {
  try {
    platform::SpawnRequest request;
    request.workingFolder = workingFolder;
    request.detach = true;
    if (platform::IsFolderWritable(workingFolder)) {
      request.program = updater;
      request.arguments = arguments;
      platform::Spawn(request);
      return {true, {}};
    }
    const std::string program = fs::absolute(updater).string();
    request.program = elevator;
    // env(1) would read a program path holding "=" as one more variable: such
    // a path goes to pkexec alone, without the session's variables.
    if (program.find('=') == std::string::npos) {
      request.arguments.push_back("/usr/bin/env");
      for (const char* name : kSessionVariables) {
        const char* value = std::getenv(name);
        if (value && *value) request.arguments.push_back(std::string(name) + "=" + value);
      }
    }
    request.arguments.push_back(program);
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    return AwaitElevation(platform::Spawn(request), elevator);
  } catch (const std::system_error& e) {
    return Refused(e.code().value());
  } catch (const std::exception& e) {
    return {false, ClassName(e) + ": " + e.what()};
  }
}

void UpdateLaunchUpdaterAsync(fs::path updater, std::vector<std::string> arguments, fs::path workingFolder,
                              TUpdateLaunchDone done) {
  auto shared = std::make_shared<TUpdateLaunchDone>(std::move(done));
  try {
    std::thread([updater = std::move(updater), arguments = std::move(arguments),
                 workingFolder = std::move(workingFolder), shared] {
      TUpdateLaunchResult result = UpdateLaunchUpdater(updater, arguments, workingFolder);
      (*shared)(result.Ok, result.Err);
    }).detach();
  } catch (const std::exception& e) {
    (*shared)(false, ClassName(e) + ": " + e.what());
  }
}

}  // namespace wendmark::services
