// Starting programs without a shell, and the error box of the updater: what
// the started program really receives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error_box.h"
#include "platform/spawn.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace wendmark::platform {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;
using wendmark::testing::WriteText;

// What the probe wrote: its uid, its working folder, its arguments.
struct ProbeReport {
  std::string uid;
  std::string folder;
  std::vector<std::string> arguments;
};

// Expects the uid and the folder each ended by a newline, then the arguments each ended by a zero
// byte. Zero bytes cannot occur inside an argument, so blanks, newlines and empty arguments stay
// distinguishable.
ProbeReport ReadProbe(const fs::path& file) {
  const std::string text = ReadText(file);
  ProbeReport report;
  size_t first = text.find('\n');
  size_t second = text.find('\n', first + 1);
  report.uid = text.substr(0, first);
  // For a text that begins "0\n/w\n", first is 1 and second is 4, so this takes 2 characters from
  // position 2: "/w".
  report.folder = text.substr(first + 1, second - first - 1);
  for (size_t pos = second + 1; pos < text.size();) {
    size_t end = text.find('\0', pos);
    // An empty argument has its zero byte right at pos: an empty string is added and pos moves on
    // by one. The last argument needs its zero byte too.
    report.arguments.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return report;
}

// Keeps the test's own environment and adds the path of the report, which is how the probe learns
// where to write.
std::vector<std::string> ProbeEnvironment(const fs::path& out) {
  std::vector<std::string> env = CurrentEnvironment();
  SetEnvironmentEntry(env, "WENDMARK_PROBE_OUT", out.string());
  return env;
}

TEST(Spawn, ArgumentsArriveWholeInTheGivenFolder) {
  TempFolder folder;
  const fs::path out = folder.Path() / "report";
  const fs::path work = folder.Path() / "a folder with \"quotes\"";
  fs::create_directories(work);
  // A shell would split, expand or drop most of these: "$HOME" would become a path, "*" a list of
  // files, and the empty one would vanish.
  const std::vector<std::string> args = {"with blanks", "\"quoted\"", "$HOME", "*", "a;b|c", "", "-x", "é"};
  pid_t pid = Spawn({WENDMARK_SPAWN_PROBE, args, work, ProbeEnvironment(out), std::nullopt, true});
  int status = WaitForChild(pid);
  // The report is read only after the probe has ended with status 0; before that it could be
  // missing or half written.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ProbeReport report = ReadProbe(out);
  // Compares number and order as well, so a lost empty argument would show.
  EXPECT_EQ(report.arguments, args);
  EXPECT_EQ(report.folder, work.string());
  EXPECT_EQ(report.uid, std::to_string(::getuid()));
}

TEST(Spawn, FailuresCarryTheReason) {
  TempFolder folder;
  try {
    Spawn({folder.Path() / "missing", {}, {}, std::nullopt, std::nullopt, false});
    ADD_FAILURE() << "a missing program started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT) << e.what();
  }
  try {
    // The program exists here, so ENOENT can only come from the working folder. Both failures
    // reach the caller as an exception from Spawn itself, not as the exit status of a child.
    Spawn({WENDMARK_SPAWN_PROBE, {}, folder.Path() / "no such folder", std::nullopt, std::nullopt, false});
    ADD_FAILURE() << "started in a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT) << e.what();
  }
}

TEST(Spawn, AsAnotherUserWithThatUsersGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  TempFolder folder;
  // The probe runs as a user who does not own this folder and must still be able to create its
  // report there.
  fs::permissions(folder.Path(), static_cast<fs::perms>(0777));
  const fs::path out = folder.Path() / "report";
  const uid_t nobody = 65534;
  pid_t pid = Spawn({WENDMARK_SPAWN_PROBE, {"x"}, folder.Path(), ProbeEnvironment(out), nobody, true});
  int status = WaitForChild(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadProbe(out).uid, std::to_string(nobody));
}

TEST(EnvironmentEntries, SetReplaceRemove) {
  // "A" is also the beginning of "AB", and the value of "B" contains an equals sign. A name must
  // therefore match as a whole, up to the first "=".
  std::vector<std::string> env = {"A=1", "AB=2", "B=x=y"};
  SetEnvironmentEntry(env, "A", "3");
  EXPECT_EQ(EnvironmentValue(env, "A"), "3");
  EXPECT_EQ(EnvironmentValue(env, "AB"), "2");
  EXPECT_EQ(EnvironmentValue(env, "B"), "x=y");
  RemoveEnvironmentEntry(env, "AB");
  EXPECT_EQ(EnvironmentValue(env, "AB"), std::nullopt);
  // Of three entries one was replaced in place and one removed, which leaves two; a Set that
  // appended would leave three.
  EXPECT_EQ(env.size(), 2u);
}

// A stand-in for a dialog program: it writes its arguments and standard
// input where the test finds them.
fs::path FakeDialog(const fs::path& folder, const std::string& name) {
  const fs::path program = folder / name;
  WriteText(program,
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_OUT.args\"\n"
            "/bin/cat > \"$FAKE_OUT.input\"\n");
  fs::permissions(program, static_cast<fs::perms>(0755));
  return program;
}

TEST(ShowErrorBox, ADialogWithTheTextAsItIsWhenThereIsADisplay) {
  TempFolder folder;
  // Holds markup and an ampersand, which a dialog could interpret; the text must reach each
  // program unchanged.
  const std::string text = "Cannot replace /opt/<b>my app</b>&x (error 13)";
  struct DialogCase {
    const char* program;
    std::string expectedArgs;
    std::string expectedInput;
  };
  const DialogCase cases[] = {
      {"zenity", "--error\n--no-markup\n--title=FTP Server update\n--text=" + text + "\n", ""},
      {"kdialog", "--title\nFTP Server update\n--error\n" + text + "\n", ""},
      {"xmessage", "-title\nFTP Server update\n-center\n-buttons\nOK\n-file\n-\n", text},
  };
  for (const DialogCase& c : cases) {
    // Each program gets a folder of its own, and PATH names only that folder. So just one dialog
    // can be found per case, whatever is installed on the machine.
    const fs::path bin = folder.Path() / c.program;
    fs::create_directories(bin);
    FakeDialog(bin, c.program);
    const fs::path out = folder.Path() / (std::string(c.program) + "-out");
    DialogSession session;
    // No display server is needed at :99, since the script never connects to one; the variable
    // only has to be there.
    session.environment = {"PATH=" + bin.string(), "DISPLAY=:99", "FAKE_OUT=" + out.string()};
    ShowErrorBox("FTP Server update", text, session);
    // Read straight after the call, which works only if ShowErrorBox returns after the dialog has
    // ended.
    EXPECT_EQ(ReadText(out.string() + ".args"), c.expectedArgs) << c.program;
    // Only xmessage is given the text on standard input, through "-file -"; the other two get it
    // as an argument and an empty input.
    EXPECT_EQ(ReadText(out.string() + ".input"), c.expectedInput) << c.program;
  }
}

TEST(ShowErrorBox, NoDialogWithoutADisplay) {
  TempFolder folder;
  FakeDialog(folder.Path(), "zenity");
  const fs::path out = folder.Path() / "out";
  DialogSession session;
  // The dialog can be found through PATH and only DISPLAY is absent. The script creates its .args
  // file as soon as it runs, so a missing file shows that it was not started.
  session.environment = {"PATH=" + folder.Path().string(), "FAKE_OUT=" + out.string()};
  ShowErrorBox("FTP Server update", "Cannot replace x (error 2)", session);
  EXPECT_FALSE(fs::exists(out.string() + ".args"));
}

}  // namespace
}  // namespace wendmark::platform
