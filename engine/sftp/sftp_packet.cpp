/*
 * Turns SFTP fields into big-endian bytes and back. Reading goes through PacketReader::Take, which
 * checks and consumes, so fields must be read in wire order. PacketLength measures what has
 * arrived; the bytes after the length field then go to DecodeReply or DecodeVersion, and a NAME
 * reply's entries wait for NameReader. A Reply or NameEntry is valid only while the packet's bytes
 * stay in place, whereas DecodeVersion copies its strings.
 */
#include "engine/sftp/sftp_packet.h"

namespace wendmark::sftp {

namespace {

// Needs four readable bytes at `p`. Going through unsigned char keeps bytes from 0x80 up from
// turning negative where char is signed; 00 00 01 02 gives 258.
uint32_t LoadU32(const char* p) {
  return (uint32_t{static_cast<unsigned char>(p[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(p[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(p[2])} << 8) | uint32_t{static_cast<unsigned char>(p[3])};
}

void StoreU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace

std::string_view PacketReader::Take(size_t n) {
  // Checked first because substr would quietly shorten the field and remove_prefix past the end is
  // undefined.
  if (n > data_.size()) throw PacketError("an SFTP packet ends in the middle of a field");
  std::string_view out = data_.substr(0, n);
  data_.remove_prefix(n);
  return out;
}

uint8_t PacketReader::U8() { return static_cast<uint8_t>(Take(1)[0]); }

uint32_t PacketReader::U32() { return LoadU32(Take(4).data()); }

uint64_t PacketReader::U64() {
  // A statement of its own, since the operands of | may be evaluated in either order and the high
  // half comes first.
  const uint64_t high = U32();
  return (high << 32) | U32();
}

std::string_view PacketReader::String() { return Take(U32()); }

// Fields whose flag is clear take no bytes and stay 0, so callers must ask Has() before trusting a
// zero.
Attributes PacketReader::Attrs() {
  Attributes a;
  a.flags = U32();
  if (a.Has(Attributes::kSize)) a.size = U64();
  if (a.Has(Attributes::kUidGid)) {
    a.uid = U32();
    a.gid = U32();
  }
  if (a.Has(Attributes::kPermissions)) a.permissions = U32();
  if (a.Has(Attributes::kTimes)) {
    a.atime = U32();
    a.mtime = U32();
  }
  if (a.Has(Attributes::kExtended)) {
    // Each pair takes at least eight bytes, so the count cannot make this
    // loop run past the packet.
    for (uint32_t n = U32(); n > 0; --n) {
      (void)String();
      (void)String();
    }
  }
  return a;
}

void PacketWriter::Begin(uint8_t type) {
  // An offset rather than a pointer, because appending may move the buffer, which may already hold
  // earlier packets.
  start_ = out_.size();
  out_.append(kLengthBytes, '\0');
  U8(type);
}

void PacketWriter::U32(uint32_t v) {
  char b[4];
  StoreU32(b, v);
  out_.append(b, 4);
}

void PacketWriter::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}

void PacketWriter::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  out_.append(s);
}

void PacketWriter::Attrs(const Attributes& a) {
  // Extended pairs are never sent.
  const uint32_t flags = a.flags & ~Attributes::kExtended;
  // The masked flags must match the fields that follow, or the server would misread the rest of
  // the packet.
  U32(flags);
  if (flags & Attributes::kSize) U64(a.size);
  if (flags & Attributes::kUidGid) {
    U32(a.uid);
    U32(a.gid);
  }
  if (flags & Attributes::kPermissions) U32(a.permissions);
  if (flags & Attributes::kTimes) {
    U32(a.atime);
    U32(a.mtime);
  }
}

void PacketWriter::End() {
  // The length leaves out its own four bytes: a type and an id make 9 bytes in the buffer and a
  // length of 5.
  StoreU32(out_.data() + start_, static_cast<uint32_t>(out_.size() - start_ - kLengthBytes));
}

std::optional<uint32_t> PacketLength(std::string_view buffer, uint32_t maxPacket) {
  if (buffer.size() < kLengthBytes) return std::nullopt;
  const uint32_t length = LoadU32(buffer.data());
  if (length == 0) throw PacketError("the server sent an empty SFTP packet");
  // Refused from the length alone, before the body has to be buffered; exactly `maxPacket` still
  // passes.
  if (length > maxPacket) {
    throw PacketError("the server sent an SFTP packet of " + std::to_string(length) +
                      " bytes, more than the " + std::to_string(maxPacket) + " this client accepts");
  }
  return length;
}

Reply DecodeReply(std::string_view packet) {
  PacketReader in(packet);
  Reply r;
  r.type = in.U8();
  r.id = in.U32();
  switch (r.type) {
    case fxp::kStatus:
      r.code = in.U32();
      // Version 3 servers may leave out the message and its language.
      if (in.Left() > 0) r.message = in.String();
      break;
    case fxp::kHandle:
      r.handle = in.String();
      break;
    case fxp::kData:
      r.data = in.String();
      break;
    case fxp::kAttrs:
      r.attrs = in.Attrs();
      break;
    case fxp::kName: {
      r.count = in.U32();
      // What is left starts at byte 9, after type, id and count. The count is not checked here;
      // NameReader throws if the entries run out first.
      r.names = packet.substr(packet.size() - in.Left());
      break;
    }
    case fxp::kExtendedReply:
      r.extended = packet.substr(packet.size() - in.Left());
      break;
    default:
      throw PacketError("the server sent an SFTP packet of unknown type " + std::to_string(r.type));
  }
  return r;
}

bool NameReader::Next(NameEntry& entry) {
  if (left_ == 0) return false;
  entry.name = reader_.String();
  entry.longname = reader_.String();
  entry.attrs = reader_.Attrs();
  --left_;
  return true;
}

bool Version::Has(std::string_view name) const {
  for (const auto& [key, value] : extensions) {
    if (key == name) return true;
  }
  return false;
}

Version DecodeVersion(std::string_view packet) {
  PacketReader in(packet);
  if (in.U8() != fxp::kVersion) throw PacketError("the server's first SFTP packet is not its version");
  Version v;
  v.version = in.U32();
  // Extension pairs carry no count, so they run to the packet's end; a name without its data
  // throws.
  while (in.Left() > 0) {
    const std::string_view name = in.String();
    const std::string_view data = in.String();
    v.extensions.emplace_back(name, data);
  }
  return v;
}

ServerLimits DecodeLimits(std::string_view extended) {
  PacketReader in(extended);
  ServerLimits l;
  l.maxPacket = in.U64();
  l.maxRead = in.U64();
  l.maxWrite = in.U64();
  l.maxOpenHandles = in.U64();
  return l;
}

std::string StatusName(uint32_t code) {
  // Indexed by status code, so the order matters: 10 gives "no such path", and 22, the first past
  // the end, gives "status 22".
  static constexpr const char* kNames[] = {
      "OK",
      "end of file",
      "no such file",
      "permission denied",
      "failure",
      "bad message",
      "no connection",
      "connection lost",
      "operation unsupported",
      "invalid handle",
      "no such path",
      "file already exists",
      "write protected",
      "no media",
      "no space on device",
      "quota exceeded",
      "unknown principal",
      "lock conflict",
      "folder not empty",
      "not a folder",
      "invalid file name",
      "link loop",
  };
  if (code < std::size(kNames)) return kNames[code];
  return "status " + std::to_string(code);
}

}  // namespace wendmark::sftp
