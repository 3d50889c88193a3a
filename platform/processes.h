// Running processes found through /proc: by the path of their executable and
// their user, or by the executable's file name alone.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace wendmark::platform {

// True when `a` and `b` are the same file name, ASCII letters compared
// without regard to case and every other byte exactly.
bool SameExecutableName(std::string_view a, std::string_view b);

// The processes whose executable has the file name `fileName` (as
// SameExecutableName compares), whatever folder it lies in and whoever runs
// it; the calling process and processes that have already ended (zombies) are
// left out. The name comes from /proc/<pid>/exe; where that link may not be
// read (another user's process), from the kernel's short name, which holds
// the first 15 bytes of the file name only.
std::vector<pid_t> FindProcessesNamed(std::string_view fileName);

// The processes whose real user is `realUid` and whose executable is the file
// at `executable`, an absolute path without links or "." and ".." elements
// (as the kernel names a process's executable). A program whose file has been
// replaced or removed since it started counts: it still runs what was there.
// The calling process and processes that have already ended (zombies) are
// left out, and so is a process whose executable cannot be read.
std::vector<pid_t> FindProcessesRunning(const std::filesystem::path& executable, uid_t realUid);

// Ends (SIGKILL) the processes that FindProcessesRunning finds. Each one is
// checked again through a handle on it, so that a process id taken over by
// another program meanwhile is never signalled. Returns how many were sent
// the signal.
int KillProcessesRunning(const std::filesystem::path& executable, uid_t realUid);

}  // namespace wendmark::platform
