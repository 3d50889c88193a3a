// Remote path resolution, name repair and listing display texts.
#include <gtest/gtest.h>

#include "engine/remote_path.h"
#include "engine/worker.h"

namespace wendmark {
namespace {

TEST(RemotePathTest, Table) {
  struct Case {
    std::string_view dir, name, plain, ftp;
  };
  const Case cases[] = {
      {"", "a.txt", "/a.txt", "/a.txt"},
      {"/", "a.txt", "/a.txt", "/a.txt"},
      {".", "a.txt", "/a.txt", "/a.txt"},
      {"/home/user", "docs", "/home/user/docs", "/home/user/docs"},
      {"/home/user/", "docs", "/home/user/docs", "/home/user/docs"},
      {"/a//", "b", "/a//b", "/a/b"},  // the only place the two differ
      {"//", "b", "//b", "/b"},
      {"rel", "b", "rel/b", "rel/b"},
      {"/home/user", "/var/log", "/var/log", "/var/log"},  // absolute names stay as they are
      {"/home/user", "sub/new", "/home/user/sub/new", "/home/user/sub/new"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRemotePathIn(c.dir, c.name), c.plain) << "dir '" << c.dir << "' name '" << c.name << "'";
    EXPECT_EQ(ResolveRemotePathFTPIn(c.dir, c.name), c.ftp) << "dir '" << c.dir << "' name '" << c.name << "'";
  }
}

TEST(RepairUtf8NameTest, Table) {
  struct Case {
    std::string name, expected;
    const char* why;
  };
  const Case cases[] = {
      {"", "", "empty"},
      {"plain.txt", "plain.txt", "ASCII unchanged"},
      {"caf\xC3\x83\xC2\xA9.txt", "caf\xC3\xA9.txt", "Ã© (UTF-8 bytes read one per character) becomes é"},
      {"\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9", "\xC3\xA9t\xC3\xA9", "several repaired characters"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf + the single character 233 is not valid UTF-8 as bytes"},
      {"\xE4\xB8\xAD\xC3\x83\xC2\xA9", "\xE4\xB8\xAD\xC3\x83\xC2\xA9", "a character above 255 leaves it alone"},
      {"\xC3\x83", "\xC3\x83", "a lone lead byte does not decode"},
  };
  for (const auto& c : cases) EXPECT_EQ(TFTPWorker::RepairUtf8Name(c.name), c.expected) << c.why;
}

TEST(FileItemTest, DisplayTexts) {
  EXPECT_EQ(TFTPFileItem::Parent()->DisplayText, "[..] Parent folder");
  EXPECT_EQ(TFTPFileItem::Parent()->RemoteName, "..");
  EXPECT_TRUE(TFTPFileItem::Parent()->IsDirectory);
  EXPECT_EQ(TFTPFileItem::Make("docs", true, 4096)->DisplayText, "[Dir] docs");
  EXPECT_EQ(TFTPFileItem::Make("a.txt", false, 1234)->DisplayText, "a.txt (1234B)");
  EXPECT_EQ(TFTPFileItem::Make("big.iso", false, 5000000000)->DisplayText, "big.iso (5000000000B)");
}

}  // namespace
}  // namespace wendmark
