// The known_hosts file as the host-key store reads and writes it: plain,
// listed and hashed names, revoked keys, lines it cannot read, and lines
// added without disturbing the user's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "engine/remote/remote_error.h"
#include "engine/sftp/host_key_store.h"
#include "tests/support/temp_folder.h"

namespace wendmark::sftp {
namespace {

using testing::ReadText;
using testing::TempFolder;
using testing::WriteText;

std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(data.data()),
                                                 static_cast<int>(data.size()))));
  return out;
}

// A key blob: its type as a string, then some bytes.
std::string Blob(const std::string& type, char fill) {
  std::string blob;
  const auto n = static_cast<uint32_t>(type.size());
  for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<char>((n >> shift) & 0xff));
  return blob + type + std::string(32, fill);
}

ServerHostKey Key(const std::string& host, const std::string& type, char fill) {
  ServerHostKey k;
  k.host = host;
  k.blob = Blob(type, fill);
  k.algorithm = type;
  return k;
}

std::string Line(const std::string& hosts, const std::string& type, char fill) {
  return hosts + " " + type + " " + Base64(Blob(type, fill));
}

// OpenSSH's hashed form of a name: |1|salt|HMAC-SHA1(salt, name).
std::string Hashed(const std::string& host, const std::string& salt) {
  unsigned char mac[20];
  unsigned int length = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &length);
  return "|1|" + Base64(salt) + "|" + Base64(std::string(reinterpret_cast<char*>(mac), length));
}

TEST(SshHostKeyStore, ChecksEveryFormOfLineItReads) {
  const std::string ed = "ssh-ed25519";
  const std::string ec = "ecdsa-sha2-nistp256";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    ServerHostKey key;
    HostKeyCheck expected;
  } cases[] = {
      {"no file line for it", {Line("other", ed, 'a')}, Key("host", ed, 'a'), HostKeyCheck::NotFound},
      {"the same key", {Line("host", ed, 'a')}, Key("host", ed, 'a'), HostKeyCheck::Match},
      {"another key", {Line("host", ed, 'a')}, Key("host", ed, 'b'), HostKeyCheck::Mismatch},
      {"another type", {Line("host", ed, 'a')}, Key("host", ec, 'a'), HostKeyCheck::Mismatch},
      {"one of two keys",
       {Line("host", ed, 'a'), Line("host", ec, 'c')},
       Key("host", ec, 'c'),
       HostKeyCheck::Match},
      {"in a list of names", {Line("first,host,last", ed, 'a')}, Key("host", ed, 'a'), HostKeyCheck::Match},
      {"names ignore case",
       {Line("Host.Example", ed, 'a')},
       Key("host.example", ed, 'b'),
       HostKeyCheck::Mismatch},
      {"a hashed name",
       {Line(Hashed("host", "0123456789abcdef0123"), ed, 'a')},
       Key("host", ed, 'a'),
       HostKeyCheck::Match},
      {"a hashed name, another key",
       {Line(Hashed("host", "0123456789abcdef0123"), ed, 'a')},
       Key("host", ed, 'z'),
       HostKeyCheck::Mismatch},
      {"a hashed other name",
       {Line(Hashed("other", "0123456789abcdef0123"), ed, 'a')},
       Key("host", ed, 'a'),
       HostKeyCheck::NotFound},
      {"a revoked key",
       {Line("host", ed, 'a'), "@revoked " + Line("host", ed, 'a')},
       Key("host", ed, 'a'),
       HostKeyCheck::Mismatch},
      {"certificate authorities do not count",
       {"@cert-authority " + Line("host", ed, 'a')},
       Key("host", ed, 'a'),
       HostKeyCheck::NotFound},
      {"a port of its own is another name",
       {Line("[host]:2222", ed, 'a')},
       Key("host", ed, 'a'),
       HostKeyCheck::NotFound},
      {"comments, blanks, CR LF and broken lines around it",
       {"# a comment", "", "host", "host ssh-ed25519 !!!notbase64!!!",
        "\t" + Line("host", ed, 'a') + " comment\r"},
       Key("host", ed, 'a'),
       HostKeyCheck::Match},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    HostKeyStore store(folder.Path());
    std::string text;
    for (const std::string& l : c.lines) text += l + "\n";
    WriteText(store.File(), text);
    EXPECT_EQ(store.Check(c.key), c.expected);
  }
}

TEST(SshHostKeyStore, StoresOneLineAndKeepsTheUsersOwn) {
  TempFolder folder;
  HostKeyStore store(folder.Path() / "a" / "sftpkeys");
  EXPECT_EQ(store.Check(Key("host", "ssh-ed25519", 'a')), HostKeyCheck::NotFound);
  // A last line without its line break stays a line of its own.
  WriteText(store.File(), "# kept\nother ssh-ed25519 " + Base64(Blob("ssh-ed25519", 'o')));
  store.Store(Key("host", "ssh-ed25519", 'a'));
  store.Store(Key("host", "ecdsa-sha2-nistp256", 'b'));
  EXPECT_EQ(ReadText(store.File()), "# kept\nother ssh-ed25519 " + Base64(Blob("ssh-ed25519", 'o')) + "\n" +
                                        Line("host", "ssh-ed25519", 'a') + "\n" +
                                        Line("host", "ecdsa-sha2-nistp256", 'b') + "\n");
  EXPECT_EQ(store.Check(Key("host", "ecdsa-sha2-nistp256", 'b')), HostKeyCheck::Match);
  EXPECT_EQ(store.KeyTypes("host"), (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256"}));
  EXPECT_TRUE(store.KeyTypes("nobody").empty());
  for (const std::string& bad :
       {std::string("a b"), std::string("[h]:1"), std::string("x,y"), std::string()}) {
    EXPECT_THROW(store.Store(Key(bad, "ssh-ed25519", 'a')), RemoteError) << bad;
  }
}

TEST(SshHostKeyStore, KeyTypesAreNamedAsOpenSshNamesThem) {
  EXPECT_EQ(KeyAlgorithmOf(Blob("ssh-ed25519", 'a')), "ssh-ed25519");
  EXPECT_EQ(KeyAlgorithmOf(std::string("\0\0\0\x7fshort", 9)), "");
  EXPECT_EQ(KeyAlgorithmOf(""), "");
  EXPECT_EQ(KeyTypeName("ssh-ed25519"), "ED25519");
  EXPECT_EQ(KeyTypeName("ecdsa-sha2-nistp384"), "ECDSA");
  EXPECT_EQ(KeyTypeName("ssh-rsa"), "RSA");
  EXPECT_EQ(KeyTypeName("ssh-new"), "ssh-new");
}

}  // namespace
}  // namespace wendmark::sftp
