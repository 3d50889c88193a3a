// What the login reads from a private key file before opening it: whether a
// passphrase protects it and, in OpenSSH's format, the public key it carries
// in clear. Keys made by libssh: OpenSSH's format for ED25519, PEM for RSA.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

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
  } cases[] = {
      {"ED25519", PrivateText(ed25519, nullptr), false, PublicBlob(ed25519)},
      {"ED25519 with a passphrase", PrivateText(ed25519, "secret words"), true, PublicBlob(ed25519)},
      {"RSA in PEM", PrivateText(rsa, nullptr), false, ""},
      {"RSA in PEM with a passphrase", PrivateText(rsa, "secret words"), true, ""},
      {"traditional PEM with a passphrase",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n"
       "-----END RSA PRIVATE KEY-----\n",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = InspectKeyFile(c.text);
    ASSERT_TRUE(facts.has_value()) << c.text;
    EXPECT_EQ(facts->encrypted, c.encrypted);
    EXPECT_EQ(facts->publicBlob, c.publicBlob);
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
