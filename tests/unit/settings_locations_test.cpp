// Data locations: the program folder when it can be used, the per-user
// fallback data folder otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"
#include "settings/data_locations.h"
#include "settings/settings.h"
#include "tests/support/temp_folder.h"

namespace wendmark::settings {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::FifoWasOpened;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;
using wendmark::testing::WithoutPermissionOverride;
using wendmark::testing::WriteText;

// Keeps owner_exec because a folder without search permission hides its entries. The tests still
// read files inside a read-only folder, for example to check that the installed settings.ini was
// left as it was.
constexpr fs::perms kReadOnlyFolder = fs::perms::owner_read | fs::perms::owner_exec;
constexpr fs::perms kReadOnlyFile = fs::perms::owner_read;

// A program folder, a home with its XDG folders, all temporary; the tests run
// without root's power to write into read-only folders.
class DataLocationsTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns before root_ is made, so a skipped test touches no files; gtest still calls
  // TearDown, where resetting the empty optional does nothing. The data home is left uncreated
  // here, so a test that finds something under fallback_ knows that the code under test, or the
  // test itself, put it there.
  void SetUp() override {
    if (!restricted_.Active()) GTEST_SKIP() << "cannot give up the root override of permissions";
    root_.emplace();
    const fs::path& root = root_->Path();
    locations_.programFolder = root / "program";
    locations_.homeFolder = root / "home";
    locations_.dataHome = root / "home" / ".local" / "share";
    locations_.configHome = root / "home" / ".config";
    fs::create_directories(locations_.programFolder);
    fs::create_directories(locations_.homeFolder);
    fallback_ = locations_.dataHome / "Velmora" / "FTP Client";
  }

  // Clears the shared locations first, so that the next test in this process does not resolve
  // paths inside a folder that is about to be deleted.
  void TearDown() override {
    SetDataLocations(std::nullopt);
    root_.reset();
  }

  // The path must already exist, since fs::permissions throws on a missing one. The mode is
  // replaced, not merged, so every earlier write bit is gone afterwards.
  void MakeReadOnly(const fs::path& path) {
    fs::permissions(path, fs::is_directory(path) ? kReadOnlyFolder : kReadOnlyFile);
  }

  // Declared first and so destroyed last: the restriction holds for the whole life of the members
  // below.
  WithoutPermissionOverride restricted_;
  std::optional<TempFolder> root_;  // made once the test is known to run
  DataLocations locations_;
  // The expected fallback path, spelled out here instead of asked from the code under test, so a
  // changed folder name makes the tests fail.
  fs::path fallback_;
};

// One starting state on disk and what ResolveDataFile must make of it.
struct ResolveCase {
  const char* name;
  bool programFolderWritable;
  std::optional<std::string> programFile;  // content of settings.ini beside the program
  // Looked at only when programFile has a value; rows without a file may carry either value.
  bool programFileWritable;
  std::optional<std::string> fallbackFile;  // content of settings.ini already in the fallback folder
  bool expectFallback;
  std::optional<std::string> expectedContent;  // of the resolved file afterwards; nullopt: absent
};

TEST_F(DataLocationsTest, DataFileResolvesAsTheRulesSay) {
  const ResolveCase cases[] = {
      {"writable folder, no file: created there later", true, std::nullopt, true, std::nullopt, false,
       std::nullopt},
      {"writable folder and file", true, "[P]\n", true, "[F]\n", false, "[P]\n"},
      {"read-only folder with a file: copied", false, "[P]\n", false, std::nullopt, true, "[P]\n"},
      {"read-only folder, writable file: copied", false, "[P]\n", true, std::nullopt, true, "[P]\n"},
      {"read-only folder, copy exists: not overwritten", false, "[P]\n", false, "[F]\n", true, "[F]\n"},
      {"read-only folder, no file: nothing copied", false, std::nullopt, true, std::nullopt, true,
       std::nullopt},
      {"read-only file in a writable folder: copied", true, "[P]\n", false, std::nullopt, true, "[P]\n"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path program = locations_.programFolder;
    // The previous case may have left the folder read-only, and deleting settings.ini needs write
    // permission on the folder that holds it. The mode of the file itself does not matter for
    // that.
    fs::permissions(program, fs::perms::owner_all);
    fs::remove(program / "settings.ini");
    fs::remove_all(locations_.dataHome);
    if (c.programFile) {
      WriteText(program / "settings.ini", *c.programFile);
      if (!c.programFileWritable) MakeReadOnly(program / "settings.ini");
    }
    if (c.fallbackFile) {
      fs::create_directories(fallback_);
      WriteText(fallback_ / "settings.ini", *c.fallbackFile);
    }
    // Comes after the files are written, because nothing can be created in the folder from here
    // on.
    if (!c.programFolderWritable) MakeReadOnly(program);

    fs::path resolved = ResolveDataFile(locations_, "settings.ini");
    // Both columns matter: with a read-only file in a writable folder, the path still moves to the
    // fallback, since the settings could not be saved in place.
    EXPECT_EQ(resolved, (c.expectFallback ? fallback_ : program) / "settings.ini");
    if (c.expectedContent) {
      EXPECT_EQ(ReadText(resolved), *c.expectedContent);
    } else {
      EXPECT_FALSE(fs::exists(resolved));
    }
    if (c.programFile) {
      EXPECT_EQ(ReadText(program / "settings.ini"), *c.programFile) << "left as it was";
    }
    // Checks that resolving leaves no temporary file in the program folder. The name carries the
    // process id: for process 1234 it would be ~wtest_1234.tmp.
    EXPECT_FALSE(fs::exists(program / ("~wtest_" + std::to_string(::getpid()) + ".tmp")));
  }
}

TEST_F(DataLocationsTest, FallbackFolderIsCreatedPrivate) {
  fs::path folder = FallbackDataFolder(locations_);
  EXPECT_EQ(folder, fallback_);
  ASSERT_TRUE(fs::is_directory(folder));
  // The mask covers the nine read, write and search bits, so the comparison fails if group or
  // others hold even one of them.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ProtectionKeyFile(locations_), fallback_ / "protection.key");

  // An empty data home means there is no fallback. FallbackDataFolder and ProtectionKeyFile then
  // answer with an empty path, while ResolveDataFile still names a file, even in a folder that
  // cannot be written.
  DataLocations noHome = locations_;
  noHome.dataHome.clear();
  EXPECT_EQ(FallbackDataFolder(noHome), fs::path());
  EXPECT_EQ(ProtectionKeyFile(noHome), fs::path());
  MakeReadOnly(locations_.programFolder);
  EXPECT_EQ(ResolveDataFile(noHome, "sites.ini"), locations_.programFolder / "sites.ini")
      << "without a data home the program folder is all there is";
}

TEST_F(DataLocationsTest, SettingsPathIsFixedSitesPathFollowsTheFolder) {
  SetDataLocations(locations_);
  // This first call has to come before the folder turns read-only: it settles the settings path
  // that the later call must repeat.
  const fs::path settings = SettingsFilePath();
  EXPECT_EQ(settings, locations_.programFolder / "settings.ini");
  EXPECT_EQ(SitesFilePath(), locations_.programFolder / "sites.ini");

  MakeReadOnly(locations_.programFolder);
  EXPECT_EQ(SettingsFilePath(), settings) << "fixed for the run";
  EXPECT_EQ(SitesFilePath(), fallback_ / "sites.ini") << "resolved at each use";

  // Passing the same locations again is enough to drop the settled path. The folder is read-only
  // by now, so the new answer is the fallback.
  SetDataLocations(locations_);
  EXPECT_EQ(SettingsFilePath(), fallback_ / "settings.ini") << "new locations, resolved anew";
}

// A fifo beside a read-only program is not a settings file to copy: reading
// it would block the start of the program.
TEST_F(DataLocationsTest, FifoBesideTheProgramIsNeitherOpenedNorCopied) {
  const fs::path fifo = locations_.programFolder / "settings.ini";
  // No writer is attached, so an ordinary blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  MakeReadOnly(locations_.programFolder);
  fs::path resolved;
  // The lambda hands its result out through resolved, because FifoWasOpened reports whether the
  // fifo was opened, not which path came back.
  EXPECT_FALSE(FifoWasOpened(fifo, [&] { resolved = ResolveDataFile(locations_, "settings.ini"); }));
  EXPECT_EQ(resolved, fallback_ / "settings.ini");
  EXPECT_FALSE(fs::exists(resolved)) << "nothing copied";
}

struct KeyFolderCase {
  const char* name;
  bool programFolderWritable;
  // What stands at sftpkeys before the call. The enumerators live inside the struct, so
  // kReadOnlyFolder here does not clash with the permission constant of the same name that
  // MakeReadOnly uses.
  enum { kMissing, kWritableFolder, kReadOnlyFolder, kFile } keys;
  bool expectFallback;
};

// A writable key folder wins even when the program folder is read-only. If it is missing, the
// program folder decides; if it is there but unusable, the fallback is taken although the program
// folder could be written.
TEST_F(DataLocationsTest, KeyFolderResolvesAsTheRulesSay) {
  const KeyFolderCase cases[] = {
      {"writable key folder", false, KeyFolderCase::kWritableFolder, false},
      {"missing, program folder writable: not created", true, KeyFolderCase::kMissing, false},
      {"missing, program folder read-only", false, KeyFolderCase::kMissing, true},
      {"read-only key folder", true, KeyFolderCase::kReadOnlyFolder, true},
      {"a file in its place", true, KeyFolderCase::kFile, true},
  };
  for (const KeyFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path program = locations_.programFolder;
    fs::path keys = program / "sftpkeys";
    // Undoes the previous case from the outside in: sftpkeys can be removed only once the program
    // folder is writable again, and its contents only once it is writable itself.
    fs::permissions(program, fs::perms::owner_all);
    if (fs::exists(keys)) fs::permissions(keys, fs::perms::owner_all);
    fs::remove_all(keys);
    fs::remove_all(locations_.dataHome);
    if (c.keys == KeyFolderCase::kWritableFolder || c.keys == KeyFolderCase::kReadOnlyFolder) {
      fs::create_directory(keys);
    }
    if (c.keys == KeyFolderCase::kReadOnlyFolder) MakeReadOnly(keys);
    if (c.keys == KeyFolderCase::kFile) WriteText(keys, "not a folder");
    if (!c.programFolderWritable) MakeReadOnly(program);

    fs::path result = KeyFolderPath(locations_);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result.string().back(), '/');
    if (c.expectFallback) {
      // Appending "" adds a trailing slash, and path comparison counts it: "a/sftpkeys" and
      // "a/sftpkeys/" are unequal. The expected value therefore needs it as well.
      EXPECT_EQ(result, fallback_ / "sftpkeys" / "");
      EXPECT_TRUE(fs::is_directory(result)) << "created when missing";
    } else {
      EXPECT_EQ(result, keys / "");
      // With a missing key folder in a writable program folder, the returned path names a folder
      // that does not exist yet, so callers cannot take its existence for granted.
      EXPECT_EQ(fs::exists(keys), c.keys != KeyFolderCase::kMissing) << "never created here";
    }
  }
}

TEST_F(DataLocationsTest, WritabilityProbes) {
  fs::path folder = locations_.programFolder;
  fs::path file = folder / "f.ini";
  WriteText(file, "x");
  EXPECT_TRUE(platform::IsFolderWritable(folder));
  EXPECT_TRUE(platform::IsFileWritable(file));
  EXPECT_FALSE(platform::IsFolderWritable(folder / "missing"));
  EXPECT_FALSE(platform::IsFolderWritable(file));
  EXPECT_FALSE(platform::IsFileWritable(folder / "missing.ini"));
  // A folder is refused as a file even though its own mode allows writing.
  EXPECT_FALSE(platform::IsFileWritable(folder));

  MakeReadOnly(file);
  EXPECT_FALSE(platform::IsFileWritable(file));
  MakeReadOnly(folder);
  EXPECT_FALSE(platform::IsFolderWritable(folder));
  fs::permissions(folder, fs::perms::owner_all);
  // The one entry left is f.ini, so neither the successful nor the failed checks left anything
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "probe removed";
}

// The two start-up stories end to end: where the settings go at the first
// close, and what a read-only installation does with an existing file.
TEST_F(DataLocationsTest, FirstCloseCreatesTheFileBesideTheProgram) {
  SetDataLocations(locations_);
  ConnectionFields fields;
  fields.server = "ftp.example.org";
  // Setting the locations must not create the file by itself; that happens with the save below.
  ASSERT_FALSE(fs::exists(locations_.programFolder / "settings.ini"));
  SaveConnectionSettings(fields);
  EXPECT_TRUE(fs::exists(locations_.programFolder / "settings.ini"));
  EXPECT_FALSE(fs::exists(fallback_ / "settings.ini"));
}

TEST_F(DataLocationsTest, ReadOnlyInstallationWorksOnACopy) {
  const std::string installed = "[Connection]\nServer=installed.example\nPort=2121\n";
  WriteText(locations_.programFolder / "settings.ini", installed);
  MakeReadOnly(locations_.programFolder);
  SetDataLocations(locations_);

  // Loading goes through the copy in the fallback folder, yet the values are those of the
  // installed file. The port stays text, "2121".
  ConnectionFields fields;
  LoadConnectionSettings(fields);
  EXPECT_EQ(fields.server, "installed.example");
  EXPECT_EQ(fields.port, "2121");

  fields.server = "changed.example";
  SaveConnectionSettings(fields);
  // Reads the fallback file directly, so the check does not depend on how the settings path is
  // resolved.
  EXPECT_EQ(IniFile(fallback_ / "settings.ini").ReadString("Connection", "Server", ""), "changed.example");
  EXPECT_EQ(ReadText(locations_.programFolder / "settings.ini"), installed);

  SetDataLocations(locations_);  // the next start: the copy is not overwritten
  ConnectionFields next;
  LoadConnectionSettings(next);
  EXPECT_EQ(next.server, "changed.example");
}

}  // namespace
}  // namespace wendmark::settings
