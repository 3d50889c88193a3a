// Data protection: AES-256-GCM under the per-user key file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_protection.h"
#include "tests/support/temp_folder.h"

namespace wendmark::platform {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;

// Checks encryption in memory first, then the key file on disk, then both together. Seal and Open
// take a key directly, while ProtectData and UnprotectData take the path of a key file.
// LoadUserKey only reads, and LoadOrCreateUserKey also makes a missing file; the tests hold them
// to that difference, and to leaving a refused file as it was. Each test that needs files works in
// a temporary folder of its own, so no key passes from one test to another.
std::vector<unsigned char> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Fills the whole key with one byte value, which gives repeatable keys without a file: KeyOf(7)
// and KeyOf(8) differ in every byte.
UserKey KeyOf(unsigned char fill) {
  std::array<unsigned char, kUserKeySize> bytes;
  bytes.fill(fill);
  return UserKey(bytes);
}

TEST(Seal, RoundTripsAndLaysOutNonceCipherTag) {
  UserKey key = KeyOf(7);
  for (std::string_view text : {"", "p", "secret", "Grüße 🙂 and a longer password of some 50 bytes."}) {
    std::optional<std::vector<unsigned char>> sealed = Seal(key, Bytes(text), "Fellgate");
    ASSERT_TRUE(sealed) << text;
    // The cipher text is as long as the plain text, without padding, so the empty text still gives
    // a nonce and a tag. The size counts bytes, not characters, which matters for the text with
    // umlauts and an emoji.
    EXPECT_EQ(sealed->size(), kProtectNonceSize + text.size() + kProtectTagSize) << text;
    EXPECT_EQ(Open(key, *sealed, "Fellgate"), Bytes(text)) << text;
  }
}

TEST(Seal, UsesAFreshNonceEveryTime) {
  UserKey key = KeyOf(7);
  auto first = Seal(key, Bytes("same"), "Fellgate");
  auto second = Seal(key, Bytes("same"), "Fellgate");
  ASSERT_TRUE(first && second);
  // The nonce is the first part of the sealed bytes. GCM loses its protection when one key meets
  // the same nonce twice, so even equal texts must get different ones.
  EXPECT_NE(std::vector(first->begin(), first->begin() + kProtectNonceSize),
            std::vector(second->begin(), second->begin() + kProtectNonceSize));
  EXPECT_NE(*first, *second);
}

TEST(Open, RefusesForeignKeyOtherDescriptionAndAnyDamage) {
  UserKey key = KeyOf(7);
  std::vector<unsigned char> sealed = *Seal(key, Bytes("secret"), "Fellgate");

  EXPECT_FALSE(Open(KeyOf(8), sealed, "Fellgate")) << "another user's key";
  // The description is not secret but is bound to the data: one changed letter is enough for a
  // refusal under the right key. Callers must therefore open with exactly the description they
  // sealed with.
  EXPECT_FALSE(Open(key, sealed, "Fellgatf")) << "another description";
  EXPECT_FALSE(Open(key, sealed, "")) << "no description";
  // Walks through nonce, cipher text and tag in turn, so a change in any of the three parts has to
  // be noticed.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::vector<unsigned char> damaged = sealed;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(Open(key, damaged, "Fellgate")) << "bit flipped in byte " << i;
  }
  // Starts at length 0, so inputs too short to hold even a nonce and a tag must be refused as
  // well.
  for (size_t length = 0; length < sealed.size(); ++length) {
    std::vector<unsigned char> truncated(sealed.begin(),
                                         sealed.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(Open(key, truncated, "Fellgate")) << "truncated to " << length;
  }
  std::vector<unsigned char> extended = sealed;
  extended.push_back(0);
  EXPECT_FALSE(Open(key, extended, "Fellgate")) << "byte appended";
}

TEST(UserKeyFile, CreatedOnceWithMode0600AndKeptAfterwards) {
  TempFolder folder;
  // Neither "data" nor "Velmora" exists yet, so creating the key has to create its folders too;
  // the inner one must come out with mode 0700.
  fs::path keyFile = folder.Path() / "data" / "Velmora" / "protection.key";
  EXPECT_FALSE(LoadUserKey(keyFile));
  EXPECT_FALSE(fs::exists(keyFile)) << "loading alone must not create a key";

  UserKey created = LoadOrCreateUserKey(keyFile);
  EXPECT_EQ(fs::file_size(keyFile), kUserKeySize);
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(keyFile.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second call must return the stored key. A new one would make everything sealed under the
  // first unreadable.
  EXPECT_TRUE(LoadOrCreateUserKey(keyFile) == created);
  std::optional<UserKey> loaded = LoadUserKey(keyFile);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded == created);
  // Counts the entries of the folder: exactly one means that only the key itself is there.
  EXPECT_EQ(std::distance(fs::directory_iterator(keyFile.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left beside the key";
}

TEST(UserKeyFile, RacingCreatorsAllEndWithTheSameKey) {
  TempFolder folder;
  fs::path keyFile = folder.Path() / "protection.key";
  constexpr int kRacers = 8;
  // Holds the threads back until all eight have arrived, so that they meet the missing file at
  // nearly the same moment.
  std::barrier start(kRacers);
  // Sized before the threads start: each writes only its own element, so no lock is needed, and
  // the joins below come before any reading.
  std::vector<std::optional<UserKey>> keys(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // An exception that left the thread's function would end the whole test program.
      try {
        keys[i] = LoadOrCreateUserKey(keyFile);
      } catch (const ProtectionError&) {
        // keys[i] stays empty and fails below
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRacers; ++i) {
    // Stops at the first empty entry. As i starts at 0, keys[0] is known to hold a key before any
    // other is compared with it.
    ASSERT_TRUE(keys[i]) << i;
    EXPECT_TRUE(*keys[i] == *keys[0]) << i;
  }
}

TEST(UserKeyFile, DamagedKeyFileIsNeitherUsedNorReplaced) {
  TempFolder folder;
  fs::path keyFile = folder.Path() / "protection.key";
  // The temporary stream is closed at the end of this statement, so the nine bytes are in the file
  // before it is loaded. The size check below expects the same nine.
  std::ofstream(keyFile) << "too short";
  EXPECT_THROW(LoadUserKey(keyFile), ProtectionError);
  EXPECT_THROW(LoadOrCreateUserKey(keyFile), ProtectionError);
  EXPECT_THROW(ProtectData(Bytes("secret"), "Fellgate", keyFile), ProtectionError);
  EXPECT_EQ(fs::file_size(keyFile), 9u);

  fs::remove(keyFile);
  fs::create_directory(keyFile);
  EXPECT_THROW(LoadOrCreateUserKey(keyFile), ProtectionError) << "a folder in the key's place";
  EXPECT_TRUE(fs::is_directory(keyFile));
}

// Another user's id, for files that only root can hand over.
constexpr uid_t kOtherUser = 65534;

// Looks at the path itself, not at the target of a link. The mask keeps the set-user-id and sticky
// bits, which perms::all would drop; modes 04600 and 01777 below need them.
fs::perms ModeOf(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

struct KeyFileCase {
  const char* name;
  std::function<void(const fs::path& key)> spoil;  // applied to a good key file
  const char* reason;                              // the refusal names it
  bool needsRoot = false;
};

// Someone who can put a key file of their own in the key's place could open
// everything protected under it; only the user's own private file is a key.
TEST(UserKeyFile, RefusedUnlessARegular32ByteFileOfTheUserWithMode0600) {
  const KeyFileCase cases[] = {
      {"readable by others", [](const fs::path& k) { fs::permissions(k, fs::perms(0644)); }, "0644"},
      {"readable by the group", [](const fs::path& k) { fs::permissions(k, fs::perms(0640)); }, "0640"},
      {"writable by others", [](const fs::path& k) { fs::permissions(k, fs::perms(0602)); }, "0602"},
      {"executable", [](const fs::path& k) { fs::permissions(k, fs::perms(0700)); }, "0700"},
      {"set-user-id", [](const fs::path& k) { ::chmod(k.c_str(), 04600); }, "4600"},
      {"another user's", [](const fs::path& k) { ASSERT_EQ(::chown(k.c_str(), kOtherUser, -1), 0); },
       "another user", true},
  };
  for (const KeyFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    TempFolder folder;
    const fs::path keyFile = folder.Path() / "protection.key";
    // Every case begins with a key file that is accepted, so the refusal can only come from what
    // spoil changes.
    LoadOrCreateUserKey(keyFile);
    const std::string bytes = ReadText(keyFile);
    c.spoil(keyFile);
    // Taken after the spoiling, so the last check shows that a refusal does not quietly repair the
    // mode.
    const fs::perms mode = ModeOf(keyFile);

    try {
      LoadUserKey(keyFile);
      ADD_FAILURE() << "the key was used";
    } catch (const ProtectionError& e) {
      // The message must name both the file and the cause, such as "0644", so that the user can
      // put it right.
      EXPECT_NE(std::string(e.what()).find(keyFile.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    EXPECT_THROW(LoadOrCreateUserKey(keyFile), ProtectionError);
    EXPECT_THROW(ProtectData(Bytes("secret"), "Fellgate", keyFile), ProtectionError);
    EXPECT_EQ(ReadText(keyFile), bytes) << "never replaced";
    EXPECT_EQ(ModeOf(keyFile), mode) << "never changed";
  }
}

struct KeyFolderCase {
  const char* name;
  fs::perms mode;
  bool otherOwner;
  bool accepted;
};

// A new key goes only into a folder that no one else can write to: there,
// another user could have swapped a key of their own in before or after.
TEST(UserKeyFile, NewKeyOnlyInAFolderNoOneElseCanWrite) {
  // Reading by others is accepted for the folder; writing by others is not. The sticky bit makes
  // no difference: 01777 is refused like 0777.
  const KeyFolderCase cases[] = {
      {"private", fs::perms(0700), false, true},
      {"readable by all", fs::perms(0755), false, true},
      {"writable by the group", fs::perms(0770), false, false},
      {"writable by all", fs::perms(0777), false, false},
      {"writable by all, sticky", fs::perms(01777), false, false},
      {"another user's", fs::perms(0700), true, false},
  };
  for (const KeyFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give a folder away
    TempFolder root;
    const fs::path folder = root.Path() / "data";
    fs::create_directory(folder);
    // Set in a step of its own because the umask would cut bits from the mode of a newly created
    // folder.
    fs::permissions(folder, c.mode);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(folder.c_str(), kOtherUser, -1), 0);
    }
    const fs::path keyFile = folder / "protection.key";
    if (c.accepted) {
      EXPECT_NO_THROW(LoadOrCreateUserKey(keyFile));
      EXPECT_TRUE(fs::exists(keyFile));
    } else {
      try {
        LoadOrCreateUserKey(keyFile);
        ADD_FAILURE() << "a key was made there";
      } catch (const ProtectionError& e) {
        EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
      }
      EXPECT_FALSE(fs::exists(keyFile));
    }
    EXPECT_EQ(ModeOf(folder), c.mode) << "the folder is reported, not changed behind the user's back";
  }
}

TEST(ProtectData, NeedsTheSameKeyFileToUnprotect) {
  TempFolder folder;
  fs::path mine = folder.Path() / "mine.key";
  fs::path other = folder.Path() / "other.key";
  std::vector<unsigned char> sealed = ProtectData(Bytes("secret"), "Fellgate", mine);
  EXPECT_EQ(UnprotectData(sealed, "Fellgate", mine), Bytes("secret"));

  // A missing key and a wrong key both give an empty result, not an exception. A damaged key file,
  // or no path at all when protecting, throws ProtectionError instead.
  EXPECT_FALSE(UnprotectData(sealed, "Fellgate", other)) << "missing key";
  EXPECT_FALSE(fs::exists(other)) << "unprotecting must not create a key";
  // Now the file exists but holds a different key, which turns the case of the missing key into
  // that of the wrong one.
  LoadOrCreateUserKey(other);
  EXPECT_FALSE(UnprotectData(sealed, "Fellgate", other)) << "another key";
  EXPECT_THROW(ProtectData(Bytes("secret"), "Fellgate", fs::path()), ProtectionError) << "no key file at all";
}

}  // namespace
}  // namespace wendmark::platform
