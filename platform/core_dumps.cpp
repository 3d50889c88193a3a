#include "platform/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace wendmark::platform {
namespace {

// True when the kernel hands core dumps to a socket ("@" pattern, Linux 6.16
// and later), which never looks at the core dump limit; also when the
// pattern cannot be read, since nothing is known then.
bool DumpsIgnoreTheLimit() {
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  if (!std::getline(in, pattern)) return true;
  return pattern.starts_with('@');
}

}  // namespace

std::string KeepOutOfCoreDumps() {
  const rlimit oneByte{1, 1};
  if (!DumpsIgnoreTheLimit() && ::setrlimit(RLIMIT_CORE, &oneByte) == 0) return {};
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) return {};
  return std::string("core dumps cannot be turned off: ") + std::strerror(errno);
}

}  // namespace wendmark::platform
