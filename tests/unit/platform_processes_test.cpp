// Finding processes by their executable's file name, as the updater waits
// for the client: real processes under names of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/processes.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace wendmark::platform {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::ChildProcess;
using wendmark::testing::CopyProgram;
using wendmark::testing::TempFolder;
using wendmark::testing::UniqueProgramName;

// Runs copies of /bin/sleep under names unique to each test and checks which of their process ids
// a search by name returns. The rule for comparing two names is tested first, on plain strings.
// The copies are needed because a process is found by the file name of its executable, and a
// unique name keeps other programs on the machine out of the result.
constexpr char kSleep[] = "/bin/sleep";

struct NameCase {
  const char* a;
  const char* b;
  bool same;
};

TEST(SameExecutableName, AsciiLettersIgnoreCaseEverythingElseExact) {
  const NameCase cases[] = {
      {"Wendmark", "Wendmark", true},
      {"Wendmark", "wENDMARK", true},
      {"a-b_c.1", "A-B_C.1", true},
      {"Wendmark", "Wendmark ", false},
      {"Wendmark", "Wendmar", false},
      {"Wendmark", "Wendmark_new", false},
      {"@", "`", false},  // 0x40 and 0x60: not a letter pair
      {"[", "{", false},
      {"\xc3\x84rger", "\xc3\xa4rger", false},  // Ä and ä: only ASCII folds
      {"", "", true},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(SameExecutableName(c.a, c.b), c.same) << "\"" << c.a << "\" vs \"" << c.b << "\"";
  }
}

bool Contains(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

std::string Upper(std::string text) {
  // The inner cast matters where char is signed: toupper has no defined result for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(FindProcessesNamed, AnyFolderAnyCase) {
  TempFolder folder;
  const std::string name = UniqueProgramName("wm-find");
  CopyProgram(kSleep, folder.Path() / "one" / name);
  CopyProgram(kSleep, folder.Path() / "two" / Upper(name));
  // One letter longer than the name searched for, so a search that compared only the beginning
  // would find three processes instead of two.
  CopyProgram(kSleep, folder.Path() / "three" / (name + "x"));
  // Sleeping for 600 seconds keeps all three alive while the search runs.
  ChildProcess first(folder.Path() / "one" / name, {"600"});
  ChildProcess second(folder.Path() / "two" / Upper(name), {"600"});
  ChildProcess other(folder.Path() / "three" / (name + "x"), {"600"});

  const std::vector<pid_t> found = FindProcessesNamed(name);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(Contains(found, first.Pid()));
  EXPECT_TRUE(Contains(found, second.Pid())) << "another folder, other capitals";
  EXPECT_FALSE(Contains(found, other.Pid()));
  // An empty name finds no process, although SameExecutableName calls two empty names the same.
  EXPECT_TRUE(FindProcessesNamed("").empty());
}

TEST(FindProcessesNamed, ARunningProgramWhoseFileWasReplaced) {
  TempFolder folder;
  const std::string name = UniqueProgramName("wm-gone");
  CopyProgram(kSleep, folder.Path() / name);
  ChildProcess child(folder.Path() / name, {"600"});
  // The file is removed only once the child runs from it. Linux then adds " (deleted)" to the
  // target of /proc/<pid>/exe, so the file name in that link no longer equals the name searched
  // for, and the process must be found all the same.
  fs::remove(folder.Path() / name);
  EXPECT_TRUE(Contains(FindProcessesNamed(name), child.Pid()));
}

TEST(FindProcessesNamed, NeitherEndedProcessesNorTheCaller) {
  TempFolder folder;
  const std::string name = UniqueProgramName("wm-ended");
  CopyProgram(kSleep, folder.Path() / name);
  ChildProcess child(folder.Path() / name, {"0"});
  // Without this wait the child could still be running during the search and would rightly be
  // found.
  ASSERT_TRUE(wendmark::testing::WaitUntilEnded(child.Pid()));
  // Ended but not yet reaped: it waits for nobody.
  EXPECT_FALSE(Contains(FindProcessesNamed(name), child.Pid()));

  // The test's real file name is read from the system, so the search below would match this very
  // process if the caller were not left out.
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_FALSE(Contains(FindProcessesNamed(self), ::getpid()));
}

}  // namespace
}  // namespace wendmark::platform
