// File seams: atomic replacement, exclusive creation, copies that never
// overwrite, private folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_folder.h"

namespace wendmark::platform {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;

// Runs the file functions on real files in temporary folders and checks contents, permission bits
// and what else is left in the folder. The small helpers here list a folder, make an empty file
// and read a mode. Failure is reported in different ways, and the tests pin which: an exception
// from WriteFileAtomically and ReadDataFile, a false result from the copying and creating
// functions, and an error code from ReadWholeFile.
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Makes the file exist, as fs::resize_file needs, and hands back the caller's own path so that the
// call can be nested. The reference is valid as long as that path is.
const fs::path& ReadyFile(const fs::path& file) {
  std::ofstream(file, std::ios::binary).flush();
  return file;
}

// The mask leaves the nine read, write and execute bits, so a set-group-ID bit that a new folder
// inherits from its parent does not disturb a comparison.
fs::perms ModeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(WriteFileAtomically, CreatesThenReplacesWithoutLeftovers) {
  TempFolder folder;
  fs::path file = folder.Path() / "a.ini";
  WriteFileAtomically(file, "first\n");
  EXPECT_EQ(ReadText(file), "first\n");
  // Empty content must replace the old text, not be taken as nothing to write.
  WriteFileAtomically(file, "");
  EXPECT_EQ(ReadText(file), "");
  WriteFileAtomically(file, std::string(100000, 'x'));
  EXPECT_EQ(ReadText(file), std::string(100000, 'x'));
  // A temporary file left behind by one of the three writes would show up as a second entry.
  EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"a.ini"});
}

TEST(WriteFileAtomically, NewFileFollowsTheUmaskOldFileKeepsItsMode) {
  TempFolder folder;
  fs::path file = folder.Path() / "a.ini";
  // The umask belongs to the whole process, so it is put back right after the write. With 027, the
  // usual 0666 for new files becomes 0640, the mode expected below.
  mode_t previous = ::umask(027);
  WriteFileAtomically(file, "x");
  ::umask(previous);
  EXPECT_EQ(ModeOf(file), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // 0600 differs from what the umask gives a new file, so the second write shows whether the
  // replacement took over the old file's mode.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  WriteFileAtomically(file, "y");
  EXPECT_EQ(ModeOf(file), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WriteFileAtomically, MissingFolderThrows) {
  TempFolder folder;
  // The missing folder is an error for the caller; it is not created on the way.
  EXPECT_THROW(WriteFileAtomically(folder.Path() / "none" / "a.ini", "x"), std::system_error);
}

TEST(CreateFileExclusively, NeverReplacesAndOneOfManyRacersWins) {
  TempFolder folder;
  fs::path file = folder.Path() / "key";
  constexpr int kRacers = 8;
  std::vector<std::thread> threads;
  // One int per racer, so that threads write to separate objects; the packed bits of a
  // vector<bool> would share bytes and race. The value -1 marks a racer that stored no result.
  std::vector<int> won(kRacers, -1);
  for (int i = 0; i < kRacers; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      won[i] = CreateFileExclusively(file, "content of racer " + std::to_string(i), 0600) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();

  int winners = 0;
  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    ASSERT_NE(won[i], -1);
    if (won[i] == 1) {
      ++winners;
      winner = i;
    }
  }
  ASSERT_EQ(winners, 1);
  // The file must hold the winner's text whole, with nothing from a loser mixed in or written over
  // it.
  EXPECT_EQ(ReadText(file), "content of racer " + std::to_string(winner));
  EXPECT_EQ(ModeOf(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"key"});
}

TEST(CopyFileNoOverwrite, CopiesOnlyOntoAFreeName) {
  TempFolder folder;
  fs::path source = folder.Path() / "source.ini";
  fs::path target = folder.Path() / "target.ini";
  WriteFileAtomically(source, "[S]\nK=from source\n");

  EXPECT_TRUE(CopyFileNoOverwrite(source, target));
  EXPECT_EQ(ReadText(target), "[S]\nK=from source\n");

  WriteFileAtomically(target, "[S]\nK=kept\n");
  // An occupied target gives false and keeps its content, so a caller can try the copy without
  // checking for the file first.
  EXPECT_FALSE(CopyFileNoOverwrite(source, target));
  EXPECT_EQ(ReadText(target), "[S]\nK=kept\n");

  fs::path other = folder.Path() / "other.ini";
  // A missing source is also reported as false, and it must not leave an empty target that would
  // block a later copy.
  EXPECT_FALSE(CopyFileNoOverwrite(folder.Path() / "missing.ini", other));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(CopyFileNoOverwrite(source, folder.Path() / "none" / "x.ini"));
}

TEST(CreatePrivateFolders, NewFoldersAre0700AndExistingOnesKeepTheirMode) {
  TempFolder folder;
  // Set to 0750, which differs from the 0700 of new folders, so a change to the mode of an
  // existing folder would be seen.
  fs::permissions(folder.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::path deep = folder.Path() / "share" / "Velmora" / "FTP Client";
  ASSERT_TRUE(CreatePrivateFolders(deep));
  // The parents created on the way must be private too, not just the last folder.
  for (const fs::path& created : {folder.Path() / "share", folder.Path() / "share" / "Velmora", deep}) {
    EXPECT_EQ(ModeOf(created), fs::perms::owner_all) << created;
  }
  EXPECT_EQ(ModeOf(folder.Path()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(CreatePrivateFolders(deep)) << "an existing folder is fine";

  WriteFileAtomically(folder.Path() / "file", "x");
  // An existing path is accepted only when it is a folder; a plain file fails, both as the target
  // and as a parent.
  EXPECT_FALSE(CreatePrivateFolders(folder.Path() / "file"));
  EXPECT_FALSE(CreatePrivateFolders(folder.Path() / "file" / "below"));
}

// A data file over its limit is refused with its size, rounded up so that a
// file just over the limit never reads as the limit itself.
TEST(ReadDataFile, RefusesAFileOverItsLimitSayingHowLarge) {
  constexpr std::uintmax_t kLimit = 16 * 1024 * 1024;
  struct Case {
    std::uintmax_t size;
    const char* says;  // empty: read
  };
  // Sizes are in MiB with one decimal, rounded up: 16777217 bytes are just over 16 and read 16.1,
  // and 200000000 / 1048576 = 190.73 reads 190.8. An exact 48 has no decimal.
  const Case cases[] = {
      {kLimit, ""},
      {kLimit + 1,
       " is 16.1 MiB, larger than the 16 MiB allowed for it: left as it is, neither read nor changed"},
      {200000000, " is 190.8 MiB, larger than the 16 MiB allowed for it"},
      {3 * kLimit, " is 48 MiB, larger than the 16 MiB allowed for it"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const fs::path file = folder.Path() / "settings.ini";
    // Growing an empty file this way usually makes a sparse one, so even the 200 MB case writes
    // hardly any data.
    fs::resize_file(ReadyFile(file), c.size);
    if (*c.says == '\0') {
      EXPECT_EQ(ReadDataFile(file, kLimit)->size(), c.size);
      continue;
    }
    try {
      ReadDataFile(file, kLimit);
      ADD_FAILURE() << c.size << " bytes were read";
    } catch (const FileRefusedError& e) {
      // Compares the beginning of the message, the path followed by the expected text. The shorter
      // cases therefore leave out the ending that the second case spells out.
      EXPECT_EQ(std::string(e.what()).substr(0, file.string().size() + std::strlen(c.says)),
                file.string() + c.says);
    }
  }
}

TEST(ReadWholeFile, ReportsWhyItFailed) {
  TempFolder folder;
  std::error_code ec;
  EXPECT_FALSE(ReadWholeFile(folder.Path() / "missing", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(ReadWholeFile(folder.Path(), ec));
  EXPECT_EQ(ec, std::errc::is_a_directory);
  const fs::path fifo = folder.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading would block until a writer comes, so it has to be refused by its
  // type without being opened.
  EXPECT_FALSE(wendmark::testing::FifoWasOpened(fifo, [&] { EXPECT_FALSE(ReadWholeFile(fifo, ec)); }));
  EXPECT_EQ(ec, std::errc::invalid_argument);
  WriteFileAtomically(folder.Path() / "f", std::string("a\0b", 3));
  EXPECT_EQ(ReadWholeFile(folder.Path() / "f", ec), std::string("a\0b", 3));
  // `ec` still held the FIFO's error before the last read, so this shows that success clears it.
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace wendmark::platform
