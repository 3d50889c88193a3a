// The SFTP wire format: every reply the client reads, whole and cut short at
// every byte; attributes with each combination of fields; the framing's
// bounds; requests as written.
#include "engine/sftp/sftp_packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wendmark::sftp {
namespace {

// A packet as the server sends it, without its length field.
std::string Body(uint8_t type, uint32_t id, const std::function<void(PacketWriter&)>& fields) {
  std::string out;
  PacketWriter w(out);
  w.Begin(type, id);
  fields(w);
  w.End();
  // Dropping the length field leaves the type at byte 0 and the id, high byte first, at bytes 1 to
  // 4; the checks on the body below count from there.
  return out.substr(kLengthBytes);
}

// Sets every flag and gives the fields distinct values, so a field read from the wrong place shows
// up as a wrong number.
Attributes AllAttrs() {
  Attributes a;
  a.flags = Attributes::kSize | Attributes::kUidGid | Attributes::kPermissions | Attributes::kTimes;
  // Eight different bytes: a size cut to 32 bits or written in another byte order would not come
  // back equal.
  a.size = 0x0123456789abcdefULL;
  a.uid = 1000;
  a.gid = 1001;
  a.permissions = 0100644;
  a.atime = 1700000000;
  a.mtime = 1700000123;
  return a;
}

TEST(SftpPacket, AttributesCarryExactlyTheFieldsTheirFlagsName) {
  struct Case {
    const char* name;
    uint32_t flags;
    // The flags word takes 4 bytes, the size 8, the two owner ids 8, the permissions 4 and the two
    // times 8, so all together make 4 + 8 + 8 + 4 + 8 = 32.
    size_t bytes;  // flags word included
  } cases[] = {
      {"none", 0, 4},
      {"size", Attributes::kSize, 12},
      {"owner", Attributes::kUidGid, 12},
      {"permissions", Attributes::kPermissions, 8},
      {"times", Attributes::kTimes, 12},
      {"all", Attributes::kSize | Attributes::kUidGid | Attributes::kPermissions | Attributes::kTimes, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attributes a = AllAttrs();
    // The values stay filled in and the flags alone change, so the writer has to go by the flags
    // and not by which fields are nonzero.
    a.flags = c.flags;
    std::string out;
    PacketWriter(out).Attrs(a);
    EXPECT_EQ(out.size(), c.bytes);
    PacketReader in(out);
    const Attributes back = in.Attrs();
    // Nothing may be left over: the fields of a packet follow each other without markers, so a
    // reader that stops early would misread whatever comes next.
    EXPECT_EQ(in.Left(), 0u);
    EXPECT_EQ(back.flags, c.flags);
    // A field whose flag is missing must read back as zero, not as a leftover value.
    EXPECT_EQ(back.size, back.Has(Attributes::kSize) ? a.size : 0u);
    EXPECT_EQ(back.gid, back.Has(Attributes::kUidGid) ? a.gid : 0u);
    EXPECT_EQ(back.permissions, back.Has(Attributes::kPermissions) ? a.permissions : 0u);
    EXPECT_EQ(back.mtime, back.Has(Attributes::kTimes) ? a.mtime : 0u);
  }
}

TEST(SftpPacket, ExtendedAttributesAreSkippedAndTheirCountCannotRunPastThePacket) {
  std::string out;
  PacketWriter w(out);
  w.U32(Attributes::kPermissions | Attributes::kExtended);
  w.U32(0040755);
  // Two pairs, each a name and a value, so four strings follow the count.
  w.U32(2);
  for (const char* s : {"a", "1", "b", "22"}) w.String(s);
  w.U8(0x7f);  // what follows the attributes
  PacketReader in(out);
  const Attributes a = in.Attrs();
  EXPECT_TRUE(a.IsDirectory());
  // Getting this byte back shows that the skip ended exactly after the second pair.
  EXPECT_EQ(in.U8(), 0x7f);

  // A count of four billion pairs over a few bytes ends at the packet's end.
  std::string hostile;
  PacketWriter h(hostile);
  h.U32(Attributes::kExtended);
  h.U32(0xffffffff);
  // One string is only half a pair, so the data runs out within the first of the pairs promised.
  h.String("x");
  PacketReader bad(hostile);
  EXPECT_THROW(bad.Attrs(), PacketError);
}

TEST(SftpPacket, FileTypesComeFromThePermissions) {
  // The type is a number in the high bits of the mode, not a set of independent flags. The
  // device's 0060000 contains the directory's bit 0040000, and the regular file's 0100000 is also
  // part of the link's 0120000, so testing single bits would give wrong answers here.
  struct Case {
    uint32_t flags, permissions;
    bool directory, link;
  } cases[] = {
      {Attributes::kPermissions, 0040755, true, false},
      {Attributes::kPermissions, 0120777, false, true},
      {Attributes::kPermissions, 0100644, false, false},
      {Attributes::kPermissions, 0060600, false, false},  // a device
      {0, 0040755, false, false},                         // no permissions sent: nothing known
  };
  for (const Case& c : cases) {
    Attributes a;
    a.flags = c.flags;
    a.permissions = c.permissions;
    EXPECT_EQ(a.IsDirectory(), c.directory) << std::oct << c.permissions;
    EXPECT_EQ(a.IsLink(), c.link) << std::oct << c.permissions;
  }
}

TEST(SftpPacket, EveryReplyDecodesWholeAndFailsCutShort) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const Reply&)> check;
  } cases[] = {
      {"status",
       Body(fxp::kStatus, 7,
            [](PacketWriter& w) {
              w.U32(fx::kNoSuchFile);
              // The message's place fixes the limits used for STATUS cuts below. Type, id and code
              // take 1 + 4 + 4 = 9 bytes; the message's length word and 12 characters end at 9 + 4
              // + 12 = 25. A text of another length needs another upper limit there.
              w.String("No such file");
              w.String("en");
            }),
       [](const Reply& r) {
         EXPECT_EQ(r.code, fx::kNoSuchFile);
         EXPECT_EQ(r.message, "No such file");
       }},
      {"handle", Body(fxp::kHandle, 8, [](PacketWriter& w) { w.String(std::string("h\0\xff", 3)); }),
       [](const Reply& r) { EXPECT_EQ(r.handle, std::string("h\0\xff", 3)); }},
      {"data", Body(fxp::kData, 9, [](PacketWriter& w) { w.String("payload"); }),
       [](const Reply& r) { EXPECT_EQ(r.data, "payload"); }},
      {"attrs", Body(fxp::kAttrs, 10, [](PacketWriter& w) { w.Attrs(AllAttrs()); }),
       [](const Reply& r) { EXPECT_EQ(r.attrs.size, AllAttrs().size); }},
      {"name",
       Body(fxp::kName, 11,
            [](PacketWriter& w) {
              w.U32(2);
              for (const char* n : {"a", "link"}) {
                w.String(n);
                w.String(std::string("long ") + n);
                Attributes a;
                a.flags = Attributes::kPermissions;
                // The entry "a" becomes a regular file and "link" a symbolic link, so the second
                // entry's attributes can be told from the first's.
                a.permissions = n[0] == 'a' ? 0100600 : 0120777;
                w.Attrs(a);
              }
            }),
       [](const Reply& r) {
         ASSERT_EQ(r.count, 2u);
         NameReader names(r.names, r.count);
         NameEntry e;
         ASSERT_TRUE(names.Next(e));
         EXPECT_EQ(e.name, "a");
         EXPECT_EQ(e.longname, "long a");
         ASSERT_TRUE(names.Next(e));
         EXPECT_TRUE(e.attrs.IsLink());
         // After the counted entries the reader returns false; running out of bytes before that is
         // an exception instead. The cut loop below relies on this difference.
         EXPECT_FALSE(names.Next(e));
       }},
      {"extended reply", Body(fxp::kExtendedReply, 12, [](PacketWriter& w) { w.U64(5); }),
       [](const Reply& r) { EXPECT_EQ(r.extended.size(), 8u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = DecodeReply(c.body);
    // Plain char may be signed, and a type above 127 would then compare as a negative number
    // without the cast.
    EXPECT_EQ(r.type, static_cast<uint8_t>(c.body[0]));
    // Byte 4 is the lowest byte of the id. Comparing it alone is enough while the ids in the table
    // stay below 128.
    EXPECT_EQ(r.id, static_cast<uint32_t>(c.body[4]));
    c.check(r);
    // Cut anywhere before the fixed fields end: the packet is malformed. A
    // NAME's entries are read later, by NameReader, which must fail then.
    for (size_t cut = 0; cut < c.body.size(); ++cut) {
      // The cut stops one byte short of the whole body, and a cut of 0 gives an empty one.
      const std::string shorter = c.body.substr(0, cut);
      try {
        const Reply partial = DecodeReply(shorter);
        if (partial.type == fxp::kName) {
          NameReader names(partial.names, partial.count);
          NameEntry e;
          // Each cut leaves at least the last entry incomplete, so this loop has to end by an
          // exception; reaching the line after it is the failure.
          while (names.Next(e)) {
          }
          ADD_FAILURE() << "a NAME cut at " << cut << " read whole";
        } else if (partial.type == fxp::kStatus) {
          // Version 3 servers may leave out the message and its language,
          // and the language is not read: cuts before the message or after
          // it read, cuts inside it do not.
          if (cut > 9 && cut < 25)
            ADD_FAILURE() << "a STATUS cut inside its message at " << cut << " was read";
        } else if (partial.type != fxp::kExtendedReply) {
          // Handle, data and attributes have no optional tail, so any cut must throw. An extended
          // reply is exempt because its payload is handed over undecoded, and a shorter one is
          // still well formed.
          ADD_FAILURE() << "cut at " << cut << " was read";
        }
      } catch (const PacketError&) {
      }
    }
  }
  // A request type is refused even though its header is complete: the client decodes replies only.
  EXPECT_THROW(DecodeReply(Body(fxp::kOpen, 1, [](PacketWriter&) {})), PacketError);
  EXPECT_THROW(DecodeReply(""), PacketError);
}

TEST(SftpPacket, TheFramingBoundsTheLength) {
  struct Case {
    std::string bytes;
    // Empty means that fewer than four bytes have arrived and more are needed, which is not an
    // error. With four bytes the length is returned even though the body has not arrived yet.
    std::optional<uint32_t> length;
    bool error;
  } cases[] = {
      {"", std::nullopt, false},
      {std::string("\0\0\0", 3), std::nullopt, false},
      {std::string("\0\0\0\0", 4), std::nullopt, true},
      {std::string("\0\0\0\x05", 4), 5u, false},
      {std::string("\0\x10\0\0", 4), 0x100000u, false},
      {std::string("\0\x10\0\x01", 4), std::nullopt, true},
      {std::string("\xff\xff\xff\xff", 4), std::nullopt, true},
  };
  for (const Case& c : cases) {
    if (c.error) {
      // The bound is inclusive: 0x100000 passes and 0x100001 throws. Zero throws too, since a
      // packet needs at least its type byte.
      EXPECT_THROW(PacketLength(c.bytes, 0x100000), PacketError) << c.bytes.size();
    } else {
      EXPECT_EQ(PacketLength(c.bytes, 0x100000), c.length) << c.bytes.size();
    }
  }
}

TEST(SftpPacket, VersionAndLimits) {
  std::string out;
  PacketWriter w(out);
  // A version packet carries no request id, so the version number follows the type directly.
  w.Begin(fxp::kVersion);
  w.U32(3);
  w.String("limits@openssh.com");
  w.String("1");
  w.String("posix-rename@openssh.com");
  w.String("1");
  w.End();
  const Version v = DecodeVersion(out.substr(kLengthBytes));
  EXPECT_EQ(v.version, 3u);
  EXPECT_TRUE(v.Has("limits@openssh.com"));
  // Extension names match as a whole; the part before the @ is not enough.
  EXPECT_FALSE(v.Has("limits"));
  // Without the last byte the final string still announces one character but has none, so the
  // decoder must throw rather than drop that extension.
  EXPECT_THROW(DecodeVersion(out.substr(kLengthBytes, out.size() - kLengthBytes - 1)), PacketError);
  EXPECT_THROW(DecodeVersion(Body(fxp::kStatus, 1, [](PacketWriter& p) { p.U32(0); })), PacketError);

  std::string limits;
  PacketWriter l(limits);
  // The four numbers are written without type or id, as DecodeLimits takes just the payload of the
  // reply, 4 * 8 = 32 bytes.
  for (uint64_t n : {262144, 261120, 261120, 0}) l.U64(n);
  const ServerLimits got = DecodeLimits(limits);
  EXPECT_EQ(got.maxPacket, 262144u);
  EXPECT_EQ(got.maxWrite, 261120u);
  EXPECT_EQ(got.maxOpenHandles, 0u);
  // One byte less than 32 leaves the fourth number incomplete.
  EXPECT_THROW(DecodeLimits(limits.substr(0, 31)), PacketError);
}

TEST(SftpPacket, RequestsAreWrittenAsTheDraftLaysThemOut) {
  std::string out;
  PacketWriter w(out);
  w.Begin(fxp::kRead, 0x01020304);
  w.String("h1");
  w.U64(0x1122334455667788ULL);
  w.U32(65536);
  w.End();
  // The length counts what follows it: 1 for the type, 4 for the id, 4 + 2 for the handle, 8 for
  // the offset and 4 for the byte count make 23, or 0x17. The explicit sizes 15 and 12 keep the
  // zero bytes, which would otherwise end the literals. The escape \x02 ends before the h because
  // h is no hex digit; a handle starting with a digit or a to f would be swallowed by it.
  const std::string expected = std::string("\0\0\0\x17\x05\x01\x02\x03\x04\0\0\0\x02h1", 15) +
                               std::string("\x11\x22\x33\x44\x55\x66\x77\x88\0\x01\0\0", 12);
  EXPECT_EQ(out, expected);
}

TEST(SftpPacket, StatusNames) {
  EXPECT_EQ(StatusName(fx::kNoSuchFile), "no such file");
  EXPECT_EQ(StatusName(fx::kPermissionDenied), "permission denied");
  EXPECT_EQ(StatusName(21), "link loop");
  // A code without a name falls back to its number, so the text still tells which status came.
  EXPECT_EQ(StatusName(99), "status 99");
}

}  // namespace
}  // namespace wendmark::sftp
