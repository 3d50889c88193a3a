// Handing the new version to the updater: a program that reports how it was
// started stands in for the updater, a script for pkexec.
#include "services/update_launch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace wendmark::services {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;
using wendmark::testing::WaitForFile;
using wendmark::testing::WithoutPermissionOverride;
using wendmark::testing::WriteText;

// The probe's report: arguments after the uid and folder lines, NUL-ended.
struct Report {
  std::string folder;
  std::vector<std::string> arguments;
};

// Takes the text apart by position. For "1000\n/tmp/x\na\0b\0" the line breaks are at 4 and 11, so
// the folder is the 6 characters from 5, and the arguments "a" and "b" are read from 12 on. The
// uid line is skipped.
Report ReadReport(const fs::path& file) {
  const std::string text = ReadText(file);
  Report report;
  size_t first = text.find('\n');
  size_t second = text.find('\n', first + 1);
  report.folder = text.substr(first + 1, second - first - 1);
  for (size_t pos = second + 1; pos < text.size();) {
    size_t end = text.find('\0', pos);
    report.arguments.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return report;
}

// Splits text in which each line ends in a line break: "a\nb\n" gives "a" and "b", with no empty
// entry after the last break.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

class UpdateLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is only named here, not created, so a file found there later means that the probe
    // ran. The variable has to be set before a launch for the probe to inherit it.
    report_ = temp_.Path() / "report";
    ::setenv("WENDMARK_PROBE_OUT", report_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("WENDMARK_PROBE_OUT"); }

  TempFolder temp_;
  fs::path report_;
  // The spaces and quotes would break an argument apart, or lose characters, if it passed through
  // a shell or a joined command line on its way.
  const std::vector<std::string> arguments_ =
      UpdaterArguments("/opt/my apps/Wendmark", "/tmp/Wendmark \"Update\"/Wendmark_new");
};

TEST_F(UpdateLaunch, ArgumentsInOrderEachWhole) {
  // The program to replace comes first, then the new file, then the program to start afterwards,
  // which is the first path again.
  EXPECT_EQ(arguments_,
            (std::vector<std::string>{"/opt/my apps/Wendmark", "/tmp/Wendmark \"Update\"/Wendmark_new",
                                      "/opt/my apps/Wendmark"}));
}

TEST_F(UpdateLaunch, StartedDirectlyWhenTheFolderIsWritable) {
  std::promise<std::pair<bool, std::string>> outcome;
  UpdateLaunchUpdaterAsync(WENDMARK_SPAWN_PROBE, arguments_, temp_.Path(),
                           [&](bool ok, const std::string& err) {
                             outcome.set_value({ok, err});
                           });
  // The callback may already have run by now; the promise's shared state keeps the value until the
  // future asks for it.
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  const auto [ok, err] = future.get();
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(err, "");
  ASSERT_TRUE(WaitForFile(report_));
  Report report = ReadReport(report_);
  EXPECT_EQ(report.arguments, arguments_);
  // The third parameter of the launch is also the folder the updater is started in, and the probe
  // reports it back.
  EXPECT_EQ(report.folder, temp_.Path().string());
}

TEST_F(UpdateLaunch, AMissingUpdaterIsReported) {
  std::promise<std::pair<bool, std::string>> outcome;
  // The folder is writable, so no elevator takes part, and the error is that of the direct start:
  // 2 is ENOENT, as no such file exists in the fresh folder.
  UpdateLaunchUpdaterAsync(temp_.Path() / "WendmarkUpdater", arguments_, temp_.Path(),
                           [&](bool ok, const std::string& err) {
                             outcome.set_value({ok, err});
                           });
  const auto [ok, err] = outcome.get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "ShellExecute failed (2)");
}

// A stand-in for pkexec: it writes its arguments, then runs them as pkexec
// does after the user agreed, or ends as pkexec does when the user declined.
fs::path FakeElevator(const fs::path& folder, bool agree) {
  // The script reads ELEVATOR_OUT only when it runs, so the test must set that variable before the
  // launch. With `agree` it execs the command, which takes over the script's process; without it
  // the command never starts.
  const fs::path program = folder / "pkexec";
  fs::create_directories(folder);
  WriteText(program,
            std::string("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ELEVATOR_OUT\"\n") +
                (agree ? "exec \"$@\"\n" : "exit 126\n"));
  fs::permissions(program, static_cast<fs::perms>(0755));
  return program;
}

TEST_F(UpdateLaunch, ThroughTheElevatorWhenTheFolderIsNotWritable) {
  const fs::path client = temp_.Path() / "client";
  fs::create_directory(client);
  // Mode 0555 takes the write permission from the owner too, which is what sends the launch
  // through the elevator.
  fs::permissions(client, static_cast<fs::perms>(0555));
  const fs::path elevatorOut = temp_.Path() / "elevator-args";
  ::setenv("ELEVATOR_OUT", elevatorOut.c_str(), 1);
  ::setenv("DISPLAY", ":42", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  const fs::path elevator = FakeElevator(temp_.Path() / "agree", true);
  // Root may write to a folder whatever its mode says, so as root the launch would go the direct
  // way. The test stops unless the override is reported as off.
  WithoutPermissionOverride asUser;
  ASSERT_TRUE(asUser.Active());

  TUpdateLaunchResult result = UpdateLaunchUpdater(WENDMARK_SPAWN_PROBE, arguments_, client, elevator);
  EXPECT_TRUE(result.Ok) << result.Err;
  ASSERT_TRUE(WaitForFile(report_));
  EXPECT_EQ(ReadReport(report_).arguments, arguments_);

  // env(1) carries the session's display past pkexec, then the updater.
  std::vector<std::string> given = Lines(ReadText(elevatorOut));
  // Below this size the four entries taken from the end would overlap the leading env entry, or
  // reach before the start of the list.
  ASSERT_GE(given.size(), 5u);
  EXPECT_EQ(given.front(), "/usr/bin/env");
  EXPECT_NE(std::find(given.begin(), given.end(), "DISPLAY=:42"), given.end());
  const std::vector<std::string> tail(given.end() - 4, given.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{WENDMARK_SPAWN_PROBE, arguments_[0], arguments_[1], arguments_[2]}));
  // Checks what stands between env and the last four entries. With six entries only i = 1 is
  // looked at, since 2 + 4 is no longer below 6.
  for (size_t i = 1; i + 4 < given.size(); ++i) {
    // Cuts the assignment at its first '=': "DISPLAY=:42" becomes "DISPLAY".
    const std::string name = given[i].substr(0, given[i].find('='));
    EXPECT_NE(std::find_if(std::begin(kSessionVariables), std::end(kSessionVariables),
                           [&](const char* v) { return name == v; }),
              std::end(kSessionVariables))
        << given[i] << " is not a session variable";
  }
}

TEST_F(UpdateLaunch, DeclinedOrMissingElevator) {
  const fs::path client = temp_.Path() / "client";
  fs::create_directory(client);
  fs::permissions(client, static_cast<fs::perms>(0555));
  ::setenv("ELEVATOR_OUT", (temp_.Path() / "elevator-args").c_str(), 1);
  const fs::path declining = FakeElevator(temp_.Path() / "decline", false);
  WithoutPermissionOverride asUser;
  ASSERT_TRUE(asUser.Active());

  TUpdateLaunchResult declined = UpdateLaunchUpdater(WENDMARK_SPAWN_PROBE, arguments_, client, declining);
  EXPECT_FALSE(declined.Ok);
  // The number is the exit status of the declining script.
  EXPECT_EQ(declined.Err, "ShellExecute failed (126)");

  // The folder "no" is never made, so the elevator itself cannot be started, and the number is
  // ENOENT instead of an exit status.
  TUpdateLaunchResult missing =
      UpdateLaunchUpdater(WENDMARK_SPAWN_PROBE, arguments_, client, temp_.Path() / "no" / "pkexec");
  EXPECT_FALSE(missing.Ok);
  EXPECT_EQ(missing.Err, "ShellExecute failed (2)");
  // Covers both attempts: the probe would have written its report whichever of them had started
  // it.
  EXPECT_FALSE(fs::exists(report_)) << "the updater ran without the user's consent";
}

}  // namespace
}  // namespace wendmark::services
