// Data protection bound to the local user: AES-256-GCM under a random key of
// 32 bytes that only the user can read (a 0600 file in the user's data folder).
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
#include <string_view>
#include <vector>

namespace wendmark::platform {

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

// The key stored in `keyFile`; nullopt when the file is missing or is not a
// regular file of exactly 32 bytes.
std::optional<UserKey> LoadUserKey(const std::filesystem::path& keyFile);

// As LoadUserKey; a missing file is first created (its folder too, 0700) with a
// fresh random key, mode 0600, atomically: of two processes that race, both end
// with the same key. A damaged key file is never replaced: that would make
// everything protected under it unreadable for good.
std::optional<UserKey> LoadOrCreateUserKey(const std::filesystem::path& keyFile);

// Encrypts `data` under `key` with `description` as associated data.
std::optional<std::vector<unsigned char>> Seal(const UserKey& key, std::span<const unsigned char> data,
                                               std::string_view description);

// Decrypts what Seal made; nullopt for a foreign key, another description or
// damaged input.
std::optional<std::vector<unsigned char>> Open(const UserKey& key, std::span<const unsigned char> sealed,
                                               std::string_view description);

// Seal under the key in `keyFile`, creating the key when missing.
std::optional<std::vector<unsigned char>> ProtectData(std::span<const unsigned char> data,
                                                      std::string_view description,
                                                      const std::filesystem::path& keyFile);

// Open under the key in `keyFile`; a missing key fails (and is not created).
std::optional<std::vector<unsigned char>> UnprotectData(std::span<const unsigned char> sealed,
                                                        std::string_view description,
                                                        const std::filesystem::path& keyFile);

}  // namespace wendmark::platform
