#include "engine/sftp/kex_offer.h"

#include <cstdint>

namespace wendmark::sftp {

namespace {

constexpr unsigned char kMsgKexInit = 20;
// Larger than any real KEXINIT; a longer "packet" is not one.
constexpr uint32_t kMaxPacket = 256 * 1024;

bool ReadU32(std::string_view& in, uint32_t& out) {
  if (in.size() < 4) return false;
  out = (uint32_t{static_cast<unsigned char>(in[0])} << 24) |
        (uint32_t{static_cast<unsigned char>(in[1])} << 16) |
        (uint32_t{static_cast<unsigned char>(in[2])} << 8) | uint32_t{static_cast<unsigned char>(in[3])};
  in.remove_prefix(4);
  return true;
}

bool ReadNameList(std::string_view& in, std::vector<std::string>& out) {
  uint32_t length = 0;
  if (!ReadU32(in, length) || length > in.size()) return false;
  std::string_view list = in.substr(0, length);
  in.remove_prefix(length);
  out.clear();
  while (!list.empty()) {
    const size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string Spaced(std::string_view list) {
  std::string out;
  for (char ch : list) {
    out += ch;
    if (ch == ',') out += ' ';
  }
  return out;
}

bool AnyOffered(const std::vector<std::string>& server, std::string_view ours) {
  for (const std::string& name : server) {
    if (InNameList(ours, name)) return true;
  }
  return false;
}

bool IsChaCha(std::string_view name) { return name == "chacha20-poly1305@openssh.com"; }

constexpr std::string_view kTerrapin =
    " open to the Terrapin attack on SSH (CVE-2023-48795), which this client's SSH library cannot guard "
    "against";

}  // namespace

bool InNameList(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<KexOffer> ParseServerKexOffer(std::string_view in) {
  // Lines up to and including the identification line.
  for (;;) {
    const size_t end = in.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const bool identification = in.substr(0, 4) == "SSH-";
    in.remove_prefix(end + 1);
    if (identification) break;
  }
  uint32_t packetLength = 0;
  if (!ReadU32(in, packetLength) || packetLength < 2 || packetLength > kMaxPacket ||
      packetLength > in.size()) {
    return std::nullopt;
  }
  const auto padding = static_cast<unsigned char>(in[0]);
  if (uint32_t{padding} + 1 >= packetLength) return std::nullopt;
  std::string_view payload = in.substr(1, packetLength - padding - 1);
  if (payload.size() < 17 || static_cast<unsigned char>(payload[0]) != kMsgKexInit) return std::nullopt;
  payload.remove_prefix(17);  // message number and cookie

  KexOffer offer;
  std::vector<std::string> skipped;
  if (!ReadNameList(payload, skipped) || !ReadNameList(payload, skipped) ||
      !ReadNameList(payload, offer.ciphersToServer) || !ReadNameList(payload, offer.ciphersToClient) ||
      !ReadNameList(payload, offer.macsToServer) || !ReadNameList(payload, offer.macsToClient)) {
    return std::nullopt;
  }
  return offer;
}

std::string ExplainNoCommonMethod(const KexOffer& offer) {
  for (const auto* ciphers : {&offer.ciphersToServer, &offer.ciphersToClient}) {
    if (AnyOffered(*ciphers, kOfferedCiphers)) continue;
    std::string text = "the server offers only the cipher" + std::string(ciphers->size() == 1 ? " " : "s ") +
                       Join(*ciphers) + "; this client uses only " + Spaced(kOfferedCiphers);
    bool chacha = false;
    for (const std::string& name : *ciphers) chacha = chacha || IsChaCha(name);
    if (chacha) text += " (chacha20-poly1305@openssh.com is" + std::string(kTerrapin) + ")";
    return text;
  }
  for (const auto* macs : {&offer.macsToServer, &offer.macsToClient}) {
    if (AnyOffered(*macs, kOfferedMacs)) continue;
    return "the server offers only the MAC" + std::string(macs->size() == 1 ? " " : "s ") + Join(*macs) +
           "; this client uses only " + Spaced(kOfferedMacs);
  }
  return {};
}

}  // namespace wendmark::sftp
