// Local names of transfers.
#include "engine/local/local_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace wendmark {
namespace {

namespace fs = std::filesystem;

// Checks how a path or a server's file name becomes a local name, and when that name is refused.
// The first tests work on strings alone, in tables of input and expected result; the problem
// functions answer with a text, and an empty text means the name is accepted. The later tests need
// real files, because UniqueLocalName decides by what is on disk: their fixture makes an empty
// folder before a test and removes it afterwards.
TEST(LocalFolderName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/", "data"}, {"/data", "data"}, {"/x/data//", "data"}, {"data", "data"}, {"/", ""}, {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(LocalFolderName(path), expected) << path;
}

// The part after the last slash comes back unjudged: "sub/" gives an empty string and "a/.." gives
// "..". Refusing such results is left to LocalNameProblem.
TEST(LastPathElement, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "a.txt"}, {"sub/a.txt", "a.txt"}, {"/pub/a.txt", "a.txt"},
      {"sub/", ""},       {"..", ".."},           {"a/..", ".."},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(LastPathElement(path), expected) << path;
}

TEST(LocalNameProblem, RefusesNamesThatLeaveTheFolder) {
  // The explicit lengths keep the NUL in the string. Built from the bare literal, "a\0b" would end
  // at the NUL and become the acceptable name "a".
  const std::vector<std::string> refused = {
      "", ".", "..", "a/b", "../x", "/", std::string("a\0b", 3), std::string("\0", 1),
  };
  for (const auto& name : refused) {
    EXPECT_FALSE(LocalNameProblem(name).empty()) << "accepted '" << name << "'";
  }
  // Near misses that must pass: "..." and "a..b" contain dots but are not "..", and a backslash is
  // an ordinary character in a Linux file name, so "a\\..\\b" is one name and not a path.
  const std::vector<std::string> accepted = {
      "report.pdf", "...", ".hidden", "a..b", " ", "a\\..\\b", "名前.txt", "report (1).pdf",
  };
  for (const auto& name : accepted) {
    EXPECT_EQ(LocalNameProblem(name), "") << "refused '" << name << "'";
  }
}

TEST(RemoteFileNameProblem, JudgesTheFileNamePartAndTheWholePathForNul) {
  // The flag says whether the problem text must be empty. "../report.pdf" passes because its last
  // part, "report.pdf", is a plain file name; "sub/.." fails because its last part is "..".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"report.pdf", true},
      {"sub/report.pdf", true},
      {"../report.pdf", true},
      {"sub/..", false},
      {"sub/", false},
      {"..", false},
      {"", false},
      {"/", false},
      {std::string("a\0/../b", 8), false},
  };
  for (const auto& [path, ok] : cases) {
    EXPECT_EQ(RemoteFileNameProblem(path).empty(), ok) << "'" << path << "': " << RemoteFileNameProblem(path);
  }
}

// Names from a server become local file names without their control
// characters: a line feed, an escape sequence or a C1 character in a file
// name would reach terminals, scripts and other programs' lists as it is.
TEST(LocalFileNameFor, ControlCharactersBecomeUnderscores) {
  struct Case {
    std::string server;
    std::string local;
    const char* why;
  };
  // The literal for U+009B is split before "2J" because a hex escape takes as many hex digits as
  // follow, so "\x9b2" would be read as one escape. Bytes that are not valid UTF-8 are converted
  // first: "caf\xe9" becomes U+00E9, written as the two bytes c3 a9, while 0x85 becomes U+0085, a
  // control character, and so an underscore.
  const Case cases[] = {
      {"report.txt", "report.txt", "nothing to replace"},
      {"two\nlines.txt", "two_lines.txt", "a line feed"},
      {"crlf\r\n", "crlf__", "CR and LF, one each"},
      {"\x1b[31mred\x1b[0m", "_[31mred_[0m", "escape sequences: the escapes only"},
      {"tab\there", "tab_here", "a tab"},
      {"del\x7f", "del_", "DEL"},
      {std::string("nul\0x", 5), "nul_x", "NUL"},
      {"csi\xc2\x9b"
       "2J",
       "csi_2J", "C1 in UTF-8 (U+009B): two bytes, one underscore"},
      {"nel\xc2\x85", "nel_", "U+0085"},
      {"\xc2\xa0nbsp\xc2\x9f", "\xc2\xa0nbsp_", "U+00A0 stays, U+009F goes"},
      {"caf\xc3\xa9 \xe4\xb8\xad.txt", "caf\xc3\xa9 \xe4\xb8\xad.txt", "UTF-8 text stays"},
      {"caf\xe9", "caf\xc3\xa9", "Latin-1: read as text first"},
      {"latin\x85\x9b", "latin__", "Latin-1 C1 bytes: C1 characters once read"},
      {"win\x80\x99", "win__", "Windows-1252 bytes: read as Latin-1, so C1"},
      {"a/b", "a/b", "a slash is no control character: the name check refuses it"},
      {"..", "..", "dots stay: the name check refuses them"},
      {"", "", "empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalFileNameFor(c.server), c.local) << c.why;
}

// The whole texts are compared, so rewording a message in LocalNameProblem means changing it here
// too.
TEST(LocalNameProblem, SaysWhy) {
  EXPECT_EQ(LocalNameProblem(".."), "remote name \"..\" is not a file name");
  EXPECT_EQ(LocalNameProblem(""), "remote name has no file name part");
  EXPECT_EQ(LocalNameProblem(std::string("a\0b", 3)), "remote file name contains a NUL character");
}

class UniqueLocalNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("wendmark-unique-" + std::to_string(::getpid()));
    // A process that died before TearDown may have left a folder under the same id; its files
    // would change which names count as taken.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream is closed at the end of the statement, so the file has its full size on
  // disk before the next call looks at it.
  void Make(const std::string& name, size_t size) const {
    std::ofstream(dir_ / name, std::ios::binary) << std::string(size, 'x');
  }

  fs::path dir_;
};

// A new name is due when a regular file has exactly the remote size and that size is known and not
// zero. Each step breaks one of these conditions and expects the name unchanged.
TEST_F(UniqueLocalNameTest, KeepsTheNameUnlessACopyOfTheRemoteSizeIsThere) {
  EXPECT_EQ(UniqueLocalName(Path("report.pdf"), 10), Path("report.pdf")) << "no local file";
  Make("report.pdf", 10);
  EXPECT_EQ(UniqueLocalName(Path("report.pdf"), 11), Path("report.pdf")) << "other size: overwritten";
  EXPECT_EQ(UniqueLocalName(Path("report.pdf"), -1), Path("report.pdf")) << "size not known";
  Make("empty.txt", 0);
  EXPECT_EQ(UniqueLocalName(Path("empty.txt"), 0), Path("empty.txt")) << "empty remote file";
  // Many Linux file systems report 4096 as the size of a small folder, so comparing sizes without
  // checking the file type could take this folder for a copy.
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(UniqueLocalName(Path("folder"), 4096), Path("folder")) << "a folder is no file";
}

TEST_F(UniqueLocalNameTest, PicksTheNextFreeNumber) {
  Make("report.pdf", 10);
  EXPECT_EQ(UniqueLocalName(Path("report.pdf"), 10), Path("report (1).pdf"));
  Make("report (1).pdf", 3);  // any size takes the number
  fs::create_directory(dir_ / "report (2).pdf");
  // A check that follows links would report this name as free, since the target does not exist;
  // the link itself has to count as taken.
  fs::create_symlink(dir_ / "nowhere", dir_ / "report (3).pdf");  // nor a dangling link
  EXPECT_EQ(UniqueLocalName(Path("report.pdf"), 10), Path("report (4).pdf"));
}

// The number goes before the last dot, so "archive.tar.gz" splits into "archive.tar" and ".gz". A
// leading dot starts no extension, which is why ".profile" gets the number at its end.
TEST_F(UniqueLocalNameTest, NameAndExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"README", "README (1)"},
      {".profile", ".profile (1)"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"trailing.", "trailing (1)."},
  };
  for (const auto& [name, expected] : cases) {
    Make(name, 5);
    EXPECT_EQ(UniqueLocalName(Path(name), 5), Path(expected)) << name;
  }
  // Looking for the last dot in the whole path would find the one in the folder and give "v1
  // (1).2/notes".
  fs::create_directory(dir_ / "v1.2");
  std::ofstream(dir_ / "v1.2" / "notes", std::ios::binary) << "12345";
  EXPECT_EQ(UniqueLocalName(Path("v1.2/notes"), 5), Path("v1.2/notes (1)")) << "a dot in the folder";
}

TEST_F(UniqueLocalNameTest, AllNumbersTakenKeepsTheName) {
  Make("report.pdf", 10);
  // The bound matches the highest number UniqueLocalName tries. Were it to try 1000 as well, that
  // name would be free here and the test would fail. Empty files do, since any size takes a
  // number.
  for (int i = 1; i <= 999; ++i) Make("report (" + std::to_string(i) + ").pdf", 0);
  EXPECT_EQ(UniqueLocalName(Path("report.pdf"), 10), Path("report.pdf"));
}

}  // namespace
}  // namespace wendmark
