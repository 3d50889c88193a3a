// Data protection bound to the local user: AES-256-GCM under a random key of
// 32 bytes that only the user can read: kept in the desktop's keyring when
// one runs (so a copied data folder alone does not open what it protects),
// else in a 0600 file of the user's in the user's data folder (any other
// file in its place is refused). A key file from before the keyring is moved
// into it, and removed once the keyring gives it back intact. The keyring is
// not used when WENDMARK_KEYRING is "off".
// Protected data made under another key, with another description, or damaged
// in any byte fails to open.
//
// Layout of protected data: nonce (12 random bytes, new for every call) |
// ciphertext (as long as the data) | GCM tag (16 bytes). The description is
// the associated data: authenticated, not stored.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wendmark::platform {

// Data cannot be protected, or a key file is there but refused. The text says
// why, naming the key file, and is fit to show the user.
class ProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr size_t kUserKeySize = 32;
inline constexpr size_t kProtectNonceSize = 12;
inline constexpr size_t kProtectTagSize = 16;

// The key in memory; wiped when destroyed. Never write it to a log.
class UserKey {
 public:
  explicit UserKey(std::span<const unsigned char, kUserKeySize> bytes);
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
  UserKey(UserKey&& other) noexcept;
  UserKey& operator=(UserKey&& other) noexcept;
  ~UserKey();

  const unsigned char* Data() const { return bytes_.data(); }
  bool operator==(const UserKey& other) const;

 private:
  std::array<unsigned char, kUserKeySize> bytes_{};
};

// The key stored in `keyFile`; nullopt when there is no such file. Throws
// ProtectionError when something is there that is not a key: a link, a
// folder, a fifo or any other non-regular file, a file of another user, a
// mode other than 0600, a size other than 32 bytes, or a file that cannot be
// read.
std::optional<UserKey> LoadUserKey(const std::filesystem::path& keyFile);

// As LoadUserKey; a missing file is first created (its folder too, 0700) with a
// fresh random key, mode 0600, atomically: of two processes that race, both end
// with the same key. A damaged key file is never replaced: that would make
// everything protected under it unreadable for good. No key is made in a
// folder that belongs to another user or that the group or others can write
// to (such a folder is left as it is). Throws ProtectionError when the key is
// refused or cannot be created.
UserKey LoadOrCreateUserKey(const std::filesystem::path& keyFile);

// Encrypts `data` under `key` with `description` as associated data.
std::optional<std::vector<unsigned char>> Seal(const UserKey& key, std::span<const unsigned char> data,
                                               std::string_view description);

// Decrypts what Seal made; nullopt for a foreign key, another description or
// damaged input.
std::optional<std::vector<unsigned char>> Open(const UserKey& key, std::span<const unsigned char> sealed,
                                               std::string_view description);

// Where the key of the last ProtectData or UnprotectData came from, and
// what is worth telling the user about it once.
enum class KeySource { None, Keyring, KeyringLocked, File };
struct KeySourceReport {
  KeySource source = KeySource::None;
  std::string detail;
};
KeySourceReport LastKeySource();
inline constexpr std::string_view kKeyringSwitchedOff = "the keyring is not used";

// Seal under the key in `keyFile`, creating the key when missing. Throws
// ProtectionError when that cannot be done (an empty `keyFile` included).
std::vector<unsigned char> ProtectData(std::span<const unsigned char> data, std::string_view description,
                                       const std::filesystem::path& keyFile);

// Open under the key in `keyFile`; nullopt for a missing key (which is not
// created), a foreign key or damaged data. Throws ProtectionError when the key
// file is refused (see LoadUserKey).
std::optional<std::vector<unsigned char>> UnprotectData(std::span<const unsigned char> sealed,
                                                        std::string_view description,
                                                        const std::filesystem::path& keyFile);

}  // namespace wendmark::platform
