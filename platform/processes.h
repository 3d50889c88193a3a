// Running processes found by their executable's file name, through /proc.
#pragma once

#include <sys/types.h>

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

}  // namespace wendmark::platform
