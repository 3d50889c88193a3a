// The key exchange's first messages as read off the wire, strict key
// exchange, the ciphers offered to a server, the rule that refuses methods
// open to prefix truncation without it, and the explanation given when no
// cipher or MAC is common.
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

// What a side sends before encryption: lines, its identification, then a
// KEXINIT packet with these lists (ciphers and MACs the same both ways).
std::string KexInitBytes(const std::string& ciphers, const std::string& macs, const std::string& before = "",
                         const std::string& kex = "curve25519-sha256") {
  std::string payload;
  payload.push_back(20);
  payload += std::string(16, 'c');
  PutList(payload, kex);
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

KexInit Parsed(const std::string& bytes) {
  auto k = ParseKexInitAfterIdentification(bytes);
  EXPECT_TRUE(k.has_value());
  return k.value_or(KexInit{});
}

TEST(SshKexOffer, ReadsTheListsAfterTheIdentification) {
  const KexInit k =
      Parsed(KexInitBytes("chacha20-poly1305@openssh.com,aes128-ctr", "hmac-sha2-256-etm@openssh.com",
                          "hello\r\n", "curve25519-sha256,kex-strict-s-v00@openssh.com"));
  EXPECT_EQ(k.kex, (std::vector<std::string>{"curve25519-sha256", "kex-strict-s-v00@openssh.com"}));
  EXPECT_EQ(k.hostKeys, std::vector<std::string>{"ssh-ed25519"});
  EXPECT_EQ(k.ciphersToServer, (std::vector<std::string>{"chacha20-poly1305@openssh.com", "aes128-ctr"}));
  EXPECT_EQ(k.ciphersToClient, k.ciphersToServer);
  EXPECT_EQ(k.macsToClient, std::vector<std::string>{"hmac-sha2-256-etm@openssh.com"});
}

TEST(SshKexOffer, IncompleteOrForeignBytesGiveNothing) {
  const std::string whole = KexInitBytes("aes128-ctr", "hmac-sha2-256");
  // Every cut short of the whole packet, and bytes that are no KEXINIT.
  for (size_t cut = 0; cut < whole.size(); cut += 7) {
    EXPECT_FALSE(ParseKexInitAfterIdentification(whole.substr(0, cut)).has_value()) << "cut at " << cut;
  }
  std::string notKexInit = whole;
  notKexInit[whole.find("\r\n") + 2 + 5] = 21;
  EXPECT_FALSE(ParseKexInitAfterIdentification(notKexInit).has_value());
  std::string hugeLength = whole;
  hugeLength[whole.find("\r\n") + 2] = '\x7f';
  EXPECT_FALSE(ParseKexInitAfterIdentification(hugeLength).has_value());
  EXPECT_FALSE(ParseKexInitAfterIdentification("no identification at all").has_value());
  EXPECT_FALSE(ParseKexInit("").has_value());
}

TEST(SshKexOffer, StrictKeyExchangeNeedsBothMarkers) {
  const std::string client = "curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com";
  const std::string server = "curve25519-sha256,kex-strict-s-v00@openssh.com";
  struct Case {
    std::string client, server;
    bool strict;
  } cases[] = {
      {client, server, true},
      {"curve25519-sha256", server, false},
      {client, "curve25519-sha256", false},
      // Each side's own marker counts, not the other's.
      {"kex-strict-s-v00@openssh.com", "kex-strict-c-v00@openssh.com", false},
      // A longer name that merely starts like the marker is not it.
      {client, "kex-strict-s-v00@openssh.com.evil", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrictKex(Parsed(KexInitBytes("aes128-ctr", "hmac-sha2-256", "", c.client)),
                        Parsed(KexInitBytes("aes128-ctr", "hmac-sha2-256", "", c.server))),
              c.strict)
        << c.client << " / " << c.server;
  }
}

TEST(SshKexOffer, ChaChaIsOfferedOnlyToAServerThatAnnouncesStrictKeyExchange) {
  const KexInit strict =
      Parsed(KexInitBytes("aes128-ctr", "hmac-sha2-256", "", "kex-strict-s-v00@openssh.com"));
  const KexInit plain = Parsed(KexInitBytes("aes128-ctr", "hmac-sha2-256"));
  EXPECT_EQ(CiphersFor(&strict), kOfferedCiphers);
  const std::string withoutChaCha =
      "aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
  EXPECT_EQ(CiphersFor(&plain), withoutChaCha);
  EXPECT_EQ(CiphersFor(nullptr), withoutChaCha);
  // The order asked for: AES-GCM, then ChaCha20-Poly1305, then AES-CTR.
  EXPECT_EQ(
      kOfferedCiphers,
      "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,"
      "aes256-ctr");
  EXPECT_EQ(std::string(kOfferedMacs).find("etm"), std::string::npos);
}

TEST(SshKexOffer, MethodsOpenToTruncationAreRefusedWithoutStrictKeyExchange) {
  const std::string terrapin =
      " without strict key exchange, which leaves the session open to the Terrapin attack on SSH "
      "(CVE-2023-48795)";
  struct Case {
    std::string cipherIn, macIn, cipherOut, macOut;
    bool strict;
    std::string expected;
  } cases[] = {
      {"aes128-gcm@openssh.com", "aead-gcm", "aes128-gcm@openssh.com", "aead-gcm", false, ""},
      {"aes128-ctr", "hmac-sha2-256", "aes256-ctr", "hmac-sha2-512", false, ""},
      {"chacha20-poly1305@openssh.com", "aead-poly1305", "chacha20-poly1305@openssh.com", "aead-poly1305",
       true, ""},
      {"chacha20-poly1305@openssh.com", "aead-poly1305", "chacha20-poly1305@openssh.com", "aead-poly1305",
       false, "the server agreed on chacha20-poly1305@openssh.com" + terrapin},
      // One direction is enough.
      {"aes128-ctr", "hmac-sha2-256", "aes128-ctr", "hmac-sha2-256-etm@openssh.com", false,
       "the server agreed on hmac-sha2-256-etm@openssh.com" + terrapin},
      {"aes128-ctr", "hmac-sha2-256-etm@openssh.com", "aes128-ctr", "hmac-sha2-256", true, ""},
      {"aes128-cbc", "hmac-sha2-256-etm@openssh.com", "aes128-ctr", "hmac-sha2-256", false,
       "the server agreed on aes128-cbc" + terrapin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerrapinRefusal(c.cipherIn, c.macIn, c.cipherOut, c.macOut, c.strict), c.expected)
        << c.cipherIn << " " << c.macIn << " / " << c.cipherOut << " " << c.macOut << " strict " << c.strict;
  }
}

TEST(SshKexOffer, ExplainsWhatIsMissing) {
  const std::string offered = CiphersFor(nullptr);
  struct Case {
    std::string ciphers, macs, kex;
    std::string expected;  // empty: a common pair exists
  } cases[] = {
      {"chacha20-poly1305@openssh.com", "hmac-sha2-256", "curve25519-sha256",
       "the server offers only the cipher chacha20-poly1305@openssh.com; this client uses only "
       "aes128-gcm@openssh.com, aes256-gcm@openssh.com, aes128-ctr, aes192-ctr, aes256-ctr "
       "(chacha20-poly1305@openssh.com only with strict key exchange, which the server does not offer: "
       "without "
       "it the cipher is open to the Terrapin attack on SSH (CVE-2023-48795))"},
      {"aes128-cbc,3des-cbc", "hmac-sha2-256", "curve25519-sha256",
       "the server offers only the ciphers aes128-cbc, 3des-cbc; this client uses only "
       "aes128-gcm@openssh.com, "
       "aes256-gcm@openssh.com, aes128-ctr, aes192-ctr, aes256-ctr"},
      {"aes256-ctr", "hmac-sha1,hmac-sha2-512-etm@openssh.com", "curve25519-sha256",
       "the server offers only the MACs hmac-sha1, hmac-sha2-512-etm@openssh.com; this client uses only "
       "hmac-sha2-256, hmac-sha2-512"},
      {"chacha20-poly1305@openssh.com,aes192-ctr", "umac-64@openssh.com,hmac-sha2-512", "curve25519-sha256",
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExplainNoCommonMethod(Parsed(KexInitBytes(c.ciphers, c.macs, "", c.kex)), offered), c.expected)
        << c.ciphers << " / " << c.macs;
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
