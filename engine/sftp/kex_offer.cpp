#include "engine/sftp/kex_offer.h"

#include <cstdint>

namespace wendmark::sftp {

namespace {

constexpr unsigned char kMsgKexInit = 20;
// Larger than any real KEXINIT; a longer "packet" is not one.
constexpr uint32_t kMaxPacket = 256 * 1024;
constexpr std::string_view kChaCha = "chacha20-poly1305@openssh.com";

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

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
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

bool IsEtm(std::string_view mac) {
  constexpr std::string_view kSuffix = "-etm@openssh.com";
  return mac.size() >= kSuffix.size() && mac.substr(mac.size() - kSuffix.size()) == kSuffix;
}

bool IsCbc(std::string_view cipher) {
  constexpr std::string_view kSuffix = "-cbc";
  return cipher.size() >= kSuffix.size() && cipher.substr(cipher.size() - kSuffix.size()) == kSuffix;
}

constexpr std::string_view kTerrapin = "the Terrapin attack on SSH (CVE-2023-48795)";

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

std::optional<KexInit> ParseKexInit(std::string_view payload) {
  if (payload.size() < 17 || static_cast<unsigned char>(payload[0]) != kMsgKexInit) return std::nullopt;
  payload.remove_prefix(17);  // message number and cookie
  KexInit k;
  if (!ReadNameList(payload, k.kex) || !ReadNameList(payload, k.hostKeys) ||
      !ReadNameList(payload, k.ciphersToServer) || !ReadNameList(payload, k.ciphersToClient) ||
      !ReadNameList(payload, k.macsToServer) || !ReadNameList(payload, k.macsToClient)) {
    return std::nullopt;
  }
  return k;
}

std::optional<KexInit> ParseKexInitAfterIdentification(std::string_view in) {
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
  return ParseKexInit(in.substr(1, packetLength - padding - 1));
}

bool StrictKex(const KexInit& client, const KexInit& server) {
  return Contains(client.kex, kStrictKexClient) && Contains(server.kex, kStrictKexServer);
}

std::string CiphersFor(const KexInit* server) {
  if (server && Contains(server->kex, kStrictKexServer)) return std::string(kOfferedCiphers);
  std::string out;
  std::string_view list = kOfferedCiphers;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (name != kChaCha) {
      if (!out.empty()) out += ',';
      out += name;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool NeedsStrictKex(std::string_view cipher, std::string_view mac) {
  return cipher == kChaCha || IsEtm(mac) || IsCbc(cipher);
}

std::string TerrapinRefusal(std::string_view cipherIn, std::string_view macIn, std::string_view cipherOut,
                            std::string_view macOut, bool strictKex) {
  if (strictKex) return {};
  for (const auto& [cipher, mac] : {std::pair{cipherIn, macIn}, std::pair{cipherOut, macOut}}) {
    if (!NeedsStrictKex(cipher, mac)) continue;
    const std::string_view named = cipher == kChaCha || IsCbc(cipher) ? cipher : mac;
    return "the server agreed on " + std::string(named) +
           " without strict key exchange, which leaves the session open to " + std::string(kTerrapin);
  }
  return {};
}

std::string ExplainNoCommonMethod(const KexInit& server, std::string_view ciphersOffered,
                                  std::string_view macsOffered) {
  const bool strict = Contains(server.kex, kStrictKexServer);
  for (const auto* ciphers : {&server.ciphersToServer, &server.ciphersToClient}) {
    if (AnyOffered(*ciphers, ciphersOffered)) continue;
    std::string text = "the server offers only the cipher" + std::string(ciphers->size() == 1 ? " " : "s ") +
                       Join(*ciphers) + "; this client uses only " + Spaced(ciphersOffered);
    if (Contains(*ciphers, kChaCha) && !strict) {
      text += " (" + std::string(kChaCha) +
              " only with strict key exchange, which the server does not offer: " +
              "without it the cipher is open to " + std::string(kTerrapin) + ")";
    }
    return text;
  }
  for (const auto* macs : {&server.macsToServer, &server.macsToClient}) {
    if (AnyOffered(*macs, macsOffered)) continue;
    return "the server offers only the MAC" + std::string(macs->size() == 1 ? " " : "s ") + Join(*macs) +
           "; this client uses only " + Spaced(macsOffered);
  }
  return {};
}

}  // namespace wendmark::sftp
