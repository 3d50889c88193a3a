// WendmarkUpdater end to end on real processes and files: the wait for the
// client, the forced end, the atomic copy, the restart, the exit codes and
// the error text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"

namespace wendmark {
namespace {
namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::CopyProgram;
using testing::RandomData;
using testing::ReadText;
using testing::RunResult;
using testing::RunToEnd;
using testing::TempFolder;
using testing::UniqueProgramName;
using testing::WaitForFile;
using testing::WriteText;

constexpr char kSleep[] = "/bin/sleep";

// The updater's environment: no display (no dialog to wait for), and the
// wait for the client shortened to `waitMs` unless negative.
std::vector<std::string> UpdaterEnvironment(int waitMs = 1000) {
  std::vector<std::string> env = platform::CurrentEnvironment();
  platform::RemoveEnvironmentEntry(env, "DISPLAY");
  platform::RemoveEnvironmentEntry(env, "WAYLAND_DISPLAY");
  platform::RemoveEnvironmentEntry(env, "PKEXEC_UID");
  if (waitMs >= 0) platform::SetEnvironmentEntry(env, "WENDMARK_UPDATER_WAIT_MS", std::to_string(waitMs));
  return env;
}

RunResult RunUpdater(const std::vector<std::string>& arguments, const std::vector<std::string>& env) {
  return RunToEnd(WENDMARK_UPDATER, arguments, env);
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = temp_.Path() / "my programs";
    downloads_ = temp_.Path() / "Wendmark Update";
    fs::create_directories(app_);
    fs::create_directories(downloads_);
    name_ = UniqueProgramName("wm-client");
    target_ = app_ / name_;
    newFile_ = downloads_ / "Wendmark_new";
    oldContent_ = RandomData(150000);
    newContent_ = RandomData(220000);
    WriteText(target_, oldContent_);
    fs::permissions(target_, static_cast<fs::perms>(0750));
    WriteText(newFile_, newContent_);
    fs::permissions(newFile_, static_cast<fs::perms>(0600));
  }

  TempFolder temp_;
  fs::path app_, downloads_, target_, newFile_;
  std::string name_, oldContent_, newContent_;
};

TEST_F(Updater, TooFewArgumentsDoNothing) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {target_.string()}}) {
    RunResult run = RunUpdater(args, UpdaterEnvironment());
    EXPECT_TRUE(ExitedWith(run.status, 1)) << run.status;
    EXPECT_EQ(run.standardError, "");
  }
  EXPECT_TRUE(ReadText(target_) == oldContent_);
  EXPECT_TRUE(fs::exists(newFile_));
}

TEST_F(Updater, ReplacesTheTargetKeepingItsPermissions) {
  RunResult run = RunUpdater({target_.string(), newFile_.string()}, UpdaterEnvironment());
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  EXPECT_EQ(run.standardError, "");
  EXPECT_TRUE(ReadText(target_) == newContent_) << "the target is not the new file byte for byte";
  EXPECT_EQ(ModeOf(target_), 0750u);
  EXPECT_FALSE(fs::exists(newFile_)) << "the new file is deleted after the copy";
  EXPECT_EQ(FolderEntries(app_), std::vector<std::string>{name_})
      << "a temporary file was left beside the target";
}

TEST_F(Updater, WaitsForTheClientThenEndsItByForce) {
  // The client's name in other capitals, in another folder.
  std::string upper = name_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  CopyProgram(kSleep, temp_.Path() / "elsewhere" / upper);
  ChildProcess client(temp_.Path() / "elsewhere" / upper, {"600"});

  RunResult run = RunUpdater({target_.string(), newFile_.string()}, UpdaterEnvironment(1000));
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  const int status = client.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the client was not ended: " << status;
  EXPECT_TRUE(ReadText(target_) == newContent_);
}

TEST_F(Updater, AClientThatEndsInTimeIsNotKilled) {
  CopyProgram(kSleep, temp_.Path() / "elsewhere" / name_);
  ChildProcess client(temp_.Path() / "elsewhere" / name_, {"1"});
  // The full 30 s wait: the client ends long before.
  RunResult run = RunUpdater({target_.string(), newFile_.string()}, UpdaterEnvironment(-1));
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  EXPECT_TRUE(ExitedWith(client.Wait(), 0)) << "the client was ended by force";
  EXPECT_TRUE(ReadText(target_) == newContent_);
}

TEST_F(Updater, NeverEndsItselfWhenItSharesTheTargetsName) {
  // An updater running under the target's very name sees itself in the
  // process list; counting itself, it would wait 30 s and kill itself.
  const fs::path updater = temp_.Path() / "self" / name_;
  CopyProgram(WENDMARK_UPDATER, updater);
  RunResult run = RunToEnd(updater, {target_.string(), newFile_.string()}, UpdaterEnvironment(1000));
  EXPECT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  EXPECT_TRUE(ReadText(target_) == newContent_);
}

TEST_F(Updater, StartsTheNewProgramInTheTargetsFolder) {
  CopyProgram(WENDMARK_SPAWN_PROBE, newFile_);
  const fs::path report = temp_.Path() / "report";
  std::vector<std::string> env = UpdaterEnvironment();
  platform::SetEnvironmentEntry(env, "WENDMARK_PROBE_OUT", report.string());
  RunResult run = RunUpdater({target_.string(), newFile_.string(), target_.string(), "ignored"}, env);
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  ASSERT_TRUE(WaitForFile(report));
  const std::string text = ReadText(report);
  EXPECT_EQ(text, std::to_string(::getuid()) + "\n" + app_.string() + "\n") << "uid, folder, no arguments";
}

TEST_F(Updater, AfterPkexecTheProgramRunsAsTheUserNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as under pkexec";
  fs::permissions(temp_.Path(), static_cast<fs::perms>(0755));
  fs::permissions(app_, static_cast<fs::perms>(0755));
  fs::permissions(target_, static_cast<fs::perms>(0755));
  const fs::path reports = temp_.Path() / "reports";
  fs::create_directory(reports);
  fs::permissions(reports, static_cast<fs::perms>(0777));
  CopyProgram(WENDMARK_SPAWN_PROBE, newFile_);
  const fs::path report = reports / "report";
  std::vector<std::string> env = UpdaterEnvironment();
  platform::SetEnvironmentEntry(env, "WENDMARK_PROBE_OUT", report.string());
  platform::SetEnvironmentEntry(env, "PKEXEC_UID", "65534");
  RunResult run = RunUpdater({target_.string(), newFile_.string(), target_.string()}, env);
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  ASSERT_TRUE(WaitForFile(report));
  EXPECT_EQ(ReadText(report), "65534\n" + app_.string() + "\n");
}

struct RefusalCase {
  const char* why;
  std::function<void(const fs::path& target, const fs::path& newFile, const fs::path& temp)> arrange;
  int error;
};

TEST_F(Updater, RefusalsLeaveEverythingAsItWas) {
  const RefusalCase cases[] = {
      {"the new file is missing", [](auto&, auto& n, auto&) { fs::remove(n); }, ENOENT},
      {"the new file is a link",
       [](auto&, auto& n, auto& t) {
         WriteText(t / "elsewhere", "secret");
         fs::remove(n);
         fs::create_symlink(t / "elsewhere", n);
       },
       ELOOP},
      {"the new file is a folder",
       [](auto&, auto& n, auto&) {
         fs::remove(n);
         fs::create_directory(n);
       },
       EISDIR},
      {"the new file is a fifo",
       [](auto&, auto& n, auto&) {
         fs::remove(n);
         ::mkfifo(n.c_str(), 0600);
       },
       EINVAL},
      {"the target is a link",
       [](auto& g, auto&, auto& t) {
         fs::rename(g, t / "real-target");
         fs::create_symlink(t / "real-target", g);
       },
       EINVAL},
  };
  for (const RefusalCase& c : cases) {
    TempFolder temp;
    const fs::path app = temp.Path() / "app";
    fs::create_directory(app);
    const fs::path target = app / name_;
    const fs::path newFile = temp.Path() / "Wendmark_new";
    WriteText(target, oldContent_);
    WriteText(newFile, newContent_);
    c.arrange(target, newFile, temp.Path());
    const std::vector<std::string> before = FolderEntries(app);

    RunResult run = RunUpdater({target.string(), newFile.string(), target.string()}, UpdaterEnvironment());
    EXPECT_TRUE(ExitedWith(run.status, 2)) << c.why << ": " << run.status;
    EXPECT_EQ(run.standardError,
              "Cannot replace " + target.string() + " (error " + std::to_string(c.error) + ")\n")
        << c.why;
    EXPECT_TRUE(ReadText(target) == oldContent_) << c.why;
    EXPECT_EQ(FolderEntries(app), before) << c.why;
    EXPECT_EQ(fs::exists(fs::symlink_status(newFile)), std::string(c.why) != "the new file is missing")
        << c.why;
  }
}

TEST_F(Updater, ATargetThatIsAFolderIsRefused) {
  RunResult run = RunUpdater({app_.string(), newFile_.string()}, UpdaterEnvironment());
  EXPECT_TRUE(ExitedWith(run.status, 2)) << run.status;
  EXPECT_EQ(run.standardError,
            "Cannot replace " + app_.string() + " (error " + std::to_string(EISDIR) + ")\n");
  EXPECT_TRUE(fs::exists(newFile_));
}

}  // namespace
}  // namespace wendmark
