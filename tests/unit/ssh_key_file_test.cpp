// What the login reads from a private key file before opening it: whether a
// passphrase protects it and, in OpenSSH's format, the public key it carries
// in clear. Keys made by libssh: OpenSSH's format for ED25519, PEM for RSA.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine/sftp/key_file.h"

namespace wendmark::sftp {
namespace {

using KeyPtr = std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)>;

KeyPtr Generate(ssh_keytypes_e type, int bits) {
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_generate(type, bits, &key), SSH_OK);
  return KeyPtr(key, &ssh_key_free);
}

std::string PrivateText(const KeyPtr& key, const char* passphrase) {
  char* text = nullptr;
  EXPECT_EQ(ssh_pki_export_privkey_base64(key.get(), passphrase, nullptr, nullptr, &text), SSH_OK);
  std::string out = text ? text : "";
  ssh_string_free_char(text);
  return out;
}

std::string PublicBlob(const KeyPtr& key) {
  char* base64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(key.get(), &base64), SSH_OK);
  const std::string text = base64 ? base64 : "";
  ssh_string_free_char(base64);
  std::string blob(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --n;
  blob.resize(static_cast<size_t>(n));
  return blob;
}

TEST(SshKeyFile, TellsEncryptedKeysAndReadsTheOpenSshPublicKey) {
  const KeyPtr ed25519 = Generate(SSH_KEYTYPE_ED25519, 0);
  const KeyPtr rsa = Generate(SSH_KEYTYPE_RSA, 2048);
  struct Case {
    const char* name;
    std::string text;
    bool encrypted;
    std::string publicBlob;
    uint32_t rounds;
  } cases[] = {
      {"ED25519", PrivateText(ed25519, nullptr), false, PublicBlob(ed25519), 0},
      {"ED25519 with a passphrase", PrivateText(ed25519, "secret words"), true, PublicBlob(ed25519), 16},
      {"RSA in PEM", PrivateText(rsa, nullptr), false, "", 0},
      {"RSA in PEM with a passphrase", PrivateText(rsa, "secret words"), true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = InspectKeyFile(c.text);
    ASSERT_TRUE(facts.has_value()) << c.text;
    EXPECT_EQ(facts->encrypted, c.encrypted);
    EXPECT_EQ(facts->publicBlob, c.publicBlob);
    EXPECT_EQ(facts->kdfRounds, c.rounds);
    EXPECT_LE(facts->kdfRounds, kMaxKeyKdfRounds);
  }
}

// EC keys in traditional PEM, made by ssh-keygen for these tests; the first
// with the passphrase "secret words".
constexpr std::string_view kTraditionalEncrypted =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: AES-128-CBC,AA1A8F1A3ED131A92DB989AEC802C5C0\n"
    "\n"
    "Erbdg3w580knEg52wnQ7gsadoxE2HAftSWg69PXO9+7SGeWI+ehM1tvJ4Jmc3jrf\n"
    "jsxpy6CY6z5NAwWPhkSPsPEQxIId8kqJz1KqqoAPkMniQAUKHPNmgc167HJ2Yd6b\n"
    "2+ReqpmarsvoRbXKnf5yUkxylI7smbVYdhHn7p3FZfk=\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kTraditionalClear =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIJx/PPEy0BPSj3tznbFB7yVKn1VXK2piBW0swLkjlPT7oAoGCCqGSM49\n"
    "AwEHoUQDQgAENGacDcu5VGoVnwG/5cXjGo/hf74I0NejeU/BZPRQtl0Abn1ruPNB\n"
    "0B4ms+Hi3wRVGiyX2rDWTrqQ0M+rkWo/qA==\n"
    "-----END EC PRIVATE KEY-----\n";

std::string Replaced(std::string_view text, std::string_view what, std::string_view by) {
  std::string out(text);
  return out.replace(out.find(what), what.size(), by);
}

bool Opens(const std::string& text, const char* passphrase) {
  ssh_key key = nullptr;
  const bool opened =
      ssh_pki_import_privkey_base64(text.c_str(), passphrase, nullptr, nullptr, &key) == SSH_OK;
  ssh_key_free(key);
  return opened;
}

// Encrypted exactly when OpenSSL, opening the file for libssh, would ask for
// a passphrase; a key said to be clear is opened with none, and OpenSSL then
// asks on the terminal. Headers spaced otherwise were once taken as clear.
TEST(SshKeyFile, TraditionalPemIsEncryptedWhenOpenSslWouldAskForAPassphrase) {
  struct Case {
    const char* name;
    std::string text;
    bool encrypted;
    bool opens;  // with "secret words" when encrypted, else with an empty one
  } cases[] = {
      {"as ssh-keygen writes it", std::string(kTraditionalEncrypted), true, true},
      {"two blanks after the colon",
       Replaced(kTraditionalEncrypted, "Proc-Type: 4,ENCRYPTED", "Proc-Type:  4,ENCRYPTED"), true, true},
      {"no blank after the colon",
       Replaced(kTraditionalEncrypted, "Proc-Type: 4,ENCRYPTED", "Proc-Type:4,ENCRYPTED"), true, true},
      {"a blank after the comma",
       Replaced(kTraditionalEncrypted, "Proc-Type: 4,ENCRYPTED", "Proc-Type: 4, ENCRYPTED"), true, true},
      {"clear", std::string(kTraditionalClear), false, true},
      {"clear, with the header's words above it", "Proc-Type: 4,ENCRYPTED\n" + std::string(kTraditionalClear),
       false, true},
      {"headers OpenSSL refuses before any passphrase",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
       "-----END RSA PRIVATE KEY-----\n",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = InspectKeyFile(c.text);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->encrypted, c.encrypted);
    EXPECT_EQ(Opens(c.text, c.encrypted ? "secret words" : ""), c.opens);
  }
}

// A passphrase-protected ED25519 key (made by ssh-keygen for the fuzz seeds)
// whose bcrypt rounds the fuzzer raised to 12290: libssh spent minutes on
// one passphrase. The login refuses such a file before trying any.
constexpr std::string_view kRaisedRounds =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABDRLX+ML9\n"
    "1bl+LmqeoPdCUMAAAwAgAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIKkQo6pDkQfY1K6U\n"
    "m8XGhGy5bR0KXt1+2CybnsEQkKEeAAAAkIzUsr9ETTmGLqWgaMi7A7RKs7A7bhLUpfknUj\n"
    "XSx8HGb8IrZO6bmdCp8K1eV1W+if0yy1K8h5Acz+76NGgzZnE9CGTIPQwI+mnMft/8jbKC\n"
    "e8INQhTqy43JnN+rRP4r+E8sSgCuRuzWX1WUK9HZo+TPiYDDjwvG4XCWZphXNPaIvYNyxQ\n"
    "739ynatjKp0xjl1A==\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

// That key with other rounds: "AAAwAg" is where its base64 says them.
std::string WithRounds(std::string_view base64) {
  std::string text(kRaisedRounds);
  return text.replace(text.find("AAAwAg"), 6, base64);
}

TEST(SshKeyFile, ReadsTheRoundsThatTheLoginWouldRefuse) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t rounds;
    bool refused;
  } cases[] = {
      {"found by the fuzzer", std::string(kRaisedRounds), 12290, true},
      {"the most a file can ask", WithRounds("/////w"), 0xffffffff, true},
      {"two", WithRounds("AAAAAg"), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = InspectKeyFile(c.text);
    ASSERT_TRUE(facts.has_value());
    EXPECT_TRUE(facts->encrypted);
    EXPECT_EQ(facts->kdfRounds, c.rounds);
    EXPECT_EQ(facts->kdfRounds > kMaxKeyKdfRounds, c.refused);
  }
}

TEST(SshKeyFile, RefusesWhatIsNoPrivateKey) {
  const KeyPtr ed25519 = Generate(SSH_KEYTYPE_ED25519, 0);
  const std::string good = PrivateText(ed25519, nullptr);
  const size_t body = good.find('\n') + 1;
  for (const std::string& text : {
           std::string(),
           std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB comment\n"),  // a public key
           good.substr(0, body + 20),                                        // cut short
           good.substr(0, body) + "bm90IGEga2V5IGF0IGFsbA==\n-----END OPENSSH PRIVATE KEY-----\n",
           std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n"),
       }) {
    EXPECT_FALSE(InspectKeyFile(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace wendmark::sftp
