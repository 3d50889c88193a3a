// Name repair and listing display texts.
#include "engine/remote/remote_names.h"

#include <gtest/gtest.h>

#include "engine/worker.h"

namespace wendmark {
namespace {

TEST(RepairUtf8NameTest, Table) {
  struct Case {
    std::string name, expected;
    const char* why;
  };
  // The letter é is C3 A9; read one byte per character it becomes U+00C3 U+00A9, stored as C3 83
  // C2 A9. The repair goes back: characters up to 255 become bytes, and these are used only if
  // they form valid UTF-8. A correct é turns into the single byte E9 that way, which is not valid,
  // so the name stays.
  const Case cases[] = {
      {"", "", "empty"},
      {"plain.txt", "plain.txt", "ASCII unchanged"},
      {"caf\xC3\x83\xC2\xA9.txt", "caf\xC3\xA9.txt", "Ã© (UTF-8 bytes read one per character) becomes é"},
      {"\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9", "\xC3\xA9t\xC3\xA9", "several repaired characters"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf + the single character 233 is not valid UTF-8 as bytes"},
      {"\xE4\xB8\xAD\xC3\x83\xC2\xA9", "\xE4\xB8\xAD\xC3\x83\xC2\xA9",
       "a character above 255 leaves it alone"},
      {"\xC3\x83", "\xC3\x83", "a lone lead byte does not decode"},
  };
  for (const auto& c : cases) EXPECT_EQ(RepairUtf8Name(c.name), c.expected) << c.why;
}

TEST(FileItemTest, DisplayTexts) {
  EXPECT_EQ(TFTPFileItem::Parent()->DisplayText, "[..] Parent folder");
  EXPECT_EQ(TFTPFileItem::Parent()->RemoteName, "..");
  EXPECT_TRUE(TFTPFileItem::Parent()->IsDirectory);
  // The size 4096 is given but not shown for a folder.
  EXPECT_EQ(TFTPFileItem::Make("docs", "docs", true, 4096)->DisplayText, "[Dir] docs");
  EXPECT_EQ(TFTPFileItem::Make("a.txt", "a.txt", false, 1234)->DisplayText, "a.txt (1234B)");
  // Above 4294967295, so a size squeezed into 32 bits would show.
  EXPECT_EQ(TFTPFileItem::Make("big.iso", "big.iso", false, 5000000000)->DisplayText,
            "big.iso (5000000000B)");
  // The line shows the text; commands keep the bytes.
  const auto latin1 = TFTPFileItem::Make("caf\xE9", "caf\xC3\xA9", false, 3);
  EXPECT_EQ(latin1->DisplayText, "caf\xC3\xA9 (3B)");
  EXPECT_EQ(latin1->RemoteName, "caf\xE9");
}

TEST(NameFromServerBytesTest, Utf8KeptOtherwiseLatin1) {
  // The choice is made for the whole name: with one bad byte, every byte becomes a character of
  // its own, E9 turning into C3 A9. The overlong rows need a strict check: C0 AF is a two-byte
  // spelling of the slash and must not decode to one.
  const struct {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"ASCII", "plain.txt", "plain.txt"},
      {"empty", "", ""},
      {"valid two-byte UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"valid four-byte UTF-8", "\xF0\x9F\x98\x80.png", "\xF0\x9F\x98\x80.png"},
      {"valid U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"Latin-1", "caf\xE9", "caf\xC3\xA9"},
      {"Latin-1 C1 range", "\x80\x9F", "\xC2\x80\xC2\x9F"},
      {"valid and invalid mixed: every byte converted", "\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
      {"overlong slash", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF", "\xC3\xA0\xC2\x80\xC2\xAF"},
      {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
      {"truncated sequence", "a\xE2\x82", "a\xC3\xA2\xC2\x82"},
      {"lone continuation byte", "\xA9", "\xC2\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameFromServerBytes(c.bytes), c.expected) << c.what;
  }
}

TEST(ShownTextTest, ControlCharactersAreWrittenOut) {
  const struct {
    std::string bytes, shown;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"evil\x1b[31mred", "evil\\x1b[31mred"},
      {"two\r\nlines\t", "two\\x0d\\x0alines\\x09"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"del\x7f", "del\\x7f"},
      {"C1 \xC2\x9B csi", "C1 \\u009b csi"},
      {"caf\xC3\xA9 \xC2\xA0nbsp", "caf\xC3\xA9 \xC2\xA0nbsp"},  // printable stays
      {"Latin-1 caf\xE9\x9b", "Latin-1 caf\xC3\xA9\\u009b"},     // read per byte, then written out
  };
  for (const auto& c : cases) EXPECT_EQ(ShownText(c.bytes), c.shown) << c.bytes;
}

}  // namespace
}  // namespace wendmark
