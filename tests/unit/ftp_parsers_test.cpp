// Tables of server output for the FTP reply framing, the passive-mode and PWD
// replies and the three listing formats.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/ftp/listing.h"

namespace wendmark::ftp {
namespace {

// Bytes as a readable C-style literal, so failures show CR, LF and high bytes.
std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : bytes) {
    // Plain char may be signed, and then 0xE9 would be negative: it would pass for a control
    // character and its shift below would give a negative index into kHex. The cast makes it 233.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      // The high half goes first: 0xE9 gives kHex[14] and kHex[9], so the output reads \xE9.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Keeps failure messages readable for the inputs of 100000 bytes and more. Above 200 bytes only
// the first 100 and the last 60 are shown. The size in between counts the raw bytes, not the
// escaped ones, and keeps two long texts of different length from looking equal when their ends
// agree.
std::string Shorten(std::string_view bytes) {
  if (bytes.size() <= 200) return Escaped(bytes);
  return Escaped(bytes.substr(0, 100)) + "...(" + std::to_string(bytes.size()) + " bytes)..." +
         Escaped(bytes.substr(bytes.size() - 60));
}

// ---------------------------------------------------------------- replies --

struct ExpectedReply {
  int code;
  std::string text;
  // What LastLineText() should return: the final line without its code and the separator after it.
  // It is empty when the reply ends in a bare code, as in "230-Hi" followed by "230".
  std::string lastLine;
};

// What a reader made of a byte stream: the replies, then whether it threw and
// whether bytes were left over.
struct Framing {
  std::vector<ExpectedReply> replies;
  // Independent of `replies`: replies completed before the bad line stay in the list when this is
  // set.
  bool error = false;
  bool partial = false;
};

// Expected and actual results are both turned into text by this function and compared as strings.
// Framing therefore needs no operator==, and a failure prints the replies themselves. A field left
// out here would no longer be tested.
std::string Describe(const Framing& f) {
  std::string out;
  for (const auto& r : f.replies) {
    out += std::to_string(r.code) + " " + Shorten(r.text) + " last=" + Escaped(r.lastLine) + "; ";
  }
  if (f.error) out += "FtpProtocolError; ";
  if (f.partial) out += "partial; ";
  return out.empty() ? "nothing" : out;
}

// Feeds `pieces` one after the other, taking every complete reply after each.
Framing Frame(const std::vector<std::string_view>& pieces) {
  Framing result;
  ReplyReader reader;
  // The try block surrounds the whole loop, so an error ends the feeding but keeps what was
  // already taken: "200 ok" followed by "bad" yields one reply and error = true.
  try {
    for (std::string_view piece : pieces) {
      reader.Feed(piece);
      // One piece may complete several replies, or none, so the reader is drained before the next
      // piece goes in.
      while (auto reply = reader.Next()) {
        result.replies.push_back({reply->code, reply->text, reply->LastLineText()});
      }
    }
  } catch (const FtpProtocolError&) {
    result.error = true;
  }
  // Also read after an error, because the reader is expected to hold on to the bytes it could not
  // frame. The error rows of the table therefore have both flags set.
  result.partial = reader.HasPartial();
  return result;
}

struct FramingCase {
  const char* what;
  std::string input;
  Framing expected;
};

// The inputs are owned strings because some are assembled at run time. In the expected texts the
// line ends are already normalised: lines are joined by a bare LF, whether the server sent CRLF or
// LF, and the last line has none.
std::vector<FramingCase> FramingCases() {
  // Long, but has to stay below kMaxReplyBytes, since the row that uses it expects a complete
  // reply.
  const std::string longLine(100000, 'x');
  // Fills the limit exactly, so the four bytes of "220-" or "220 " in front of it are enough to
  // exceed it.
  const std::string oversized(ReplyReader::kMaxReplyBytes, 'y');
  return {
      {"single line, CRLF", "220 Ready\r\n", {{{220, "220 Ready", "Ready"}}}},
      {"single line, bare LF", "220 Ready\n", {{{220, "220 Ready", "Ready"}}}},
      {"code without text", "200\r\n", {{{200, "200", ""}}}},
      {"code and a blank", "200 \r\n", {{{200, "200 ", ""}}}},
      {"multi-line",
       "230-Welcome\r\n230-Second line\r\n230 Logged in\r\n",
       {{{230, "230-Welcome\n230-Second line\n230 Logged in", "Logged in"}}}},
      {"multi-line ended by the bare code", "230-Hi\r\n230\r\n", {{{230, "230-Hi\n230", ""}}}},
      {"intermediate lines that look like other replies",
       "211-Features:\r\n 211 indented\r\n200 other code\r\nUTF8\r\n211-still going\r\n211x\r\n211 End\r\n",
       {{{211, "211-Features:\n 211 indented\n200 other code\nUTF8\n211-still going\n211x\n211 End",
          "End"}}}},
      {"empty intermediate line", "220-a\r\n\r\n220 b\r\n", {{{220, "220-a\n\n220 b", "b"}}}},
      {"CRLF and LF mixed, several replies in one read",
       "331 Password required\r\n230-Hello\n230 OK\r\n250 Done\n",
       {{{331, "331 Password required", "Password required"},
         {230, "230-Hello\n230 OK", "OK"},
         {250, "250 Done", "Done"}}}},
      {"only CR at the end of the text is removed", "200 a\rb\r\r\n", {{{200, "200 a\rb\r", "a\rb\r"}}}},
      {"long continuation line",
       "220-" + longLine + "\r\n220 ok\r\n",
       {{{220, "220-" + longLine + "\n220 ok", "ok"}}}},
      {"incomplete multi-line reply waits", "230-Welcome\r\n230 Log", {{}, false, true}},
      {"incomplete first line waits", "22", {{}, false, true}},
      {"reply then a fragment of the next", "200 ok\r\n150 Open", {{{200, "200 ok", "ok"}}, false, true}},
      {"text instead of a code", "hello\r\n", {{}, true, true}},
      {"blank line instead of a reply", "\r\n", {{}, true, true}},
      {"two-digit code", "22 short\r\n", {{}, true, true}},
      {"letter in the code", "2a0 x\r\n", {{}, true, true}},
      {"four-digit code", "2200 x\r\n", {{}, true, true}},
      {"bad reply after a good one", "200 ok\r\nbad\r\n", {{{200, "200 ok", "ok"}}, true, true}},
      {"multi-line reply over the limit", "220-" + oversized + "\r\n220 end\r\n", {{}, true, true}},
      {"line over the limit without an end", "220 " + oversized, {{}, true, true}},
  };
}

TEST(ReplyReaderTest, FramesByteStreams) {
  // The range-for keeps the returned vector alive until the loop ends, which matters because Frame
  // works on views into c.input.
  for (const auto& c : FramingCases()) {
    EXPECT_EQ(Describe(c.expected), Describe(Frame({c.input}))) << c.what << "\ninput: " << Shorten(c.input);
  }
}

TEST(ReplyReaderTest, SameRepliesWhateverTheSplit) {
  // Each case is fed in two reads split at every byte, and one byte at a time.
  for (const auto& c : FramingCases()) {
    if (c.input.size() > 200) continue;  // the long cases are covered whole above
    const std::string_view in = c.input;
    const std::string expected = Describe(c.expected);
    // Split 0 and split in.size() are included on purpose: one of the two reads is then empty and
    // must change nothing. For "220 Ready\r\n", which has 11 bytes, this makes 12 splits, one of
    // them between CR and LF.
    for (size_t split = 0; split <= in.size(); ++split) {
      EXPECT_EQ(expected, Describe(Frame({in.substr(0, split), in.substr(split)})))
          << c.what << "\ninput: " << Escaped(in) << " split at " << split;
    }
    std::vector<std::string_view> bytes;
    // Next() runs after each single byte here, so a reader that decided too early would be caught,
    // for example one that took "230" for a finished reply before the "-" arrived.
    for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    EXPECT_EQ(expected, Describe(Frame(bytes))) << c.what << " fed byte by byte\ninput: " << Escaped(in);
  }
}

// The opening "220-" line makes the reply multi-line, and the chunks hold no LF, so the reply can
// neither end nor be framed. The reader has to notice the growing total by itself, across many
// small reads.
TEST(ReplyReaderTest, LimitHoldsWhenTheReplyArrivesInSmallReads) {
  ReplyReader reader;
  reader.Feed("220-start\r\n");
  const std::string chunk(4096, 'z');
  bool threw = false;
  size_t fed = 0;
  try {
    // Twice the limit is only a stop for a reader that never throws: the loop then ends and
    // EXPECT_TRUE(threw) fails, instead of the test running forever.
    while (fed <= 2 * ReplyReader::kMaxReplyBytes) {
      reader.Feed(chunk);
      // Counted after Feed returns, so a chunk on which Feed throws is not included, while one on
      // which Next throws is.
      fed += chunk.size();
      EXPECT_FALSE(reader.Next().has_value());
    }
  } catch (const FtpProtocolError&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
  // Allows one chunk beyond the limit, because the excess can only be seen once the chunk that
  // causes it has arrived. The 11 bytes of the first line are not in `fed`, which only makes the
  // reader throw sooner.
  EXPECT_LE(fed, ReplyReader::kMaxReplyBytes + chunk.size());
}

TEST(ReplyReaderTest, ResetDropsAPartialReply) {
  ReplyReader reader;
  // Stops in the middle of the closing line. If Reset left these bytes behind, the next Feed would
  // complete them to "230 Lo226 Transfer complete", and the reader would return a 230 reply
  // instead of the 226 one.
  reader.Feed("230-Welcome\r\n230 Lo");
  EXPECT_FALSE(reader.Next().has_value());
  EXPECT_TRUE(reader.HasPartial());
  reader.Reset();
  EXPECT_FALSE(reader.HasPartial());
  reader.Feed("226 Transfer complete\r\n");
  const auto reply = reader.Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(226, reply->code);
  EXPECT_EQ("226 Transfer complete", reply->text);
  EXPECT_FALSE(reader.HasPartial());
}

TEST(ReplyReaderTest, ProtocolErrorPersistsUntilReset) {
  // After garbage the stream is out of step: the reader must not take a later
  // line for the start of a fresh reply.
  ReplyReader reader;
  // Both lines go in with one Feed, so a well-formed reply is already waiting behind the garbage
  // when Next() first throws. The second call must throw as well rather than skip ahead to "200
  // ok".
  reader.Feed("hello\r\n200 ok\r\n");
  EXPECT_THROW(reader.Next(), FtpProtocolError);
  EXPECT_THROW(reader.Next(), FtpProtocolError);
  reader.Reset();
  reader.Feed("200 ok\r\n");
  const auto reply = reader.Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ("200 ok", reply->text);
}

// ------------------------------------------------------- PASV, EPSV, PWD --

template <typename T>
std::string DescribeOptional(const std::optional<T>& value) {
  // A missing value and an empty string have to look different, since a PWD reply can hold an
  // empty path: that prints as a pair of quotes, this as nullopt.
  if (!value) return "nullopt";
  // Has to be `if constexpr`: std::to_string takes no std::string, so with a plain `if` the
  // instantiation for paths would not compile.
  if constexpr (std::is_same_v<T, std::string>) {
    return Escaped(*value);
  } else {
    return std::to_string(*value);
  }
}

// The rows fix the form of the port group: a parenthesis, three equal delimiters, the port, the
// same delimiter again and the closing parenthesis. The delimiter may be "!" as well as "|" but
// not a digit, and the fields between the first three must be empty. Ports run from 1 to 65535. A
// group in parentheses that does not fit is passed over, so "(ignored)" does not hide the
// "(|||2121|)" after it.
TEST(PassiveReplyTest, EpsvPort) {
  const struct {
    std::string text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", 6446},
      {"Entering Extended Passive Mode (|||6446|)", 6446},
      {"229 Extended Passive (!!!1025!)", 1025},
      {"229 (|||65535|)", 65535},
      {"229 (|||1|)", 1},
      {"229 (ignored) then (|||2121|)", 2121},
      {"229 (|||0|)", std::nullopt},
      {"229 (|||65536|)", std::nullopt},
      {"229 (|||99999999999|)", std::nullopt},
      {"229 (||||)", std::nullopt},
      {"229 (|||abc|)", std::nullopt},
      {"229 (||6446|)", std::nullopt},
      {"229 (|||6446!)", std::nullopt},
      {"229 (|||6446|", std::nullopt},
      {"229 (1116461)", std::nullopt},
      {"229 (|1|127.0.0.1|6446|)", std::nullopt},
      {"229 Entering Extended Passive Mode", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeOptional(c.port), DescribeOptional(ParseEpsvReply(c.text)))
        << "input: " << Escaped(c.text);
  }
}

// The port is the fifth number times 256 plus the sixth: 195,80 gives 49920 + 80 = 50000. The
// parentheses and the leading code may be absent, but the six numbers must follow each other
// without blanks and each must fit a byte. That holds for the address too, although it is not
// returned: 1270 makes the reply unusable. Port 0 counts as no port.
TEST(PassiveReplyTest, PasvPortOnly) {
  // The address is never returned: the data connection goes to the control
  // connection's peer whatever the reply names (FTP bounce).
  const struct {
    std::string text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,195,80)", 195 * 256 + 80},
      {"227 Entering Passive Mode (203,0,113,9,19,137).", 19 * 256 + 137},
      {"227 Entering Passive Mode 127,0,0,1,4,1", 1025},
      {"227 =10,0,0,1,0,21", 21},
      {"Entering Passive Mode (127,0,0,1,255,255)", 65535},
      {"227 Entering Passive Mode (127,0,0,1,256,1)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,0,0)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,4)", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,4,)", std::nullopt},
      {"227 Entering Passive Mode (127, 0, 0, 1, 4, 1)", std::nullopt},
      {"227 Entering Passive Mode (1270,0,0,1,4,1)", std::nullopt},
      {"227 Entering Passive Mode", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeOptional(c.port), DescribeOptional(ParsePasvReply(c.text)))
        << "input: " << Escaped(c.text);
  }
}

// Inside the quotes a doubled quote stands for one, and a single quote ends the path. In the row
// with four quotes the first opens, the next two give one quote character and the last closes. A
// path that is never closed, or that runs over a line end, gives no value, while an empty pair of
// quotes gives an empty path.
TEST(PwdReplyTest, QuotedPath) {
  const struct {
    std::string text;
    std::optional<std::string> path;
  } cases[] = {
      {R"(257 "/home/user" is the current directory)", "/home/user"},
      {R"("/home/user" is current)", "/home/user"},
      {R"(257 "/")", "/"},
      {R"(257 "/with space/x" ok)", "/with space/x"},
      {R"(257 "/a ""quoted"" dir" created)", R"(/a "quoted" dir)"},
      {R"(257 "/ends with quote""")", R"(/ends with quote")"},
      {R"(257 """")", R"(")"},
      {R"(257 "")", ""},
      {"257 \"/caf\xE9\"", "/caf\xE9"},  // bytes as sent: the path goes back to the server as is
      {R"(257 "/unterminated)", std::nullopt},
      {"257 \"/first\nline\"", std::nullopt},
      {R"(257 /no/quotes)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeOptional(c.path), DescribeOptional(ParsePwdReply(c.text)))
        << "input: " << Escaped(c.text);
  }
}

// --------------------------------------------------------------- listings --

struct Entry {
  std::string name;
  bool isDirectory = false;
  bool isLink = false;
  int64_t size = 0;
};

// Returns an optional so that a row can hold either this or std::nullopt. The size defaults to 0
// because DOS lines, and MLSD lines without a size fact, give none for a folder.
std::optional<Entry> Dir(std::string name, int64_t size = 0) {
  return Entry{std::move(name), true, false, size};
}
std::optional<Entry> File(std::string name, int64_t size) {
  return Entry{std::move(name), false, false, size};
}
// A link is never marked as a directory, even when its target is one, as in "to dir -> /var". The
// name stops before the arrow, and the target is not kept.
std::optional<Entry> Link(std::string name, int64_t size) {
  return Entry{std::move(name), false, true, size};
}

std::string Describe(const std::optional<Entry>& e) {
  if (!e) return "skipped";
  return "{name=" + Escaped(e->name) + (e->isDirectory ? " dir" : " file") + (e->isLink ? " link" : "") +
         " size=" + std::to_string(e->size) + "}";
}

// Reduces a parsed entry to the fields these tables compare. The modification time and the
// permissions are dropped here; ListTimesTest checks them.
std::optional<Entry> Actual(const std::optional<FtpListEntry>& e) {
  if (!e) return std::nullopt;
  return Entry{e->name, e->isDirectory, e->isLink, e->size};
}

struct LineCase {
  // An owned string rather than a const char*, because one row has a NUL byte in its name and a C
  // string would end there.
  std::string line;
  // std::nullopt means that the line must be skipped as not being an entry.
  std::optional<Entry> expected;
};

// The first valid date behind the size column separates the columns from the name. That is why a
// name may itself begin with "Jan 31 10:15", and why an owner called "jan" or a missing group does
// no harm: the number just before the date is the size. Only one blank after the date is a
// separator; further ones belong to the name. " -> " is cut from the names of links only, so a
// plain file may be called "a -> b". A size beyond INT64_MAX drops the line.
TEST(ListLineTest, UnixStyle) {
  const LineCase cases[] = {
      // vsftpd: numeric owner and group
      {"drwxr-xr-x    2 1000     1000         4096 Jan 31 10:15 docs", Dir("docs", 4096)},
      {"-rw-r--r--    1 1000     1000         1234 Jan 31  2023 a.txt", File("a.txt", 1234)},
      {"-rw-r--r--    1 ftp      ftp             0 Feb 29 00:00 empty", File("empty", 0)},
      {"-rw-r--r--    1 ftp      ftp            10 mar  5 9:05 lower-case month",
       File("lower-case month", 10)},
      {"-rw-r--r--\t1 ftp\tftp\t10 Mar\t5\t09:00\ttabs", File("tabs", 10)},
      {"-rw-r--r--    1 ftp      ftp            10 Mar  5 09:00 name.txt\r", File("name.txt", 10)},
      // names: everything after the one blank behind the date
      {"-rw-r--r--    1 ftp      ftp            10 Mar  5 09:00 my file  name.txt",
       File("my file  name.txt", 10)},
      {"-rw-r--r--    1 ftp      ftp            10 Mar  5  2020  leading blank", File(" leading blank", 10)},
      {"-rw-r--r--    1 ftp      ftp            10 Mar  5 09:00 trailing ", File("trailing ", 10)},
      {"-rw-r--r--    1 u        g               5 Jan 31 10:15 Jan 31 10:15 x", File("Jan 31 10:15 x", 5)},
      {"-rw-r--r--    1 u        g               5 Jan 31 10:15 a -> b", File("a -> b", 5)},
      {"drwxr-xr-x    2 0        0            4096 Jan 31 10:15 .", Dir(".", 4096)},
      {"drwxr-xr-x    2 0        0            4096 Jan 31 10:15 ..", Dir("..", 4096)},
      // owners and groups
      {"-rw-r--r--    1 jan      dec             5 Jan 31 10:15 month-like owner",
       File("month-like owner", 5)},
      {"-rw-r--r--    1 owner     1234 Jan 31 10:15 no group", File("no group", 1234)},
      {"-rw-r--r--    1 owner  31 1234 Jan 31 10:15 numeric group", File("numeric group", 1234)},
      {"drwxr-xr-x+   3 user     group        4096 Feb 29 12:00 acl", Dir("acl", 4096)},
      {"-rw-r--r--@   1 user     staff          42 Jul  4  1999 xattr", File("xattr", 42)},
      // links, devices and other special files are files
      {"lrwxrwxrwx    1 0        0               7 Jan 31 10:15 current -> releases/1.2", Link("current", 7)},
      {"lrwxrwxrwx    1 0        0               4 Jan 31 10:15 to dir -> /var", Link("to dir", 4)},
      {"lrwxrwxrwx    1 0        0               4 Jan 31 10:15 no-arrow", Link("no-arrow", 4)},
      {"crw-rw-rw-    1 0        0          1,   3 Jan 31 10:15 null", File("null", 0)},
      {"brw-rw----    1 0        6          8,0 Feb  1  2024 sda", File("sda", 0)},
      {"prw-r--r--    1 0        0               0 Jan 31 10:15 fifo", File("fifo", 0)},
      {"srwxrwxrwx    1 0        0               0 Jan 31 10:15 sock", File("sock", 0)},
      // 64-bit sizes
      {"-rw-r--r--    1 1000     1000   5368709120 Dec 24  2023 big.iso", File("big.iso", 5368709120)},
      {"-rw-r--r--    1 1000     1000   9223372036854775807 Dec 24  2023 max", File("max", INT64_MAX)},
      {"-rw-r--r--    1 1000     1000   9223372036854775808 Dec 24  2023 overflow", std::nullopt},
      // names not to be passed on
      {"-rw-r--r--    1 u        g               5 Jan 31 10:15 ../../etc/passwd", std::nullopt},
      {std::string("-rw-r--r--    1 u        g               5 Jan 31 10:15 nul") + '\0' + "x", std::nullopt},
      {"-rw-r--r--    1 u        g               5 Jan 31 10:15 cr\rDELE x", std::nullopt},
      // not entries
      {"total 12", std::nullopt},
      {"", std::nullopt},
      {"\r", std::nullopt},
      {"-rw-r--r--    1 u        g               5 Jan 31 10:15", std::nullopt},
      {"-rw-r--r--    1 u        g               5 Jan 31 10:15 ", std::nullopt},
      {"-rw-r--r--    1 u        g               5 Foo 31 10:15 x", std::nullopt},
      {"-rw-r--r--    1 u        g               5 Jan 32 10:15 x", std::nullopt},
      {"-rw-r--r--    1 u        g               5 Jan 31 24:00 x", std::nullopt},
      {"-rw-r--r--    1 u        g               5 Jan 31 10:5 x", std::nullopt},
      {"-rw-r--r--    1 u        g               5 Jan 31 202 x", std::nullopt},
      {"-rw-r--r--    1 u        g             big Jan 31 10:15 x", std::nullopt},
      {"-rw-r--r--    1 u        g              -5 Jan 31 10:15 x", std::nullopt},
      {"-rw-r--r-    1 u        g               5 Jan 31 10:15 x", std::nullopt},
      {"?rw-r--r--    1 u        g               5 Jan 31 10:15 x", std::nullopt},
      {"-rw-r--r--    5 Jan 31 10:15 too few fields", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.expected), Describe(Actual(ParseListLine(c.line)))) << "input: " << Escaped(c.line);
  }
}

// The blanks behind <DIR> are padding and are skipped as a run, but after a size only one blank
// is, so "5  leading" yields a name that starts with a blank. With AM or PM the hour is on the
// 12-hour clock: 14:15 is accepted without a mark, 13:15PM is not. Names holding a slash are
// refused here as in the Unix style.
TEST(ListLineTest, DosStyle) {
  const LineCase cases[] = {
      {"01-31-24  10:15AM       <DIR>          docs", Dir("docs")},
      {"01-31-24  10:15AM              1234 a.txt", File("a.txt", 1234)},
      {"01-31-2024  14:15       <DIR>          My Folder", Dir("My Folder")},
      {"12-01-2023  23:59                 17 24-hour.txt", File("24-hour.txt", 17)},
      {"12-01-23  09:05PM         5368709120 big.iso", File("big.iso", 5368709120)},
      {"01-31-24  12:00am                  1 midnight", File("midnight", 1)},
      {"01-31-24  10:15AM                  5 name with  blanks.txt ", File("name with  blanks.txt ", 5)},
      {"01-31-24  10:15AM                  5  leading", File(" leading", 5)},
      {"2024-01-31  10:15                  1 iso date", File("iso date", 1)},
      {"01/31/24  10:15 AM                12 slashes", File("slashes", 12)},
      {"01-31-24  10:15AM              1234 caf\xE9.txt", File("caf\xE9.txt", 1234)},  // bytes as sent
      {"01-31-24  10:15AM              1234 x.txt\r", File("x.txt", 1234)},
      {"13-31-24  10:15AM                 1 month 13", std::nullopt},
      {"01-32-24  10:15AM                 1 day 32", std::nullopt},
      {"01-31-24  25:15                   1 hour 25", std::nullopt},
      {"01-31-24  13:15PM                 1 PM hour 13", std::nullopt},
      {"01-31-24  10:15AM               abc x", std::nullopt},
      {"01-31-24  10:15AM               -1 x", std::nullopt},
      {"01-31-24  10:15AM  <DIR>", std::nullopt},
      {"01-31-24  10:15AM  <DIR>     ", std::nullopt},
      {"01-31-24  10:15AM              1234 ", std::nullopt},
      {"01-31-24  10:15AM       <DIR>          a/b", std::nullopt},
      {"01-31-24", std::nullopt},
      {"1-31-24  10:15AM                 1 short date", std::nullopt},
      {"0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.expected), Describe(Actual(ParseListLine(c.line)))) << "input: " << Escaped(c.line);
  }
}

// The name begins after the first blank, so it may contain semicolons, equals signs and further
// blanks, and a line that starts with a blank has no facts at all. Fact names and types ignore
// case. An unreadable size becomes 0 and the entry stays, whereas the Unix and DOS styles skip
// such a line. The cdir and pdir types describe the folder itself and its parent, so they give no
// entry.
TEST(ListLineTest, MlsdFacts) {
  const LineCase cases[] = {
      {"type=file;size=1234;modify=20240131101500;perm=r; a.txt", File("a.txt", 1234)},
      {"type=dir;modify=20240131101500; docs", Dir("docs")},
      {"Type=DIR;Size=4096; upper-case facts", Dir("upper-case facts", 4096)},
      {"size=3;UNIX.mode=0644;type=file; facts in any order", File("facts in any order", 3)},
      {"type=file;modify=20240131101500; no size", File("no size", 0)},
      {"type=file;size=abc; bad size", File("bad size", 0)},
      {"type=file;size=6442450944; big.bin", File("big.bin", 6442450944)},
      {"type=file;size=1; name with  blanks", File("name with  blanks", 1)},
      {"type=file;size=1;  leading blank", File(" leading blank", 1)},
      {"type=file;size=1; semi;colon=x", File("semi;colon=x", 1)},
      {"type=file;size=1 no trailing semicolon", File("no trailing semicolon", 1)},
      {" no facts", File("no facts", 0)},
      {"type=OS.unix=symlink;size=7; link", Link("link", 7)},
      {"type=OS.unix=slink:/etc/target;size=7; slink", Link("slink", 7)},
      {"type=os.UNIX=SYMLINK; lower", Link("lower", 0)},
      {"type=OS.unix=chr-1/3; null", File("null", 0)},
      {"type=file;size=2; caf\xE9", File("caf\xE9", 2)},  // bytes as sent
      {"type=file;size=2; x.txt\r", File("x.txt", 2)},
      {"type=cdir;modify=20240131101500; .", std::nullopt},
      {"type=cdir; /home/user", std::nullopt},
      {"type=PDIR; ..", std::nullopt},
      {"type=file; ../escape", std::nullopt},
      {"type=file;size=1;", std::nullopt},
      {"type=file;size=1; ", std::nullopt},
      {"garbage line", std::nullopt},
      {"total 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.expected), Describe(Actual(ParseMlsdLine(c.line)))) << "input: " << Escaped(c.line);
  }
}

std::string Describe(const std::vector<FtpListEntry>& entries) {
  std::string out;
  // Actual takes an optional, so each entry is wrapped implicitly and then printed by the same
  // function as the expected ones. With one line per entry, a wrong order or count also shows as a
  // difference.
  for (const auto& e : entries) out += Describe(Actual(e)) + "\n";
  return out;
}

// The elements are optionals only because Dir, File and Link return them.
std::string Describe(const std::vector<std::optional<Entry>>& entries) {
  std::string out;
  for (const auto& e : entries) out += Describe(e) + "\n";
  return out;
}

// The style is decided for each line, not for the whole listing, as the mixed DOS and Unix row
// shows. Lines that are no entries vanish without an error as long as some line is readable. Data
// with only a total line, only cdir and pdir lines, or only blank lines is a valid empty folder.
TEST(ListingTest, WholeListingsKeepServerOrderAndSkipNonEntries) {
  const struct {
    const char* what;
    std::string data;
    bool mlsd;
    std::vector<std::optional<Entry>> expected;
  } cases[] = {
      {"Unix, CRLF",
       "total 8\r\n"
       "drwxr-xr-x    2 1000     1000         4096 Jan 31 10:15 zeta\r\n"
       "-rw-r--r--    1 1000     1000           12 Jan 31  2023 alpha\r\n"
       "\r\n"
       "garbage\r\n"
       "lrwxrwxrwx    1 1000     1000            5 Jan 31 10:15 link -> alpha\r\n",
       false,
       {Dir("zeta", 4096), File("alpha", 12), Link("link", 5)}},
      {"DOS and Unix mixed, LF, no final newline",
       "01-31-24  10:15AM       <DIR>          docs\n"
       "-rw-r--r--    1 1000     1000           12 Jan 31  2023 unix\n"
       "01-31-24  10:15AM              1234 a.txt",
       false,
       {Dir("docs"), File("unix", 12), File("a.txt", 1234)}},
      {"MLSD",
       "type=cdir;modify=20240131101500; /home\r\n"
       "type=pdir;modify=20240131101500; ..\r\n"
       "type=file;size=3; b\r\n"
       "type=dir; a\r\n",
       true,
       {File("b", 3), Dir("a")}},
      {"empty", "", false, {}},
      {"an empty folder in Unix style", "total 0\r\n", false, {}},
      {"an empty folder in MLSD", "type=cdir; /home\r\ntype=pdir; /\r\n", true, {}},
      {"blank lines only", "\r\n\r\n", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.expected), Describe(ParseListing(c.data, c.mlsd)))
        << c.what << "\ninput: " << Escaped(c.data);
  }
}

// Data of which no line is an entry is an error text, never an empty folder.
TEST(ListingTest, DataWithoutAnyEntryIsUnreadable) {
  const struct {
    const char* what;
    std::string data;
    bool mlsd;
    // The first line that could not be read, as it should appear in the exception's message. In
    // the last row that is the second line, since "total 4" is understood, and its ESC byte is
    // expected as "?" so that control characters do not reach the message.
    const char* firstLine;
  } cases[] = {
      {"ls errors for a path split at its blank",
       "/home/u/dir: No such file or directory\r\nwith: No such file or directory\r\n", false,
       "/home/u/dir: No such file or directory"},
      {"MLSD data read as LIST", "type=file;size=3; b\r\n", false, "type=file;size=3; b"},
      {"LIST data read as MLSD", "drwxr-xr-x    2 1000     1000         4096 Jan 31 10:15 zeta\r\n", true,
       "drwxr-xr-x    2 1000     1000         4096 Jan 31 10:15 zeta"},
      {"garbage after a total line", "total 4\r\n\x1b[2Jgone\r\n", false, "?[2Jgone"},
  };
  for (const auto& c : cases) {
    try {
      ParseListing(c.data, c.mlsd);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ListingUnreadable& e) {
      // Searches for the line instead of comparing the whole message, which leaves the wording
      // around it free.
      EXPECT_NE(std::string(e.what()).find(c.firstLine), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // One readable line among errors is a listing.
  EXPECT_EQ(ParseListing("ls: cannot read x\r\n-rw-r--r-- 1 u u 3 Jan 31 2023 a\r\n", false).size(), 1u);
}

TEST(ListingTest, BoundsHoldWhateverTheSplit) {
  const std::string line = "-rw-r--r-- 1 u u 3 Jan 31 2023 " + std::string(100, 'n') + "\r\n";
  // The names' total: 100 bytes a name, so the third name passes 250 bytes.
  ListingParser names(false, ListingParser::kMaxEntries, 250);
  // Two names make 200 bytes and fit. The third, in a Feed of its own, brings the total to 300, so
  // the parser has to carry its count from one call to the next.
  names.Feed(line + line);
  EXPECT_THROW(names.Feed(line), ListingTooLarge);
  // The second argument limits the number of entries: two are accepted and the third throws.
  ListingParser entries(false, 2);
  entries.Feed(line + line);
  EXPECT_THROW(entries.Feed(line), ListingTooLarge);
  ListingParser longLine(false);
  // The pieces contain no LF and together form one unfinished line of exactly kMaxLineBytes, which
  // is still allowed; the single byte after the loop exceeds it. This needs a limit divisible by
  // 16, or the pieces would fall short of it.
  for (int i = 0; i < 16; ++i) longLine.Feed(std::string(ListingParser::kMaxLineBytes / 16, 'x'));
  EXPECT_THROW(longLine.Feed("x"), ListingTooLarge);
}

}  // namespace
}  // namespace wendmark::ftp

namespace wendmark::ftp {
namespace {

// 2026-12-18 10:00:00 UTC, the "now" of the dates without a year.
constexpr int64_t kNow = 1797588000;

// The year of a date without one is chosen relative to kNow. "Dec 20 09:30" read as 2026 would lie
// 47.5 hours ahead, so it becomes 2025, while "Dec 18 09:30" is half an hour back and stays in
// 2026. Passing kNow keeps these results the same on whatever day the test runs.
TEST(ListTimesTest, DatesOfEachStyleAsSecondsSince1970) {
  struct Case {
    const char* line;
    bool mlsd;
    // Seconds in UTC, or -1 for an unknown time; 0 cannot serve for that because it is a real
    // time, as the 1970 row shows. Two-digit DOS years fall in either century: 26 is 2026 and 99
    // is 1999. A fraction of a second in an MLSD time is ignored.
    int64_t modified;
    // Mode bits in octal, or -1 when the line names none. A lower-case s or t means the special
    // bit plus execute, an upper-case one the special bit alone. So "rwxr-sr-t" is 0755 plus 02000
    // and 01000, which is 03755, and "rwsr-S--T" is 0740 plus all three special bits, 07740.
    int32_t permissions;
  } cases[] = {
      // A recent date: this year; one ahead of now by more than a day: last year.
      {"-rw-r--r-- 1 u g 5 Dec 18 09:30 a", false, 1797586200, 0644},
      {"-rw-r--r-- 1 u g 5 Dec 20 09:30 a", false, 1766223000, 0644},
      {"drwxr-sr-t 2 u g 4096 Feb 29 2024 d", false, 1709164800, 03755},
      {"-rwsr-S--T 1 u g 5 Jan  1  1970 s", false, 0, 07740},
      // A date that does not exist: the entry stays, its time is unknown.
      {"-rw-r--r-- 1 u g 5 Feb 30 2023 bad", false, -1, 0644},
      {"12-18-26  09:30PM       5 dos.txt", false, 1797629400, -1},
      {"2024-02-29  12:05AM       <DIR>          dos", false, 1709165100, -1},
      {"12-31-99  23:59       5 y2k", false, 946684740, -1},
      {"type=file;size=5;modify=20261218093000;UNIX.mode=0640; m", true, 1797586200, 0640},
      {"type=file;size=5;modify=20261218093000.123; frac", true, 1797586200, -1},
      {"type=file;size=5;modify=2026121809; short", true, -1, -1},
      {"type=file;size=5;modify=20261318093000; month13", true, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Only the LIST parser is given kNow, since an MLSD time carries its own year.
    const std::optional<FtpListEntry> entry = c.mlsd ? ParseMlsdLine(c.line) : ParseListLine(c.line, kNow);
    // A bad date must not cost the entry, so this holds for the rows with -1 as well. ASSERT
    // leaves the test here, before the empty optional would be dereferenced below.
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->modified, c.modified);
    EXPECT_EQ(entry->permissions, c.permissions);
  }
}

}  // namespace
}  // namespace wendmark::ftp
