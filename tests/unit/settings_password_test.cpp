// Stored passwords: base64url text of data protected under the user's key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/password.h"
#include "tests/support/temp_folder.h"

namespace wendmark::settings {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::TempFolder;

// Turns each char into the unsigned byte with the same bits, so "\xfb" becomes 0xfb whether or not
// char is signed.
std::vector<unsigned char> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Url, EncodesTheRfcVectorsWithoutPadding) {
  // The last two rows reach the characters that differ from standard base64. The bytes fb ff split
  // into the six-bit values 62, 63 and 60, the last filled up with zero bits, which gives "-_8";
  // ff ff fe gives 63, 63, 63, 62 and so "___-".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xfe", "___-"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64UrlEncode(Bytes(plain)), encoded) << plain;
    EXPECT_EQ(Base64UrlDecode(encoded), Bytes(plain)) << encoded;
  }
}

struct DecodeCase {
  const char* text;
  // nullopt means the text is refused, which differs from "", a text that decodes to no bytes, as
  // "=" does.
  std::optional<std::string> expected;
};

TEST(Base64Url, DecodesWithOrWithoutPaddingAndRefusesTheRest) {
  const DecodeCase cases[] = {
      {"Zg", "f"},    // remainder 2: "==" implied
      {"Zm8", "fo"},  // remainder 3: "=" implied
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zg=", "f"},
      {"+/8", "\xfb\xff"},  // the standard alphabet decodes too
      {"Z", std::nullopt},  // remainder 1 holds no whole byte
      {"Zm9vY", std::nullopt},
      {"Zm9v*", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zg===", std::nullopt},
      {"=", ""},
  };
  // An empty optional compares unequal to any vector, so a wrongly refused text fails its row
  // instead of crashing the test.
  for (const DecodeCase& c : cases) {
    std::optional<std::vector<unsigned char>> decoded = Base64UrlDecode(c.text);
    if (c.expected) {
      EXPECT_EQ(decoded, Bytes(*c.expected)) << c.text;
    } else {
      EXPECT_FALSE(decoded) << c.text;
    }
  }
}

TEST(ProtectPassword, TextIsUrlSafeAndRoundTrips) {
  TempFolder folder;
  fs::path key = folder.Path() / "protection.key";
  std::vector<std::string> passwords = {" padded ", "=+/", "Grüße 🙂", std::string(200, 'p')};
  // Twelve consecutive lengths, from "b" to twelve times "m", so the protected data passes through
  // each remainder modulo 3 if protection adds a fixed number of bytes.
  for (int length = 1; length <= 12; ++length) passwords.push_back(std::string(length, 'a' + length));
  std::set<size_t> remainders;
  for (const std::string& password : passwords) {
    std::string text = ProtectPassword(password, key);
    ASSERT_FALSE(text.empty()) << password;
    EXPECT_EQ(text.find_first_of("+/=\r\n"), std::string::npos) << text;
    // Unpadded base64 has a length remainder of 0, 2 or 3 modulo 4, for data of 3n, 3n+1 or 3n+2
    // bytes. A remainder of 1 cannot occur.
    remainders.insert(text.size() % 4);
    EXPECT_EQ(UnprotectPassword(text, key), password);
  }
  // Texts of every length class were decoded, the padded ones included.
  EXPECT_EQ(remainders, (std::set<size_t>{0, 2, 3}));
}

TEST(ProtectPassword, EmptyInBothDirectionsStaysEmpty) {
  TempFolder folder;
  fs::path key = folder.Path() / "protection.key";
  EXPECT_EQ(ProtectPassword("", key), "");
  // Must be checked before any non-empty password is protected, as that would create the key file.
  EXPECT_FALSE(fs::exists(key)) << "no key is needed for an empty password";
  EXPECT_EQ(UnprotectPassword("", key), "");
}

// A password that cannot be protected must not turn into the empty text,
// which would read back as "no password".
TEST(ProtectPassword, UnusableKeyIsAnErrorButTheEmptyPasswordNeedsNoKey) {
  TempFolder folder;
  const fs::path shortKey = folder.Path() / "short.key";
  // The temporary stream closes at the end of the statement, so all 31 bytes are on disk before
  // the key is used.
  std::ofstream(shortKey) << std::string(31, 'k');
  const fs::path folderKey = folder.Path() / "folder.key";
  fs::create_directory(folderKey);
  // Three ways for a key to be unusable: a file of the wrong length, a folder in its place and no
  // path at all.
  for (const fs::path& key : {shortKey, folderKey, fs::path()}) {
    EXPECT_THROW(ProtectPassword("secret", key), ProtectionError) << key;
    EXPECT_EQ(ProtectPassword("", key), "") << key;
  }
  EXPECT_EQ(fs::file_size(shortKey), 31u) << "a damaged key is never replaced";
}

TEST(UnprotectPassword, ForeignOrMissingKeyGivesTheEmptyPassword) {
  TempFolder mine;
  TempFolder theirs;
  std::string text = ProtectPassword("secret", theirs.Path() / "protection.key");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(UnprotectPassword(text, mine.Path() / "protection.key"), "") << "missing key";
  // Run for its side effect: protecting "x" creates a key in this folder, so the next check meets
  // a different key instead of a missing one.
  ASSERT_FALSE(ProtectPassword("x", mine.Path() / "protection.key").empty());
  EXPECT_EQ(UnprotectPassword(text, mine.Path() / "protection.key"), "") << "another user's key";
  // The text still opens under its own key, so the empty results above came from the key and not
  // from damaged text.
  EXPECT_EQ(UnprotectPassword(text, theirs.Path() / "protection.key"), "secret");
}

TEST(UnprotectPassword, DamagedTextGivesTheEmptyPassword) {
  TempFolder folder;
  fs::path key = folder.Path() / "protection.key";
  const std::string text = ProtectPassword("secret", key);
  ASSERT_EQ(UnprotectPassword(text, key), "secret");

  // Some rows fail as base64, others decode and must be caught later: "secret" is itself valid
  // base64url for 4 bytes, and 20 characters give just 15.
  std::vector<std::pair<std::string, std::string>> damaged = {
      {"invalid character", text.substr(0, 5) + "*" + text.substr(6)},
      {"appended character", text + "A"},
      {"too short for nonce and tag", text.substr(0, 20)},
      {"plain text", "secret"},
      {"only padding", "===="},
  };
  // Four cuts in a row cover every length remainder modulo 4, so some shortened texts are still
  // well-formed base64url and must fail for their content.
  for (size_t cut = 1; cut <= 4; ++cut)
    damaged.push_back({"truncated by " + std::to_string(cut), text.substr(0, text.size() - cut)});
  for (size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    // Swaps in 'A', or 'B' where an 'A' already stands, so the text differs at each position while
    // staying within the alphabet.
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    damaged.push_back({"character " + std::to_string(i) + " changed", changed});
  }
  for (const auto& [name, value] : damaged) EXPECT_EQ(UnprotectPassword(value, key), "") << name;
}

}  // namespace
}  // namespace wendmark::settings
