// The SFTP wire format, version 3 (draft-ietf-secsh-filexfer-02), and the
// OpenSSH extensions we use (limits@openssh.com, in PROTOCOL of OpenSSH):
// requests are written into an output buffer, replies are read from the
// bytes the server sent. Nothing here does I/O; every read is bounded by the
// packet it reads from, and a malformed packet throws PacketError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendmark::sftp {

// Packet types.
namespace fxp {
inline constexpr uint8_t kInit = 1;
inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kOpen = 3;
inline constexpr uint8_t kClose = 4;
inline constexpr uint8_t kRead = 5;
inline constexpr uint8_t kWrite = 6;
inline constexpr uint8_t kLstat = 7;
inline constexpr uint8_t kFstat = 8;
inline constexpr uint8_t kSetstat = 9;
inline constexpr uint8_t kFsetstat = 10;
inline constexpr uint8_t kOpendir = 11;
inline constexpr uint8_t kReaddir = 12;
inline constexpr uint8_t kRemove = 13;
inline constexpr uint8_t kMkdir = 14;
inline constexpr uint8_t kRmdir = 15;
inline constexpr uint8_t kRealpath = 16;
inline constexpr uint8_t kStat = 17;
inline constexpr uint8_t kRename = 18;
inline constexpr uint8_t kReadlink = 19;
inline constexpr uint8_t kSymlink = 20;
inline constexpr uint8_t kStatus = 101;
inline constexpr uint8_t kHandle = 102;
inline constexpr uint8_t kData = 103;
inline constexpr uint8_t kName = 104;
inline constexpr uint8_t kAttrs = 105;
inline constexpr uint8_t kExtended = 200;
inline constexpr uint8_t kExtendedReply = 201;
}  // namespace fxp

// Status codes (version 3 knows 0 to 8; later drafts add more, which some
// servers send anyway).
namespace fx {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kEof = 1;
inline constexpr uint32_t kNoSuchFile = 2;
inline constexpr uint32_t kPermissionDenied = 3;
inline constexpr uint32_t kFailure = 4;
inline constexpr uint32_t kBadMessage = 5;
inline constexpr uint32_t kNoConnection = 6;
inline constexpr uint32_t kConnectionLost = 7;
inline constexpr uint32_t kOpUnsupported = 8;
inline constexpr uint32_t kNoSuchPath = 10;
}  // namespace fx

// Open flags.
namespace fxf {
inline constexpr uint32_t kRead = 0x01;
inline constexpr uint32_t kWrite = 0x02;
inline constexpr uint32_t kAppend = 0x04;
inline constexpr uint32_t kCreate = 0x08;
inline constexpr uint32_t kTruncate = 0x10;
inline constexpr uint32_t kExclusive = 0x20;
}  // namespace fxf

// POSIX file type bits as servers put them in the permissions.
inline constexpr uint32_t kTypeMask = 0170000;
inline constexpr uint32_t kTypeDirectory = 0040000;
inline constexpr uint32_t kTypeLink = 0120000;
inline constexpr uint32_t kTypeRegular = 0100000;

struct Attributes {
  static constexpr uint32_t kSize = 0x00000001;
  static constexpr uint32_t kUidGid = 0x00000002;
  static constexpr uint32_t kPermissions = 0x00000004;
  static constexpr uint32_t kTimes = 0x00000008;  // access and modification, both or neither
  static constexpr uint32_t kExtended = 0x80000000;

  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;

  bool Has(uint32_t flag) const { return (flags & flag) != 0; }
  bool IsDirectory() const { return Has(kPermissions) && (permissions & kTypeMask) == kTypeDirectory; }
  bool IsLink() const { return Has(kPermissions) && (permissions & kTypeMask) == kTypeLink; }
};

// Bytes from the server that are not a well-formed SFTP packet.
class PacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the fields of one packet, each checked against what is left.
class PacketReader {
 public:
  explicit PacketReader(std::string_view data) : data_(data) {}
  uint8_t U8();
  uint32_t U32();
  uint64_t U64();
  // A length-prefixed string, a view into the packet.
  std::string_view String();
  Attributes Attrs();
  size_t Left() const { return data_.size(); }

 private:
  std::string_view Take(size_t n);
  std::string_view data_;
};

// Writes requests: Begin(type) reserves the length, End() fills it in.
class PacketWriter {
 public:
  explicit PacketWriter(std::string& out) : out_(out) {}
  // Starts a packet; with an id for every request but INIT.
  void Begin(uint8_t type);
  void Begin(uint8_t type, uint32_t id) {
    Begin(type);
    U32(id);
  }
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v);
  void U64(uint64_t v);
  void String(std::string_view s);
  void Attrs(const Attributes& a);
  void End();

 private:
  std::string& out_;
  size_t start_ = 0;
};

// The bytes of a packet's length field.
inline constexpr size_t kLengthBytes = 4;

// The length of the whole packet at the start of `buffer` (type and body,
// without the length field), or nothing while fewer than its four length
// bytes are there. Throws PacketError for an empty packet or one longer
// than `maxPacket`.
std::optional<uint32_t> PacketLength(std::string_view buffer, uint32_t maxPacket);

// One reply, its fields views into the packet it came from.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  // kStatus
  uint32_t code = 0;
  std::string_view message;
  // kHandle
  std::string_view handle;
  // kData
  std::string_view data;
  // kAttrs
  Attributes attrs;
  // kName: the number of entries and their bytes (NameReader reads them)
  uint32_t count = 0;
  std::string_view names;
  // kExtendedReply: the reply's own data
  std::string_view extended;
};

// Decodes a reply packet (type byte first). VERSION has no id and is read
// by DecodeVersion; a type a client never receives throws PacketError.
Reply DecodeReply(std::string_view packet);

// The entries of a NAME reply, one at a time.
struct NameEntry {
  std::string_view name;
  std::string_view longname;
  Attributes attrs;
};
class NameReader {
 public:
  NameReader(std::string_view names, uint32_t count) : reader_(names), left_(count) {}
  // False after the last entry. Throws PacketError when an entry is cut short.
  bool Next(NameEntry& entry);
  uint32_t Left() const { return left_; }

 private:
  PacketReader reader_;
  uint32_t left_;
};

struct Version {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
  bool Has(std::string_view name) const;
};
// The VERSION packet (type byte first).
Version DecodeVersion(std::string_view packet);

// The server's own bounds from the reply to limits@openssh.com; 0 means the
// server set none.
struct ServerLimits {
  uint64_t maxPacket = 0;
  uint64_t maxRead = 0;
  uint64_t maxWrite = 0;
  uint64_t maxOpenHandles = 0;
};
ServerLimits DecodeLimits(std::string_view extended);

// "no such file", "permission denied", ... for a status code.
std::string StatusName(uint32_t code);

}  // namespace wendmark::sftp
