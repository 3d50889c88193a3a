// WendmarkUpdater end to end on real processes and files: the checks of the
// new file, the wait for the client, the forced end, the atomic copy, the
// restart, the exit codes and the error text.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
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

// Stands in for the client; its argument is the number of seconds it runs, so a test chooses
// whether it outlasts the updater's wait.
constexpr char kSleep[] = "/bin/sleep";

// The updater's environment: no display (no dialog to wait for), and the
// wait for the client shortened to `waitMs` unless negative.
std::vector<std::string> UpdaterEnvironment(int waitMs = 1000) {
  // Starts from the tests' own environment. PKEXEC_UID has to go as well, since the updater takes
  // from it whose client to end and as whom to start the program; tests that need it set it again.
  std::vector<std::string> env = platform::CurrentEnvironment();
  platform::RemoveEnvironmentEntry(env, "DISPLAY");
  platform::RemoveEnvironmentEntry(env, "WAYLAND_DISPLAY");
  platform::RemoveEnvironmentEntry(env, "PKEXEC_UID");
  if (waitMs >= 0) platform::SetEnvironmentEntry(env, "WENDMARK_UPDATER_WAIT_MS", std::to_string(waitMs));
  return env;
}

// `env` is the whole environment the updater gets, not an addition to the current one.
RunResult RunUpdater(const std::vector<std::string>& arguments, const std::vector<std::string>& env) {
  return RunToEnd(WENDMARK_UPDATER, arguments, env);
}

// The exit code means something only after a normal exit, so a process ended by a signal gives
// false for every code.
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Uses lstat, so a link is not followed. The mask keeps the set-id and sticky bits beside the
// permissions, and a failed lookup gives 0, which matches no mode expected here.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// True while the process runs (neither gone nor a zombie).
bool StillRunning(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The line reads "42 (name) S ...", and the name may itself hold spaces or brackets. The state
  // is therefore looked for two characters after the last ')': in "42 (a) b) S 1" that finds S.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

// A sleep that runs out exits normally, and a gentler signal has another number, so only SIGKILL
// counts.
bool KilledByForce(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// A real program of this computer: the updater's own file.
std::string AProgram() { return ReadText(WENDMARK_UPDATER); }

// `program` with the bytes at `offset` replaced.
std::string Patched(std::string program, size_t offset, std::string_view bytes) {
  // As many bytes are replaced as are put in, so the length and every other header field stay as
  // they were.
  program.replace(offset, bytes.size(), bytes);
  return program;
}

// A folder is listed in no fixed order; sorting makes two listings comparable.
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
    // The client: a program that runs until it is ended.
    CopyProgram(kSleep, target_);
    // The old content is the sleep program and the new one the updater's own file, so comparing
    // bytes tells which of them is in place.
    oldContent_ = ReadText(target_);
    newContent_ = AProgram();
    // Differs from the 0600 given to the new file below, so the mode found after an update shows
    // which file it was taken from.
    fs::permissions(target_, static_cast<fs::perms>(0750));
    WriteText(newFile_, newContent_);
    fs::permissions(newFile_, static_cast<fs::perms>(0600));
  }

  TempFolder temp_;
  fs::path app_, downloads_, target_, newFile_;
  std::string name_, oldContent_, newContent_;
};

TEST_F(Updater, TooFewArgumentsDoNothing) {
  // Runs with no argument and with the target alone. Exit code 1 with an empty error text sets
  // this apart from a refusal, which ends with 2 and a message.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {target_.string()}}) {
    RunResult run = RunUpdater(args, UpdaterEnvironment());
    EXPECT_TRUE(ExitedWith(run.status, 1)) << run.status;
    EXPECT_EQ(run.standardError, "");
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both programs in full on a failure.
  EXPECT_TRUE(ReadText(target_) == oldContent_);
  EXPECT_TRUE(fs::exists(newFile_));
}

TEST_F(Updater, ReplacesTheTargetKeepingItsPermissions) {
  // Without a third argument there is nothing to start afterwards.
  RunResult run = RunUpdater({target_.string(), newFile_.string()}, UpdaterEnvironment());
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  EXPECT_EQ(run.standardError, "");
  EXPECT_TRUE(ReadText(target_) == newContent_) << "the target is not the new file byte for byte";
  EXPECT_EQ(ModeOf(target_), 0750u);
  EXPECT_FALSE(fs::exists(newFile_)) << "the new file is deleted after the copy";
  EXPECT_EQ(FolderEntries(app_), std::vector<std::string>{name_})
      << "a temporary file was left beside the target";
}

TEST_F(Updater, EndsOnlyTheUsersOwnRunsOfTheTarget) {
  // The same file name elsewhere, in other capitals too, is another program.
  std::string upper = name_;
  // toupper is undefined for negative values, which a plain char may hold; hence the cast to
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  CopyProgram(kSleep, temp_.Path() / "elsewhere" / upper);
  CopyProgram(kSleep, temp_.Path() / "other" / name_);
  // Ten minutes of sleep outlast the updater's wait of one second, so the client is still running
  // when that wait is over.
  ChildProcess client(target_, {"600"});
  ChildProcess otherCase(temp_.Path() / "elsewhere" / upper, {"600"});
  ChildProcess otherFolder(temp_.Path() / "other" / name_, {"600"});

  RunResult run = RunUpdater({target_.string(), newFile_.string()}, UpdaterEnvironment(1000));
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  // Wait blocks until the client is over. A client that was spared would sleep its ten minutes to
  // the end and exit with 0, which fails this check.
  EXPECT_TRUE(KilledByForce(client.Wait())) << "the client running the target was not ended";
  // Has to be asked while the ChildProcess objects are alive, since their destructors kill the
  // programs.
  EXPECT_TRUE(StillRunning(otherCase.Pid())) << "a program of the same name in other capitals was ended";
  EXPECT_TRUE(StillRunning(otherFolder.Pid())) << "a program of the same name in another folder was ended";
  EXPECT_TRUE(ReadText(target_) == newContent_);
}

TEST_F(Updater, AnotherUsersRunOfTheTargetIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the target as another user";
  // The other user must be able to pass through these folders and execute the target, which the
  // fixture's mode of 0750 does not allow.
  fs::permissions(temp_.Path(), static_cast<fs::perms>(0755));
  fs::permissions(app_, static_cast<fs::perms>(0755));
  fs::permissions(target_, static_cast<fs::perms>(0755));
  platform::SpawnRequest asNobody;
  asNobody.program = target_;
  asNobody.arguments = {"600"};
  // This uid must match the PKEXEC_UID given to the second run below.
  asNobody.runAs = 65534;
  const pid_t nobody = platform::Spawn(asNobody);
  // This process is started through Spawn directly, as ChildProcess has no way to set a user. The
  // guard ends and reaps it when an ASSERT leaves the test early. Once the test has reaped it,
  // `reaped` must be true, because the pid may by then belong to another process.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      platform::WaitForChild(pid);
    }
  } reaper{nobody};
  // Root's own run of the same file, started beside the other user's: the first update must end
  // this one and spare the other.
  ChildProcess mine(target_, {"600"});

  // Run by root for root: the user's run of the target is someone else's.
  RunResult run = RunUpdater({target_.string(), newFile_.string()}, UpdaterEnvironment(1000));
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  EXPECT_TRUE(KilledByForce(mine.Wait()));
  EXPECT_TRUE(StillRunning(nobody)) << "another user's program was ended";

  // After pkexec the user who asked is the one whose client is ended; it
  // still runs the file that was replaced.
  CopyProgram(kSleep, target_);
  // The first update left the updater's program at the target, so the sleep program had to be put
  // back before this run could last.
  ChildProcess rootsOwn(target_, {"600"});
  std::vector<std::string> env = UpdaterEnvironment(1000);
  platform::SetEnvironmentEntry(env, "PKEXEC_UID", "65534");
  // A successful update deletes the new file, so the second one needs it written again.
  WriteText(newFile_, newContent_);
  run = RunUpdater({target_.string(), newFile_.string()}, env);
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  // Set ahead of the wait in the next line, which reaps the process and leaves the guard nothing
  // to do.
  reaper.reaped = true;
  EXPECT_TRUE(KilledByForce(platform::WaitForChild(nobody))) << "the asking user's client was not ended";
  // The reverse of the first run: the updater still runs as root, but PKEXEC_UID now decides whose
  // client is ended.
  EXPECT_TRUE(StillRunning(rootsOwn.Pid())) << "root's program was ended for the user";
}

TEST_F(Updater, AClientThatEndsInTimeIsNotKilled) {
  // Sleeps one second. Once over, it stays a zombie until client.Wait() reaps it, so the updater
  // has to take a zombie for an ended client.
  ChildProcess client(target_, {"1"});
  // The full 30 s wait: the client ends long before.
  RunResult run = RunUpdater({target_.string(), newFile_.string()}, UpdaterEnvironment(-1));
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  EXPECT_TRUE(ExitedWith(client.Wait(), 0)) << "the client was ended by force";
  EXPECT_TRUE(ReadText(target_) == newContent_);
}

TEST_F(Updater, NeverEndsItselfWhenItIsTheTarget) {
  // An updater that replaces its own file sees itself running the target;
  // counting itself, it would wait 30 s and kill itself.
  CopyProgram(WENDMARK_UPDATER, target_);
  // Runs the copy at the target rather than WENDMARK_UPDATER, so the updater's own process is one
  // that runs the target. Had it killed itself, the status would show a signal and not exit code
  // 0.
  RunResult run = RunToEnd(target_, {target_.string(), newFile_.string()}, UpdaterEnvironment(1000));
  EXPECT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  EXPECT_TRUE(ReadText(target_) == newContent_);
}

TEST_F(Updater, StartsTheNewProgramInTheTargetsFolder) {
  // Puts the probe in place of the new file, so that the program started after the update reports
  // on its own start.
  CopyProgram(WENDMARK_SPAWN_PROBE, newFile_);
  const fs::path report = temp_.Path() / "report";
  std::vector<std::string> env = UpdaterEnvironment();
  platform::SetEnvironmentEntry(env, "WENDMARK_PROBE_OUT", report.string());
  // The third argument names the program to start. The fourth must not be handed on to it: the
  // report would then go on after the folder line.
  RunResult run = RunUpdater({target_.string(), newFile_.string(), target_.string(), "ignored"}, env);
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  // The updater's exit does not mean that the program it started has written its report yet.
  ASSERT_TRUE(WaitForFile(report));
  const std::string text = ReadText(report);
  EXPECT_EQ(text, std::to_string(::getuid()) + "\n" + app_.string() + "\n") << "uid, folder, no arguments";
}

TEST_F(Updater, AfterPkexecTheProgramRunsAsTheUserNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as under pkexec";
  // The program is started as uid 65534, which has to pass these folders and execute the target;
  // the replaced file keeps the target's mode.
  fs::permissions(temp_.Path(), static_cast<fs::perms>(0755));
  fs::permissions(app_, static_cast<fs::perms>(0755));
  fs::permissions(target_, static_cast<fs::perms>(0755));
  const fs::path reports = temp_.Path() / "reports";
  fs::create_directory(reports);
  // The report is created by the other user, who may not write in the 0755 folder above.
  fs::permissions(reports, static_cast<fs::perms>(0777));
  CopyProgram(WENDMARK_SPAWN_PROBE, newFile_);
  const fs::path report = reports / "report";
  std::vector<std::string> env = UpdaterEnvironment();
  platform::SetEnvironmentEntry(env, "WENDMARK_PROBE_OUT", report.string());
  platform::SetEnvironmentEntry(env, "PKEXEC_UID", "65534");
  RunResult run = RunUpdater({target_.string(), newFile_.string(), target_.string()}, env);
  ASSERT_TRUE(ExitedWith(run.status, 0)) << run.status << " " << run.standardError;
  ASSERT_TRUE(WaitForFile(report));
  // The first line is the uid the probe ran under: 65534 although the updater itself ran as root.
  EXPECT_EQ(ReadText(report), "65534\n" + app_.string() + "\n");
}

// `arrange` spoils a working setup in one way, and `error` is the errno value the message must
// then show.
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
         // The link leads to a file that exists, so the refusal comes from the link itself and not
         // from a missing file.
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
         // Opening a fifo for reading normally blocks until a writer comes, and none comes here.
         // RunToEnd has no time limit, so an updater that opened it that way would hang the test.
         fs::remove(n);
         ::mkfifo(n.c_str(), 0600);
       },
       EINVAL},
      {"the target is a link",
       [](auto& g, auto&, auto& t) {
         // The target's path still leads to the old program through the link, so the content check
         // below holds for this case as well.
         fs::rename(g, t / "real-target");
         fs::create_symlink(t / "real-target", g);
       },
       EINVAL},
  };
  for (const RefusalCase& c : cases) {
    // Each case gets its own folder, so nothing a case has rearranged reaches the next one. Of the
    // fixture only the name and the two contents are used.
    TempFolder temp;
    const fs::path app = temp.Path() / "app";
    fs::create_directory(app);
    const fs::path target = app / name_;
    const fs::path newFile = temp.Path() / "Wendmark_new";
    CopyProgram(kSleep, target);
    WriteText(newFile, newContent_);
    c.arrange(target, newFile, temp.Path());
    // Listed after `arrange`, so it shows the folder as the updater finds it.
    const std::vector<std::string> before = FolderEntries(app);

    RunResult run = RunUpdater({target.string(), newFile.string(), target.string()}, UpdaterEnvironment());
    EXPECT_TRUE(ExitedWith(run.status, 2)) << c.why << ": " << run.status;
    EXPECT_EQ(run.standardError,
              "Cannot replace " + target.string() + " (error " + std::to_string(c.error) + ")\n")
        << c.why;
    EXPECT_TRUE(ReadText(target) == oldContent_) << c.why;
    EXPECT_EQ(FolderEntries(app), before) << c.why;
    // symlink_status looks at the link and not at what it leads to. The text of `why` picks out
    // the one case where the new file is absent from the start, so rewording it there means
    // changing it here too.
    EXPECT_EQ(fs::exists(fs::symlink_status(newFile)), std::string(c.why) != "the new file is missing")
        << c.why;
  }
}

struct UnsafeCase {
  const char* why;
  // Makes the new file and returns the argument that names it.
  std::function<std::string(const fs::path& target, const fs::path& newFile)> arrange;
  const char* says;  // what the error text says after "Cannot replace TARGET: "
};

TEST_F(Updater, UnsafeNewFilesAreRefusedBeforeAnythingIsEnded) {
  const std::string program = AProgram();
  // The table keeps bare pointers into these strings, so they must live as long as `cases`.
  const std::string sameFile = "is the same file as the program to replace";
  const std::string notAProgram = "is not a program (it has no ELF header)";
  const std::string otherComputer = "is a program for another kind of computer";
  const std::string otherType = "is not a program but an ELF file of another type";
  // Builds an `arrange` function that writes the given bytes. They are captured by value because
  // the argument is gone by the time the loop calls the function.
  const auto write = [](const std::string& bytes) {
    return [bytes](const fs::path&, const fs::path& n) {
      WriteText(n, bytes);
      return n.string();
    };
  };
  // In an ELF header the 2-byte type follows the EI_NIDENT bytes of identification, and the 2-byte
  // machine number follows the type. This is the low byte of that number on a little-endian
  // computer.
  const char ownMachine = program[EI_NIDENT + 2];
  // The patched cases change one header field of a real program, so nothing else can be the reason
  // for the refusal. Flipping a bit with 0x40 gives another processor whatever this one is: 0x3e,
  // for x86-64, becomes 0x7e. The types 1 and 4 are ELF's object and core files. Strings holding a
  // zero byte are given their length, as they would otherwise end at that byte.
  const UnsafeCase cases[] = {
      {"the target itself", [](auto& g, auto&) { return g.string(); }, sameFile.c_str()},
      {"the target through \".\"",
       [](auto& g, auto&) { return (g.parent_path() / "." / g.filename()).string(); }, sameFile.c_str()},
      {"the target through \"..\"",
       [](auto& g, auto&) {
         // For a target /t/app/x this gives /t/app/../app/x: another text for the same file.
         return (g.parent_path() / ".." / g.parent_path().filename() / g.filename()).string();
       },
       sameFile.c_str()},
      {"a hard link to the target",
       [](auto& g, auto& n) {
         // A hard link has a path of its own and no sign of being a link; only the device and
         // inode numbers show that it is the target.
         fs::create_hard_link(g, n);
         return n.string();
       },
       sameFile.c_str()},
      {"a symbolic link to the target",
       [](auto& g, auto& n) {
         fs::create_symlink(g, n);
         return n.string();
       },
       sameFile.c_str()},
      {"an empty file", write(""), "is empty"},
      {"eight bytes",
       write(std::string("\x7f"
                         "ELF\x02\x01\x01\x00",
                         8)),
       notAProgram.c_str()},
      {"random bytes", write(RandomData(220000)), notAProgram.c_str()},
      {"a shell script", write("#!/bin/sh\necho new\n"), notAProgram.c_str()},
      {"a 32-bit program", write(Patched(program, EI_CLASS, "\x01")), otherComputer.c_str()},
      {"a big-endian program", write(Patched(program, EI_DATA, "\x02")), otherComputer.c_str()},
      {"a program for another processor",
       write(Patched(program, EI_NIDENT + 2, std::string(1, static_cast<char>(ownMachine ^ 0x40)))),
       otherComputer.c_str()},
      {"an object file", write(Patched(program, EI_NIDENT, std::string("\x01\x00", 2))), otherType.c_str()},
      {"a core file", write(Patched(program, EI_NIDENT, std::string("\x04\x00", 2))), otherType.c_str()},
  };
  for (const UnsafeCase& c : cases) {
    TempFolder temp;
    const fs::path app = temp.Path() / "app";
    const fs::path target = app / name_;
    const fs::path newFile = temp.Path() / "Wendmark_new";
    CopyProgram(kSleep, target);
    const std::string argument = c.arrange(target, newFile);
    // Read through the argument, which in the first cases names the target itself.
    const std::string newBefore = ReadText(argument);
    const std::vector<std::string> before = FolderEntries(app);
    // Started after `arrange` and with a sleep far longer than the updater's wait, so an updater
    // that went on to that wait would end it.
    ChildProcess client(target, {"600"});

    RunResult run = RunUpdater({target.string(), argument, target.string()}, UpdaterEnvironment(1000));
    EXPECT_TRUE(ExitedWith(run.status, 2)) << c.why << ": " << run.status;
    // These refusals name the new file and give a reason in words, where those of the test above
    // end in an error number.
    EXPECT_EQ(run.standardError, "Cannot replace " + target.string() + ": " + argument + " " + c.says + "\n")
        << c.why;
    EXPECT_TRUE(ReadText(target) == oldContent_) << c.why << ": the target changed";
    EXPECT_EQ(FolderEntries(app), before) << c.why;
    EXPECT_TRUE(fs::exists(argument) && ReadText(argument) == newBefore) << c.why << ": the new file changed";
    EXPECT_TRUE(StillRunning(client.Pid())) << c.why << ": the client was ended for a file that is refused";
  }
}

TEST_F(Updater, ATargetThatIsAFolderIsRefused) {
  // The new file is a good program here, so only the target can be the reason for the refusal.
  RunResult run = RunUpdater({app_.string(), newFile_.string()}, UpdaterEnvironment());
  EXPECT_TRUE(ExitedWith(run.status, 2)) << run.status;
  EXPECT_EQ(run.standardError,
            "Cannot replace " + app_.string() + " (error " + std::to_string(EISDIR) + ")\n");
  EXPECT_TRUE(fs::exists(newFile_));
}

}  // namespace
}  // namespace wendmark
