// The INI facility: reading, writing that keeps everything else, and writes
// that fail without touching the old file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/ini_file.h"
#include "tests/support/temp_folder.h"

namespace wendmark::settings {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::FifoWasOpened;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;
using wendmark::testing::WithoutPermissionOverride;
using wendmark::testing::WriteText;

// Exercises the INI code in two layers: IniDocument on text in memory, and IniFile on real files
// in temporary folders, where the bytes on disk are compared after a write. The tests hold to one
// split: plain reads answer with the default when the file cannot be used, whereas Load and the
// writing calls throw IniError and leave the old file in place. Folder listings like this one show
// whether a temporary file was left behind. Limits, signal handling and permissions changed for a
// test are put back before the final checks on the file.
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

struct ReadCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  // No value means the key was not found; an empty string means it was found with nothing after
  // the '='.
  std::optional<std::string> expected;
};

TEST(IniDocument, ReadsValuesLikeTheFormatSays) {
  // Only the first section of a name is searched, so a key found solely in a later [S] is reported
  // as missing. An unclosed "[S" opens no section, which leaves the key after it outside of any.
  // The value starts after the first '=', so "Key=a=b" gives "a=b". Blanks are trimmed before the
  // quotes are taken off, which is how "  padded  " keeps its inner blanks.
  const ReadCase cases[] = {
      {"plain", "[Connection]\nServer=example.org\n", "Connection", "Server", "example.org"},
      {"names ignore letter case", "[connection]\nSERVER=x\n", "Connection", "Server", "x"},
      {"blanks around key and value", "[S]\n  Key \t=  two  words \n", "S", "Key", "two  words"},
      {"blanks around the section name", "[ S ]\nKey=x\n", "S", "Key", "x"},
      {"double quotes stripped", "[S]\nKey=\"  padded  \"\n", "S", "Key", "  padded  "},
      {"single quotes stripped", "[S]\nKey='x'\n", "S", "Key", "x"},
      {"unmatched quote kept", "[S]\nKey=\"x\n", "S", "Key", "\"x"},
      {"value holding '='", "[S]\nKey=a=b\n", "S", "Key", "a=b"},
      {"empty value is present", "[S]\nKey=\n", "S", "Key", ""},
      {"first of repeated keys", "[S]\nKey=1\nKey=2\n", "S", "Key", "1"},
      {"first of repeated sections", "[S]\nKey=1\n[s]\nKey=2\nOnly=3\n", "S", "Key", "1"},
      {"key only in a repeated section", "[S]\nKey=1\n[S]\nOnly=3\n", "S", "Only", std::nullopt},
      {"key before every section", "Key=x\n[S]\n", "S", "Key", std::nullopt},
      {"semicolon comment", "[S]\n;Key=x\n", "S", "Key", std::nullopt},
      {"hash comment", "[S]\n#Key=x\n", "S", "Key", std::nullopt},
      {"key of another section", "[A]\nKey=x\n[B]\n", "B", "Key", std::nullopt},
      {"unclosed section header", "[S\nKey=x\n", "S", "Key", std::nullopt},
      {"CR LF line ends", "[S]\r\nKey=x\r\n", "S", "Key", "x"},
      {"byte order mark", "\xEF\xBB\xBF[S]\nKey=x\n", "S", "Key", "x"},
      {"no final line end", "[S]\nKey=x", "S", "Key", "x"},
      {"missing section", "[A]\nKey=x\n", "Z", "Key", std::nullopt},
      {"empty file", "", "S", "Key", std::nullopt},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(IniDocument::Parse(c.text).Get(c.section, c.key), c.expected) << c.name;
  }
}

struct NumberCase {
  const char* stored;
  int64_t expected;   // with the default 42
  bool expectedBool;  // with the default false
};

// Tens of thousands of sections and keys, repeated in another letter case:
// each listed once, in file order, the first of each counting.
TEST(IniDocument, ManySectionsAndKeys) {
  // At this size, a search through the whole list for each name would add up to quadratic work and
  // show as a very slow test.
  constexpr int kCount = 40000;
  std::string text;
  for (int i = 0; i < kCount; ++i) {
    text += "[Site " + std::to_string(i) + "]\nHost=h" + std::to_string(i) + "\n";
    // At i = 3 this repeats "Site 1" as "site 1", at i = 7 "Site 5", and so on. The repeats come
    // after their originals, so their values must stay hidden.
    if (i % 4 == 3) text += "[site " + std::to_string(i - 2) + "]\nHost=repeated\nOnly=x\n";
  }
  text += "[Keys]\n";
  for (int i = 0; i < kCount; ++i) {
    text += "K" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    if (i % 4 == 3) text += "k" + std::to_string(i - 2) + "=repeated\n";
  }
  IniDocument doc = IniDocument::Parse(text);

  std::vector<std::string> sections = doc.SectionNames();
  // The 40000 sites and the one section Keys make 40001 names; the repeats add none. Stopping here
  // on a wrong size also keeps the indexing below within bounds.
  ASSERT_EQ(sections.size(), size_t{kCount} + 1);
  // ASSERT stops at the first wrong name, where EXPECT could print thousands of failures.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(sections[i], "Site " + std::to_string(i));
  EXPECT_EQ(sections.back(), "Keys");
  std::vector<std::string> keys = doc.KeyNames("keys");
  ASSERT_EQ(keys.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(keys[i], "K" + std::to_string(i));

  EXPECT_EQ(doc.Get("SITE 39999", "host"), "h39999");
  EXPECT_EQ(doc.Get("Site 1", "Host"), "h1") << "the first section of a name counts";
  EXPECT_EQ(doc.Get("Site 1", "Only"), std::nullopt);
  EXPECT_EQ(doc.Get("Keys", "k5"), "5") << "the first key of a name counts";

  // The changes are made in sequence on one document, so the lookups that follow also check that
  // entries are still found after earlier lines have gone.
  EXPECT_TRUE(doc.Set("Site 39998", "Host", "changed"));
  EXPECT_TRUE(doc.EraseSection("site 1"));   // both sections of that name
  EXPECT_TRUE(doc.DeleteKey("Keys", "K5"));  // both keys of that name
  EXPECT_EQ(doc.Get("Site 39998", "Host"), "changed");
  // Had only the first "Site 1" been erased, the repeated one would now be found in its place.
  EXPECT_FALSE(doc.HasSection("Site 1"));
  EXPECT_EQ(doc.Get("Keys", "K5"), std::nullopt);
  EXPECT_EQ(doc.SectionNames().size(), size_t{kCount});
  EXPECT_EQ(doc.KeyNames("Keys").size(), size_t{kCount} - 1);
}

TEST(IniFile, ReadsWholeNumbersAndBooleans) {
  // The whole value has to be a number: "1.5", "0x10" and "1 2" give the default, not the digits
  // at their start. The 20-digit value does not fit into 64 bits and also gives the default
  // instead of the nearest limit. Blanks and quotes are gone before the number is read, so "5" in
  // quotes is 5.
  const NumberCase cases[] = {
      {"0", 0, false},    {"1", 1, true},      {"-1", -1, true},   {"2", 2, true},
      {" 7 ", 7, true},   {"+3", 3, true},     {"abc", 42, false}, {"", 42, false},
      {"1.5", 42, false}, {"0x10", 42, false}, {"1 2", 42, false}, {"99999999999999999999", 42, false},
      {"+-1", 42, false}, {"\"5\"", 5, true},
  };
  TempFolder folder;
  IniFile ini(folder.Path() / "n.ini");
  for (const NumberCase& c : cases) {
    WriteText(ini.Path(), std::string("[S]\nKey=") + c.stored + "\n");
    EXPECT_EQ(ini.ReadInteger("S", "Key", 42), c.expected) << "'" << c.stored << "'";
    EXPECT_EQ(ini.ReadBool("S", "Key", false), c.expectedBool) << "'" << c.stored << "'";
  }
  // A value that is not a number gives the default either way.
  WriteText(ini.Path(), "[S]\nKey=yes\n");
  EXPECT_TRUE(ini.ReadBool("S", "Key", true));
  EXPECT_FALSE(ini.ReadBool("S", "Key", false));
}

TEST(IniFile, MissingFileAndKeysReadAsDefaults) {
  TempFolder folder;
  IniFile ini(folder.Path() / "absent.ini");
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadString("S", "Key", "fallback"), "fallback");
  EXPECT_EQ(ini.ReadInteger("S", "Key", 21), 21);
  EXPECT_TRUE(ini.ReadBool("S", "Key", true));
  EXPECT_TRUE(ini.SectionNames().empty());
  // Neither call may throw here: deleting from a missing file has nothing to do.
  ini.DeleteKey("S", "Key");
  ini.EraseSection("S");
  EXPECT_FALSE(ini.Exists()) << "removing nothing must not create the file";
}

TEST(IniFile, WritesKeepOrderCommentsAndUnknownEntries) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  WriteText(ini.Path(),
            "; written by hand\n"
            "[Connection]\n"
            "Server = old.example\n"
            "# keep me\n"
            "Unknown=1\n"
            "\n"
            "[Other]\n"
            "Custom = value  \n"
            "[Settings]\n"
            "Language=de\n");
  ini.WriteString("Connection", "Server", "new.example");
  ini.WriteString("connection", "User", "bob");
  ini.WriteString("Transfer", "DownloadDir", "/home/bob/dl");
  ini.WriteString("Settings", "Language", "de");  // unchanged value: line left as it is
  // The changed Server line is written anew without the blanks around '=', while "Custom = value
  // " was not touched and keeps its blanks. User goes after the last entry of its section and
  // before the empty line, so the gap to [Other] stays. A new section goes to the end of the file.
  EXPECT_EQ(ReadText(ini.Path()),
            "; written by hand\n"
            "[Connection]\n"
            "Server=new.example\n"
            "# keep me\n"
            "Unknown=1\n"
            "User=bob\n"
            "\n"
            "[Other]\n"
            "Custom = value  \n"
            "[Settings]\n"
            "Language=de\n"
            "[Transfer]\n"
            "DownloadDir=/home/bob/dl\n");
}

TEST(IniFile, WritesKeepLineEndsAndByteOrderMark) {
  TempFolder folder;
  IniFile ini(folder.Path() / "crlf.ini");
  WriteText(ini.Path(), "\xEF\xBB\xBF[S]\r\nA=1\r\n");
  // The added line has to take over the CR LF of the file, and the byte order mark has to stay in
  // front of the section.
  ini.WriteString("S", "B", "2");
  EXPECT_EQ(ReadText(ini.Path()), "\xEF\xBB\xBF[S]\r\nA=1\r\nB=2\r\n");
}

TEST(IniDocument, SerializesExactlyWhatItParsed) {
  // Writing changes single lines of a parsed document, so anything the parser dropped or tidied
  // would be lost from the user's file. The explicit length 10 is needed because the string would
  // otherwise end at its NUL.
  const std::string texts[] = {
      "",
      "[S]\nK=v\n",
      "[S]\nK=v",
      "[S]\r\nK=v\r\n",
      "[S]\r\nA=1\nB=2\r\r\n",
      "\r\n\r\r\n\n",
      "lone\rCR\r",
      "\xEF\xBB\xBF[S]\r\nK=v",
      "\xEF\xBB\xBF",
      std::string("[S]\nK=a\0b\n", 10),
      "  [ S ] ; note\n\tK = \" v \" \n= no key\n[\nK2\n",
  };
  for (const std::string& text : texts) EXPECT_EQ(IniDocument::Parse(text).Serialize(), text) << text;
}

struct LineEndCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  const char* value;  // nullptr: the key is deleted
  std::string after;
};

// A write changes the line of its key and nothing else: every other line
// keeps its own line end, whatever the first line uses.
TEST(IniFile, WriteKeepsEveryLineItsOwnLineEnd) {
  // A line end is the LF with the CRs directly before it, so "A=1\r\r\n" has the value 1 and keeps
  // both CRs when changed. A last line without an end gets one only when something is added after
  // it; otherwise "A=1" and "B=2" would run together. New lines in a CR LF file end in CR LF.
  const LineEndCase cases[] = {
      {"CR CR LF line in an LF file", "[S]\nA=1\r\r\nB=2\n", "S", "B", "3", "[S]\nA=1\r\r\nB=3\n"},
      {"changed line keeps its CR CR LF", "[S]\nA=1\r\r\n", "S", "A", "2", "[S]\nA=2\r\r\n"},
      {"CR LF lines in an LF file", "[S]\nA=1\r\nB=2\n[T]\r\nC=3\r\n", "S", "B", "x",
       "[S]\nA=1\r\nB=x\n[T]\r\nC=3\r\n"},
      {"LF lines in a CR LF file", "[S]\r\nA=1\nB=2\r\n", "S", "A", "x", "[S]\r\nA=x\nB=2\r\n"},
      {"no line end after the last line", "[S]\nA=1", "S", "A", "2", "[S]\nA=2"},
      {"key added after a last line without end", "[S]\nA=1", "S", "B", "2", "[S]\nA=1\nB=2\n"},
      {"section added to a CR LF file without final end", "[S]\r\nA=1", "T", "K", "v",
       "[S]\r\nA=1\r\n[T]\r\nK=v\r\n"},
      {"key deleted, the others keep their ends", "[S]\r\nA=1\nB=2\r\r\n", "S", "A", nullptr,
       "[S]\r\nB=2\r\r\n"},
  };
  TempFolder folder;
  IniFile ini(folder.Path() / "ends.ini");
  for (const LineEndCase& c : cases) {
    WriteText(ini.Path(), c.before);
    // A null value selects the delete, which leaves an empty string free as a value that can be
    // written.
    if (c.value) {
      ini.WriteString(c.section, c.key, c.value);
    } else {
      ini.DeleteKey(c.section, c.key);
    }
    EXPECT_EQ(ReadText(ini.Path()), c.after) << c.name;
  }
}

TEST(IniFile, ValuesReadBackAsWritten) {
  // Several of these would not survive being written bare: the parser trims " lead" and strips the
  // quotes of "\"quoted\"". The writer has to protect such values so that the read returns them
  // unchanged.
  const std::string values[] = {"",       " lead",      "trail ", "\"quoted\"", "'single'",
                                "a=b",    ";semicolon", "#hash",  "[x]",        "Grüße 🙂",
                                "\"half", "\t",         "x\"",    "C:\\dir\\"};
  TempFolder folder;
  IniFile ini(folder.Path() / "v.ini");
  for (const std::string& value : values) {
    ini.WriteString("S", "Key", value);
    EXPECT_EQ(ini.ReadString("S", "Key", "default"), value) << "'" << value << "'";
    // One key after the write shows that a value such as "[x]" or ";semicolon" was not taken for a
    // line of its own.
    EXPECT_EQ(ini.KeyNames("S"), std::vector<std::string>{"Key"}) << "'" << value << "'";
  }
}

struct BadWrite {
  const char* name;
  std::string section;
  std::string key;
  std::string value;
};

TEST(IniFile, RefusesWhatTheFormatCannotHold) {
  // Written as they stand, these would read back as something else: a second key, a comment, a
  // section header or a shorter name. A key of one blank counts as empty because names are
  // trimmed. The NUL value needs its length given, or it would end after "x".
  const BadWrite cases[] = {
      {"empty section", "", "K", "v"},
      {"']' in a section", "a]b", "K", "v"},
      {"line break in a section", "a\nb", "K", "v"},
      {"empty key", "S", " ", "v"},
      {"'=' in a key", "S", "a=b", "v"},
      {"key read as a section", "S", "[x", "v"},
      {"key read as a comment", "S", ";x", "v"},
      {"CR in a key", "S", "a\rb", "v"},
      {"LF in a value (would add a key)", "S", "K", "x\nInjected=1"},
      {"CR in a value", "S", "K", "x\ry"},
      {"NUL in a value", "S", "K", std::string("x\0y", 3)},
  };
  TempFolder folder;
  IniFile ini(folder.Path() / "bad.ini");
  WriteText(ini.Path(), "[S]\nK=old\n");
  for (const BadWrite& c : cases) {
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), IniError) << c.name;
    // The refusal has to come before the file is touched, and the check after each case shows
    // which one broke that.
    EXPECT_EQ(ReadText(ini.Path()), "[S]\nK=old\n") << c.name;
  }
}

TEST(IniFile, SectionsListedOnceAndErasedWhole) {
  TempFolder folder;
  IniFile ini(folder.Path() / "sites.ini");
  WriteText(ini.Path(),
            "[Home]\nHost=a\nPass=p\n; note\n"
            "[office]\nHost=b\n"
            "[HOME]\nHost=c\n");
  // A repeated section is listed under the spelling that comes first in the file, so "HOME" does
  // not appear beside "Home".
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"Home", "office"}));
  EXPECT_TRUE(ini.SectionExists("OFFICE"));

  ini.DeleteKey("home", "pass");
  EXPECT_FALSE(ini.ValueExists("Home", "Pass"));
  EXPECT_TRUE(ini.ValueExists("Home", "Host"));

  ini.EraseSection("home");  // every section of that name goes, with its keys and comments
  EXPECT_EQ(ReadText(ini.Path()), "[office]\nHost=b\n");
}

TEST(IniFile, FirstWriteCreatesTheFile) {
  TempFolder folder;
  IniFile ini(folder.Path() / "new.ini");
  ini.WriteInteger("Connection", "Protocol", 1);
  ini.WriteBool("Settings", "FtpTrustSelfSigned", true);
  // The first write makes the file with its section, and the second adds another section after it.
  // The boolean is stored as 1, the form that ReadBool takes for true.
  EXPECT_EQ(ReadText(ini.Path()), "[Connection]\nProtocol=1\n[Settings]\nFtpTrustSelfSigned=1\n");
}

TEST(IniFile, WriteKeepsThePermissionBits) {
  TempFolder folder;
  IniFile ini(folder.Path() / "mode.ini");
  WriteText(ini.Path(), "[S]\n");
  // A write that puts a new file in place of the old one has to carry the mode over. Group read
  // without read for others, 0640, makes a lost mode easy to notice.
  fs::permissions(ini.Path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ini.WriteString("S", "K", "v");
  EXPECT_EQ(fs::status(ini.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// The disk fills up in the middle of the new text: the old file must survive
// whole, and no temporary file may stay behind.
TEST(IniFile, WriteFailingHalfWayLeavesTheOldFile) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  const std::string old = "[Connection]\nServer=old.example\n; comment\n";
  WriteText(ini.Path(), old);

  struct sigaction ignore {};
  // Growing a file past the limit raises SIGXFSZ, which by default ends the process. When it is
  // ignored, the write call fails with an error instead, much as on a full disk.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The copy keeps the hard limit. Only the soft limit is lowered, so it can be raised again
  // without special rights.
  rlimit small = saved;
  small.rlim_cur = 64;  // files may grow to 64 bytes: the new text is longer
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is only noted here and checked after the limit is restored, since the limit holds
  // for the whole process and could cut off test output sent to a file.
  bool threw = false;
  try {
    // The old text is 42 bytes and fits under 64; the new one is over 540. Writing therefore
    // starts well and fails part of the way through.
    ini.WriteString("Connection", "User", std::string(500, 'u'));
  } catch (const IniError&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_TRUE(threw);
  EXPECT_EQ(ReadText(ini.Path()), old);
  EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"settings.ini"});
}

TEST(IniFile, WriteIntoReadOnlyFolderFailsAndKeepsTheFile) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  WriteText(ini.Path(), "[S]\nK=old\n");
  // Without write permission on the folder no new file can be created in it, while the settings
  // file can still be read.
  fs::permissions(folder.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  {
    // Root is not bound by permission bits, so under root the write would succeed unless the
    // override is given up for this block.
    WithoutPermissionOverride restricted;
    if (!restricted.Active()) GTEST_SKIP() << "cannot give up the root override of permissions";
    EXPECT_THROW(ini.WriteString("S", "K", "new"), IniError);
    EXPECT_EQ(ini.ReadString("S", "K", ""), "old");
  }
  // The folder has to be writable again for the temporary folder to be cleaned up.
  fs::permissions(folder.Path(), fs::perms::owner_all);
  EXPECT_EQ(ReadText(ini.Path()), "[S]\nK=old\n");
}

TEST(IniFile, ReadOnlyFileStaysUnchangedInWritableFolder) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  WriteText(ini.Path(), "[S]\nK=old\n");
  fs::permissions(ini.Path(), fs::perms::owner_read);
  {
    WithoutPermissionOverride restricted;
    if (!restricted.Active()) GTEST_SKIP() << "cannot give up the root override of permissions";
    // Replacing a file by a rename needs write permission on the folder only, so the system would
    // allow it here. The write has to respect the read-only mark of the file itself.
    EXPECT_THROW(ini.WriteString("S", "K", "new"), IniError);
  }
  EXPECT_EQ(ReadText(ini.Path()), "[S]\nK=old\n");
  EXPECT_EQ(fs::status(ini.Path()).permissions() & fs::perms::all, fs::perms::owner_read);
}

// Rewriting a file that could not be read would replace its content by the one new key.
TEST(IniFile, UnreadableFileReadsDefaultsAndIsNotOverwritten) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  WriteText(ini.Path(), "[S]\nK=old\nOther=keep\n");
  // Write permission without read permission: the system would let the file be overwritten, and
  // only the failed read can stop it.
  fs::permissions(ini.Path(), fs::perms::owner_write);
  {
    WithoutPermissionOverride restricted;
    if (!restricted.Active()) GTEST_SKIP() << "cannot give up the root override of permissions";
    EXPECT_EQ(ini.ReadString("S", "K", "default"), "default");
    // A read may fall back to its default, but a write must not go on from an empty document,
    // because that would drop Other=keep.
    EXPECT_THROW(ini.WriteString("S", "K", "new"), IniError);
  }
  // The read permission has to return before the test itself can look at the content.
  fs::permissions(ini.Path(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadText(ini.Path()), "[S]\nK=old\nOther=keep\n");
}

// `head`, then a comment line that makes the file `size` bytes long.
std::string TextOfSize(const std::string& head, size_t size) {
  // `size` must be at least the length of `head` plus 2, for the ';' and the line end, or the
  // unsigned subtraction below wraps around. With a head of 10 bytes and a size of 16, the text is
  // 11 bytes long, gets 4 fillers and ends with the line end: 16.
  std::string text = head + ";";
  text.append(size - text.size() - 1, 'x');
  return text + "\n";
}

// A file larger than any real settings or sites file is neither read (a
// 200 MB line took 8 s and 200 MB of memory) nor rewritten: a write would
// have to read it first.
TEST(IniFile, AFileOverTheSizeLimitIsNeitherReadNorWritten) {
  constexpr size_t kLimit = 16 * 1024 * 1024;
  struct Case {
    size_t size;
    bool refused;
  };
  // The limit itself is still accepted and one byte more is refused, which pins the comparison
  // down to the exact byte.
  for (const Case c : {Case{kLimit, false}, Case{kLimit + 1, true}, Case{200 * 1000 * 1000, true}}) {
    TempFolder folder;
    IniFile ini(folder.Path() / "settings.ini");
    WriteText(ini.Path(), TextOfSize("[S]\nK=old\n", c.size));
    struct stat before {};
    ASSERT_EQ(::stat(ini.Path().c_str(), &before), 0);
    if (!c.refused) {
      EXPECT_EQ(ini.ReadString("S", "K", "default"), "old") << c.size;
      EXPECT_NO_THROW(ini.Load()) << c.size;
      continue;
    }
    try {
      // Load is the call that explains a refusal; ReadString below gives its default for the same
      // file without a word.
      ini.Load();
      ADD_FAILURE() << c.size << " bytes were read";
    } catch (const IniError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(ini.Path().string()), std::string::npos) << text;
      EXPECT_NE(text.find("16 MiB"), std::string::npos) << text;
    }
    EXPECT_EQ(ini.ReadString("S", "K", "default"), "default") << c.size;
    EXPECT_THROW(ini.WriteString("S", "K", "new"), IniError) << c.size;
    // Removing something also rewrites the file from what was read, so it has to be refused like a
    // write.
    EXPECT_THROW(ini.DeleteKey("S", "K"), IniError) << c.size;
    EXPECT_THROW(ini.EraseSection("S"), IniError) << c.size;
    struct stat after {};
    ASSERT_EQ(::stat(ini.Path().c_str(), &after), 0);
    // A new inode would reveal a file renamed into place. Size and modification time cover a
    // rewrite of the same file, and all this works without reading up to 200 MB back.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.size << ": the file was replaced";
    EXPECT_EQ(after.st_size, before.st_size) << c.size;
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.size;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.size;
  }
}

TEST(IniFile, WriteIntoMissingFolderFails) {
  TempFolder folder;
  IniFile ini(folder.Path() / "no-such-folder" / "settings.ini");
  // A write creates a missing file but not a missing folder; a mistyped path must not leave new
  // folders behind.
  EXPECT_THROW(ini.WriteString("S", "K", "v"), IniError);
  EXPECT_FALSE(fs::exists(folder.Path() / "no-such-folder"));
}

// A file name taken by a unix socket, as a server would leave it.
void MakeSocket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address holds only a short fixed array for the path. A path as long as the array is
  // refused too, because the copy below adds a closing NUL.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  // Binding is what creates the name in the folder. It stays after the descriptor is closed, so no
  // server has to be running.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// What the name is now: its kind, and a link's target.
std::string Describe(const fs::path& path) {
  // symlink_status looks at the link itself. With status, a link would be described as its target,
  // and a link replaced by a file could go unnoticed.
  fs::file_status status = fs::symlink_status(path);
  switch (status.type()) {
    case fs::file_type::symlink:
      return "link to " + fs::read_symlink(path).string();
    case fs::file_type::regular:
      // The content is read for regular files alone; reading a fifo here would block the test.
      return "file holding " + ReadText(path);
    case fs::file_type::directory:
      return "folder";
    case fs::file_type::fifo:
      return "fifo";
    case fs::file_type::socket:
      return "socket";
    default:
      return "other";
  }
}

// A settings file kept elsewhere and linked in is the user's choice: a write
// goes to the file the link points to, and the link stays.
TEST(IniFile, WriteThroughALinkReplacesItsTargetAndKeepsTheLink) {
  TempFolder folder;
  fs::create_directory(folder.Path() / "elsewhere");
  const fs::path target = folder.Path() / "elsewhere" / "settings.ini";
  WriteText(target, "[S]\nK=old\n");
  fs::permissions(target, fs::perms(0640));
  const fs::path link = folder.Path() / "settings.ini";
  // A relative target is resolved from the folder of the link and not from the working directory,
  // so the write has to work out the real place the same way.
  fs::create_symlink(fs::path("elsewhere") / "settings.ini", link);

  IniFile ini(link);
  EXPECT_EQ(ini.ReadString("S", "K", ""), "old");
  ini.WriteString("S", "K", "new");
  EXPECT_EQ(Describe(link), "link to elsewhere/settings.ini");
  EXPECT_EQ(ReadText(target), "[S]\nK=new\n");
  // The mode has to come from the target, since that is the file being replaced.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
  // Looking in the target's folder matters because a file that is to be renamed into place has to
  // be on the same file system, which makes this the likely spot for leftovers.
  EXPECT_EQ(FolderEntries(folder.Path() / "elsewhere"), std::vector<std::string>{"settings.ini"});
}

struct PlaceCase {
  const char* name;
  // Puts the object under test at `file`, either directly or as a link to something placed in
  // `aside`.
  std::function<void(const fs::path& file, const fs::path& aside)> make;  // `aside`: a folder for targets
  const char* says;  // in the error's text; nullptr: reads as a missing file
  bool needsRoot = false;
};

// Nothing but a regular file is read or replaced: a fifo must not block the
// program, and a link to something else than a file of the user's must not
// be followed nor replaced by a file of ours.
TEST(IniFile, OnlyARegularFileIsReadOrWrittenAndNothingBlocks) {
  // The kind that counts is that of the link's target, so a link to a fifo is reported as a fifo.
  // The link to nothing is special: it reads like a missing file, yet a write to it is refused and
  // the link stays.
  const PlaceCase cases[] = {
      {"fifo", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "a fifo"},
      {"socket", [](const fs::path& f, const fs::path&) { MakeSocket(f); }, "a socket"},
      {"folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, "a folder"},
      {"link to a fifo",
       [](const fs::path& f, const fs::path& aside) {
         ASSERT_EQ(::mkfifo((aside / "fifo").c_str(), 0600), 0);
         fs::create_symlink(aside / "fifo", f);
       },
       "a fifo"},
      {"link to a device", [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/null", f); },
       "a device"},
      {"link to a folder", [](const fs::path& f, const fs::path& aside) { fs::create_symlink(aside, f); },
       "a folder"},
      {"link to nothing",
       [](const fs::path& f, const fs::path& aside) { fs::create_symlink(aside / "none", f); }, nullptr},
      {"link to another user's file",
       [](const fs::path& f, const fs::path& aside) {
         WriteText(aside / "theirs.ini", "[S]\nK=theirs\n");
         // Giving a file to another owner takes root, hence the flag on this case. The -1 leaves
         // the group as it is.
         ASSERT_EQ(::chown((aside / "theirs.ini").c_str(), 65534, -1), 0);
         fs::create_symlink(aside / "theirs.ini", f);
       },
       "another user", true},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    TempFolder folder;
    const fs::path aside = folder.Path() / "aside";
    fs::create_directory(aside);
    const fs::path file = folder.Path() / "settings.ini";
    c.make(file, aside);
    const std::string before = Describe(file);
    // The watch has to be on the fifo itself, which for the link case lies in `aside`. In the
    // cases without a fifo the plain path is passed, and the calls inside still run.
    const fs::path fifo = fs::exists(aside / "fifo") ? aside / "fifo" : file;
    IniFile ini(file);

    EXPECT_FALSE(FifoWasOpened(fifo, [&] { EXPECT_EQ(ini.ReadString("S", "K", "default"), "default"); }));
    // The write is refused in all cases, the dangling link included, where creating the target
    // could look like the natural thing to do.
    EXPECT_FALSE(FifoWasOpened(fifo, [&] { EXPECT_THROW(ini.WriteString("S", "K", "new"), IniError); }));
    EXPECT_FALSE(FifoWasOpened(fifo, [&] {
      if (c.says) {
        // The message names the path the caller gave, not the link's target, along with the
        // reason.
        try {
          ini.Load();
          ADD_FAILURE() << "loaded";
        } catch (const IniError& e) {
          EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
          EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_THROW(ini.DeleteKey("S", "K"), IniError);
      } else {
        // A dangling link loads as an empty document without an error, the same as a file that
        // does not exist.
        EXPECT_EQ(ini.Load().Serialize(), "");
        ini.DeleteKey("S", "K");  // nothing to delete, nothing written
      }
    }));
    EXPECT_EQ(Describe(file), before) << "left as it was";
    if (c.needsRoot) {
      EXPECT_EQ(ReadText(aside / "theirs.ini"), "[S]\nK=theirs\n");
    }
    std::vector<std::string> entries = FolderEntries(folder.Path());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"aside", "settings.ini"})) << "no temporary file left";
  }
}

TEST(Trim, RemovesBlanksAndControlCharacters) {
  // Control characters count as blanks at both ends, while blanks inside the text stay. The "ü"
  // case guards the comparison of bytes: in UTF-8 both its bytes are above 0x7F, and as negative
  // chars they would look smaller than a blank and be cut off.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"  ", ""}, {" a b ", "a b"}, {"\t\r\nx\n", "x"}, {"\x01y\x1f", "y"}, {"ü ", "ü"}};
  for (const auto& [input, expected] : cases) EXPECT_EQ(Trim(input), expected) << "'" << input << "'";
}

}  // namespace
}  // namespace wendmark::settings
