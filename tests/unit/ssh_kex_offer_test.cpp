// Reading an SSH server's first key-exchange message, and the explanation
// given when it has no cipher or MAC in common with ours.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sftp/kex_offer.h"

namespace wendmark::sftp {
namespace {

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void PutList(std::string& out, const std::string& list) {
  PutU32(out, static_cast<uint32_t>(list.size()));
  out += list;
}

// What a server sends before encryption: lines, its identification, then a
// KEXINIT packet with these cipher and MAC lists (the same both ways).
std::string ServerBytes(const std::string& ciphers, const std::string& macs, const std::string& before = "") {
  std::string payload;
  payload.push_back(20);
  payload += std::string(16, 'c');
  PutList(payload, "curve25519-sha256");
  PutList(payload, "ssh-ed25519");
  PutList(payload, ciphers);
  PutList(payload, ciphers);
  PutList(payload, macs);
  PutList(payload, macs);
  for (int i = 0; i < 4; ++i) PutList(payload, i < 2 ? "none" : "");
  payload.push_back(0);
  PutU32(payload, 0);
  const size_t padding = 8 - (payload.size() + 5) % 8 + 4;
  std::string packet;
  PutU32(packet, static_cast<uint32_t>(payload.size() + padding + 1));
  packet.push_back(static_cast<char>(padding));
  packet += payload;
  packet += std::string(padding, '\0');
  return before + "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n" + packet;
}

TEST(SshKexOffer, ReadsTheServersListsAfterItsIdentification) {
  const auto offer = ParseServerKexOffer(
      ServerBytes("chacha20-poly1305@openssh.com,aes128-ctr", "hmac-sha2-256-etm@openssh.com", "hello\r\n"));
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->ciphersToServer,
            (std::vector<std::string>{"chacha20-poly1305@openssh.com", "aes128-ctr"}));
  EXPECT_EQ(offer->ciphersToClient, offer->ciphersToServer);
  EXPECT_EQ(offer->macsToClient, std::vector<std::string>{"hmac-sha2-256-etm@openssh.com"});
}

TEST(SshKexOffer, IncompleteOrForeignBytesGiveNothing) {
  const std::string whole = ServerBytes("aes128-ctr", "hmac-sha2-256");
  // Every cut short of the whole packet, and bytes that are no KEXINIT.
  for (size_t cut = 0; cut < whole.size(); cut += 7) {
    EXPECT_FALSE(ParseServerKexOffer(whole.substr(0, cut)).has_value()) << "cut at " << cut;
  }
  std::string notKexInit = whole;
  notKexInit[whole.find("\r\n") + 2 + 5] = 21;
  EXPECT_FALSE(ParseServerKexOffer(notKexInit).has_value());
  std::string hugeLength = whole;
  hugeLength[whole.find("\r\n") + 2] = '\x7f';
  EXPECT_FALSE(ParseServerKexOffer(hugeLength).has_value());
  EXPECT_FALSE(ParseServerKexOffer("no identification at all").has_value());
}

TEST(SshKexOffer, ExplainsWhatIsMissing) {
  struct Case {
    std::string ciphers, macs;
    std::string expected;  // empty: a common pair exists
  } cases[] = {
      {"chacha20-poly1305@openssh.com", "hmac-sha2-256",
       "the server offers only the cipher chacha20-poly1305@openssh.com; this client uses only aes128-ctr, "
       "aes256-ctr, aes192-ctr (chacha20-poly1305@openssh.com is open to the Terrapin attack on SSH "
       "(CVE-2023-48795), which this client's SSH library cannot guard against)"},
      {"aes128-cbc,3des-cbc", "hmac-sha2-256",
       "the server offers only the ciphers aes128-cbc, 3des-cbc; this client uses only aes128-ctr, "
       "aes256-ctr, "
       "aes192-ctr"},
      {"aes256-ctr", "hmac-sha1,hmac-sha2-512-etm@openssh.com",
       "the server offers only the MACs hmac-sha1, hmac-sha2-512-etm@openssh.com; this client uses only "
       "hmac-sha2-256, hmac-sha2-512"},
      {"chacha20-poly1305@openssh.com,aes192-ctr", "umac-64@openssh.com,hmac-sha2-512", ""},
  };
  for (const Case& c : cases) {
    const auto offer = ParseServerKexOffer(ServerBytes(c.ciphers, c.macs));
    ASSERT_TRUE(offer.has_value()) << c.ciphers;
    EXPECT_EQ(ExplainNoCommonMethod(*offer), c.expected) << c.ciphers << " / " << c.macs;
  }
}

TEST(SshKexOffer, NameListsMatchWholeNamesOnly) {
  EXPECT_TRUE(InNameList("aes128-ctr,aes256-ctr", "aes256-ctr"));
  EXPECT_FALSE(InNameList("aes128-ctr,aes256-ctr", "aes256"));
  EXPECT_FALSE(InNameList("aes128-ctr", "aes128-ctr,"));
  EXPECT_FALSE(InNameList("", ""));
}

}  // namespace
}  // namespace wendmark::sftp
