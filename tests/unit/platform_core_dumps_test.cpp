// Core dumps of a process that holds a secret: a real crash, with the core
// dump limit raised as a user who wants core dumps raises it, in a folder of
// the test's own where the kernel's default pattern writes the core file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/core_dumps.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"

namespace wendmark::platform {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;

std::string RandomText() {
  std::string text;
  for (unsigned char c : wendmark::testing::RandomData(12)) text += "0123456789abcdef"[c % 16];
  return text;
}

struct Crash {
  bool dumped = false;      // the kernel says it wrote a core dump
  bool secretSeen = false;  // a file in the folder holds the secret
};

// A child of this process that holds `secret`, guards itself or not, and
// crashes in `folder`.
Crash CrashHolding(const std::string& secret, bool guard, const fs::path& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;  // as "ulimit -c unlimited" before the start
    ::setrlimit(RLIMIT_CORE, &limit);
    if (::chdir(folder.c_str()) != 0) ::_exit(100);
    if (guard && !KeepOutOfCoreDumps().empty()) ::_exit(101);
    // A copy on the heap, as a password field keeps one.
    char* copy = static_cast<char*>(std::malloc(secret.size() + 1));
    std::memcpy(copy, secret.c_str(), secret.size() + 1);
    asm volatile("" : : "r"(copy) : "memory");  // kept, though never read
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Crash crash;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "the child did not crash: " << status;
  crash.dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (ReadText(entry.path()).find(secret) != std::string::npos) crash.secretSeen = true;
  }
  return crash;
}

TEST(KeepOutOfCoreDumps, ACrashLeavesNoCoreWithTheSecret) {
  const std::string secret = "core-secret-" + RandomText();
  TempFolder unguarded;
  const Crash control = CrashHolding(secret, false, unguarded.Path());
  if (!control.dumped) GTEST_SKIP() << "this machine writes no core dumps even when the limit allows them";

  TempFolder guarded;
  const Crash crash = CrashHolding(secret, true, guarded.Path());
  EXPECT_FALSE(crash.dumped) << "the kernel wrote a core dump";
  EXPECT_FALSE(crash.secretSeen) << "a core file holds the secret";
  // Where the pattern writes core files here, the control shows that the
  // secret would have been in one.
  if (!fs::is_empty(unguarded.Path())) {
    EXPECT_TRUE(control.secretSeen);
  }
}

}  // namespace
}  // namespace wendmark::platform
