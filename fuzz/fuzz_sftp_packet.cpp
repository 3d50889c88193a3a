// The SFTP reply decoder on whatever bytes a server sends: packets framed by
// their length, the first read as VERSION, the rest as replies, NAME entries
// and the server's limits read to their end. Only PacketError may leave it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/sftp/sftp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wendmark::sftp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool first = true;
  try {
    for (;;) {
      const auto length = PacketLength(in, 1u << 20);
      if (!length || in.size() < kLengthBytes + *length) break;
      const std::string_view packet = in.substr(kLengthBytes, *length);
      in.remove_prefix(kLengthBytes + *length);
      try {
        if (first) {
          first = false;
          (void)DecodeVersion(packet);
          continue;
        }
        const Reply r = DecodeReply(packet);
        if (r.type == fxp::kName) {
          NameReader names(r.names, r.count);
          NameEntry e;
          size_t total = 0;
          while (names.Next(e)) total += e.name.size() + e.longname.size();
          if (total > packet.size()) __builtin_trap();  // views stay inside the packet
        }
        if (r.type == fxp::kExtendedReply) (void)DecodeLimits(r.extended);
        if (r.type == fxp::kData && r.data.size() > packet.size()) __builtin_trap();
      } catch (const PacketError&) {
      }
    }
  } catch (const PacketError&) {
  }
  return 0;
}
