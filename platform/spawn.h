// Starting programs without a shell: the program is a path and its arguments
// arrive one by one, exactly as given, so no blank, quote or other character
// in them can change what is run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wendmark::platform {

struct SpawnRequest {
  std::filesystem::path program;        // run as given: no search through PATH
  std::vector<std::string> arguments;   // after the program's own name
  std::filesystem::path workingFolder;  // empty: the caller's
  // "NAME=value" entries; nullopt: the caller's environment.
  std::optional<std::vector<std::string>> environment;
  // Run as this user (its group and supplementary groups from the user
  // database) instead of the caller: for a program started by root on a
  // user's behalf.
  std::optional<uid_t> runAs;
  // In a session of its own, so it outlives the caller's terminal.
  bool detach = false;
  // The program's standard input; -1: /dev/null.
  int standardInput = -1;
};

// Starts the program and returns its process id once it is running (the
// program file was found and executed). Standard output and error are the
// caller's; no other descriptor is passed on; signals start with their
// default handling, none blocked. Throws std::system_error with the reason
// (ENOENT for a missing program, EACCES, a failed change of user or folder).
pid_t Spawn(const SpawnRequest& request);

// Waits for the child `pid` to end and returns its wait status.
int WaitForChild(pid_t pid);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// `environment` with NAME set to `value` (replacing an earlier entry).
void SetEnvironmentEntry(std::vector<std::string>& environment, const std::string& name,
                         const std::string& value);
// `environment` without NAME.
void RemoveEnvironmentEntry(std::vector<std::string>& environment, const std::string& name);
// NAME's value in `environment`; nullopt when it is not there.
std::optional<std::string> EnvironmentValue(const std::vector<std::string>& environment,
                                            const std::string& name);

}  // namespace wendmark::platform
