// The known_hosts file as the host-key store reads and writes it: plain,
// listed and hashed names, names per port, revoked keys, lines it cannot
// read, lines added or replaced without disturbing the user's own, and the
// user's own known_hosts files, read and never written.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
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

// The helpers build keys and known_hosts lines in memory, with OpenSSL for the base64 and the
// hashing, and the tests write those lines to files in a temporary folder. A type and a fill
// character define a key, so Key and Line agree when both are the same. HostKeyStore is then asked
// through Check, Lookup and KeyTypes, or told to change its file through Store and Replace, after
// which the text of the file is compared byte for byte. File() is the store's own file; further
// files given to its constructor are the user's.
std::string Base64(const std::string& data) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the + 1. A blob of 47 bytes takes 16 groups, so 64 characters and 65 bytes of room.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  // The function returns the length without the NUL. Cutting to it keeps that byte out of the
  // lines built from the result.
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(data.data()),
                                                 static_cast<int>(data.size()))));
  return out;
}

// A key blob: its type as a string, then some bytes.
std::string Blob(const std::string& type, char fill) {
  // The length goes first, as four bytes with the highest one in front: "ssh-ed25519" has 11
  // characters and gives 00 00 00 0b. The 32 fill bytes have no length of their own, which is
  // enough where blobs are compared or hashed as a whole.
  std::string blob;
  const auto n = static_cast<uint32_t>(type.size());
  for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<char>((n >> shift) & 0xff));
  return blob + type + std::string(32, fill);
}

// The algorithm is set to the same type that the blob carries, so the two cannot disagree in a
// test. A port other than 22 makes the store look for "[host]:port".
ServerHostKey Key(const std::string& host, const std::string& type, char fill, int port = 22) {
  ServerHostKey k;
  k.host = host;
  k.port = port;
  k.blob = Blob(type, fill);
  k.algorithm = type;
  return k;
}

// No line break at the end, so callers can put a marker such as "@revoked " in front or a comment
// behind.
std::string Line(const std::string& hosts, const std::string& type, char fill) {
  return hosts + " " + type + " " + Base64(Blob(type, fill));
}

// OpenSSH's hashed form of a name: |1|salt|HMAC-SHA1(salt, name).
std::string Hashed(const std::string& host, const std::string& salt) {
  // An HMAC with SHA-1 is 20 bytes long.
  unsigned char mac[20];
  unsigned int length = 0;
  // The salt is the key and the name is the message. The name must be given just as the store will
  // look it up, in lower case and with brackets and port where they apply, since a hash of any
  // other spelling differs.
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
       reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &length);
  return "|1|" + Base64(salt) + "|" + Base64(std::string(reinterpret_cast<char*>(mac), length));
}

// Mismatch means the name is known with other keys, while NotFound means no usable line names it.
// Some rows use a different key on purpose: "Host.Example" with another key gives Mismatch, which
// proves that the name was found, whereas NotFound would mean that it was missed.
TEST(SshHostKeyStore, ChecksEveryFormOfLineItReads) {
  const std::string ed = "ssh-ed25519";
  const std::string ec = "ecdsa-sha2-nistp256";
  // One row: the lines of the file, the key the server shows, and the answer expected.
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
      {"a hashed name, typed in capitals",
       {Line(Hashed("host.example", "0123456789abcdef0123"), ed, 'a')},
       Key("Host.Example", ed, 'a'),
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
       HostKeyCheck::Revoked},
      {"another key revoked",
       {"@revoked " + Line("host", ed, 'b')},
       Key("host", ed, 'a'),
       HostKeyCheck::NotFound},
      {"certificate authorities do not count",
       {"@cert-authority " + Line("host", ed, 'a')},
       Key("host", ed, 'a'),
       HostKeyCheck::NotFound},
      {"a port of its own is another name",
       {Line("[host]:2222", ed, 'a')},
       Key("host", ed, 'a'),
       HostKeyCheck::NotFound},
      {"a key on another port",
       {Line("[host]:2222", ed, 'a')},
       Key("host", ed, 'a', 2222),
       HostKeyCheck::Match},
      {"the host alone is port 22 only",
       {Line("host", ed, 'a')},
       Key("host", ed, 'a', 2222),
       HostKeyCheck::NotFound},
      {"port 22 is never bracketed",
       {Line("[host]:22", ed, 'a')},
       Key("host", ed, 'a'),
       HostKeyCheck::NotFound},
      {"another port's key",
       {Line("[host]:2222", ed, 'a')},
       Key("host", ed, 'b', 2223),
       HostKeyCheck::NotFound},
      {"a hashed name with its port",
       {Line(Hashed("[host]:2222", "0123456789abcdef0123"), ed, 'a')},
       Key("host", ed, 'b', 2222),
       HostKeyCheck::Mismatch},
      {"comments, blanks, CR LF and broken lines around it",
       {"# a comment", "", "host", "host ssh-ed25519 !!!notbase64!!!",
        "\t" + Line("host", ed, 'a') + " comment\r"},
       Key("host", ed, 'a'),
       HostKeyCheck::Match},
  };
  // A hash cannot be compared without regard to case, so "Host.Example" has to be put in lower
  // case before it is hashed. In the revoked row a plain line holds the very same key, and the
  // revocation still wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so no line of an earlier row can answer for a later one.
    TempFolder folder;
    // The file does not exist yet when the store is made; Check has to see what is written
    // afterwards.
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
  // Neither the file nor its folder is there, and that counts as an unknown host, not as an error.
  EXPECT_EQ(store.Check(Key("host", "ssh-ed25519", 'a')), HostKeyCheck::NotFound);
  // A last line without its line break stays a line of its own.
  WriteText(store.File(), "# kept\nother ssh-ed25519 " + Base64(Blob("ssh-ed25519", 'o')));
  // The last line in the file has no line break, so one must be added before the new line; without
  // it the two keys would run together.
  store.Store(Key("host", "ssh-ed25519", 'a'));
  // A second type for the same host is added next to the first, and the earlier line stays.
  store.Store(Key("host", "ecdsa-sha2-nistp256", 'b'));
  EXPECT_EQ(ReadText(store.File()), "# kept\nother ssh-ed25519 " + Base64(Blob("ssh-ed25519", 'o')) + "\n" +
                                        Line("host", "ssh-ed25519", 'a') + "\n" +
                                        Line("host", "ecdsa-sha2-nistp256", 'b') + "\n");
  EXPECT_EQ(store.Check(Key("host", "ecdsa-sha2-nistp256", 'b')), HostKeyCheck::Match);
  // The types come in file order, and the line of "other" adds none.
  EXPECT_EQ(store.KeyTypes("host", 22), (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256"}));
  EXPECT_TRUE(store.KeyTypes("nobody", 22).empty());
  EXPECT_TRUE(store.KeyTypes("host", 2222).empty());
  store.Store(Key("host", "ssh-ed25519", 'c', 2222));
  // Picks out the last line: the search starts at size - 2, before the final line break, finds the
  // break that ends the line above, and + 1 steps past it.
  EXPECT_EQ(ReadText(store.File())
                .substr(ReadText(store.File()).rfind('\n', ReadText(store.File()).size() - 2) + 1),
            Line("[host]:2222", "ssh-ed25519", 'c') + "\n");
  // These names would change the meaning of the line: a blank ends the field, a comma starts
  // another name, and "[h]:1" is the form for a host with a port. An empty name would leave the
  // field out.
  for (const std::string& bad :
       {std::string("a b"), std::string("[h]:1"), std::string("x,y"), std::string()}) {
    EXPECT_THROW(store.Store(Key(bad, "ssh-ed25519", 'a')), RemoteError) << bad;
  }
}

// What a changed key is reported with: the stored key of the same type
// (before one of another type), its fingerprint, file and line.
TEST(SshHostKeyStore, ChangedKeyNamesTheStoredOneAndWhereItIs) {
  TempFolder folder;
  HostKeyStore store(folder.Path());
  WriteText(store.File(), "# mine\n" + Line("[host]:2222", "ecdsa-sha2-nistp256", 'c') + "\n" +
                              Line("other,[host]:2222", "ssh-ed25519", 'a') + "\n");
  const HostKeyLookup lookup = store.Lookup(Key("host", "ssh-ed25519", 'b', 2222));
  EXPECT_EQ(lookup.check, HostKeyCheck::Mismatch);
  EXPECT_EQ(lookup.knownTypeName, "ED25519");
  // The fingerprint covers the whole blob, with the type in front, and not just the key bytes.
  EXPECT_EQ(lookup.knownFingerprint, KeyFingerprint(Blob("ssh-ed25519", 'a')));
  EXPECT_EQ(lookup.knownFile, store.File());
  // Lines are counted from 1 and the comment line counts, so the number fits what an editor shows.
  EXPECT_EQ(lookup.knownLine, 3);
  // OpenSSH's form: the base64 of the SHA-256 without its padding.
  EXPECT_EQ(KeyFingerprint("abc"), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
}

// The user's own files count as OpenSSH counts them (a match in any file
// is known) and are never written, also when a key is replaced.
TEST(SshHostKeyStore, TheUsersKnownHostsAreReadAndNeverWritten) {
  TempFolder folder;
  const auto userFile = folder.Path() / "home" / ".ssh" / "known_hosts";
  const auto userFile2 = folder.Path() / "home" / ".ssh" / "known_hosts2";
  std::filesystem::create_directories(userFile.parent_path());
  // Kept in a variable because the file must still hold exactly this text at the end.
  const std::string userText = Line(Hashed("[host]:2222", "0123456789abcdef0123"), "ssh-ed25519", 'a') +
                               "\n" + Line("old", "ssh-ed25519", 'o') + "\n";
  WriteText(userFile, userText);
  WriteText(userFile2, "@revoked " + Line("bad", "ssh-ed25519", 'r') + "\n");
  // The file that does not exist stands between the two others: it has to be skipped without
  // ending the search, or the revocation in the last file would be missed.
  HostKeyStore store(folder.Path() / "sftpkeys", {userFile, folder.Path() / "missing", userFile2});

  // The store's own file does not exist yet, so this answer comes from the user's file alone.
  EXPECT_EQ(store.Check(Key("host", "ssh-ed25519", 'a', 2222)), HostKeyCheck::Match);
  EXPECT_EQ(store.Check(Key("bad", "ssh-ed25519", 'r')), HostKeyCheck::Revoked);
  EXPECT_EQ(store.KeyTypes("host", 2222), std::vector<std::string>{"ssh-ed25519"});
  const HostKeyLookup changed = store.Lookup(Key("old", "ssh-ed25519", 'n'));
  EXPECT_EQ(changed.check, HostKeyCheck::Mismatch);
  EXPECT_EQ(changed.knownFile, userFile);
  EXPECT_EQ(changed.knownLine, 2);

  // Replaced: our file holds the new key, which now matches; theirs stays.
  store.Replace(Key("old", "ssh-ed25519", 'n'));
  // The user's file still lists the former key for this name. A match in our file has to outweigh
  // that mismatch, or a replaced key would be reported as changed again.
  EXPECT_EQ(store.Check(Key("old", "ssh-ed25519", 'n')), HostKeyCheck::Match);
  store.Store(Key("new", "ssh-ed25519", 'x'));
  EXPECT_EQ(ReadText(userFile), userText);
  // Our file holds the two new lines and nothing copied from the user's files.
  EXPECT_EQ(ReadText(store.File()),
            Line("old", "ssh-ed25519", 'n') + "\n" + Line("new", "ssh-ed25519", 'x') + "\n");
}

// Replace takes the name out of every line of ours that names it, and
// keeps everything else as it was.
TEST(SshHostKeyStore, ReplaceTakesOnlyTheNameOut) {
  TempFolder folder;
  HostKeyStore store(folder.Path());
  const std::string ed = "ssh-ed25519";
  // The name appears alone, in a list in capitals, hashed and revoked. Around these stand lines
  // that must survive: a comment, the same host on port 22, and a last line that cannot be read
  // and has no line break.
  WriteText(store.File(), "# kept comment\n" + Line("[host]:2222", ed, 'a') + "\n" +
                              Line("first,[HOST]:2222,last", ed, 'a') + " comment\n" +
                              Line(Hashed("[host]:2222", "0123456789abcdef0123"), ed, 'a') + "\n" +
                              "@revoked " + Line("[host]:2222", ed, 'r') + "\n" + Line("host", ed, 'p') +
                              "\n" + "broken line");
  // A line that named just this host goes away, plain or hashed. The list "first,[HOST]:2222,last"
  // becomes "first,last" and keeps its key and comment. The revoked line stays, because dropping
  // it would let that key be accepted again. The new key goes to the end, after a line break is
  // added to the broken line.
  store.Replace(Key("host", ed, 'b', 2222));
  EXPECT_EQ(ReadText(store.File()), "# kept comment\n" + Line("first,last", ed, 'a') + " comment\n" +
                                        "@revoked " + Line("[host]:2222", ed, 'r') + "\n" +
                                        Line("host", ed, 'p') + "\n" + "broken line\n" +
                                        Line("[host]:2222", ed, 'b') + "\n");
  // After the replacement the mode is exactly 0600: the owner may read and write, and nobody else
  // has access.
  EXPECT_EQ(std::filesystem::status(store.File()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(store.Check(Key("host", ed, 'b', 2222)), HostKeyCheck::Match);
  // Port 22 is a name of its own, so replacing the key of port 2222 leaves this one known.
  EXPECT_EQ(store.Check(Key("host", ed, 'p')), HostKeyCheck::Match);
  // Replace refuses a name that cannot stand in a line, just as Store does.
  EXPECT_THROW(store.Replace(Key("a b", ed, 'b')), RemoteError);
}

TEST(SshHostKeyStore, KeyTypesAreNamedAsOpenSshNamesThem) {
  EXPECT_EQ(KeyAlgorithmOf(Blob("ssh-ed25519", 'a')), "ssh-ed25519");
  // The length says 127 bytes but five follow, so the answer is empty and nothing past the end is
  // read. The 9 is needed because the literal starts with NUL bytes: without a length the string
  // would end at the first one and be empty.
  EXPECT_EQ(KeyAlgorithmOf(std::string("\0\0\0\x7fshort", 9)), "");
  EXPECT_EQ(KeyAlgorithmOf(""), "");
  EXPECT_EQ(KeyTypeName("ssh-ed25519"), "ED25519");
  // The curve is not part of the short name.
  EXPECT_EQ(KeyTypeName("ecdsa-sha2-nistp384"), "ECDSA");
  EXPECT_EQ(KeyTypeName("ssh-rsa"), "RSA");
  // A type that is not known is returned unchanged, so a message can still name it.
  EXPECT_EQ(KeyTypeName("ssh-new"), "ssh-new");
}

}  // namespace
}  // namespace wendmark::sftp
