/*
 * Encrypts and decrypts data under one key per user, held in the keyring or in a private file.
 * ProtectData and UnprotectData first ask KeyFromKeyring for the key and turn to the key file when
 * it returns none; the key then goes to Seal or Open. Only the ProtectData path may make a new
 * key. A refused key is thrown as ProtectionError, while Seal and Open report failure as nullopt.
 * KeyFromKeyring records where the key came from in g_lastReport, under g_reportMutex, and
 * LastKeySource reads it afterwards.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/keyring.h"
#include "platform/unique_fd.h"

namespace wendmark::platform {
namespace fs = std::filesystem;

namespace {

// Lets CipherCtx free the OpenSSL context on each early return in Seal and Open.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes a buffer of key bytes when it goes out of scope.
template <size_t N>
struct WipedBytes {
  std::array<unsigned char, N> bytes{};
  WipedBytes() = default;
  // Not copyable, so the key bytes are not spread to a second buffer by accident.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  // A plain memset just before the buffer dies could be optimised away; OPENSSL_cleanse is not.
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// OpenSSL takes lengths as int: a size of 2147483648 would no longer fit, so Seal and Open test
// sizes here before they cast.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

std::string ErrnoText() { return std::generic_category().message(errno); }

// Throws in every case, so callers need no return after it. `why` continues the sentence after the
// path, as in "has mode 0644; only 0600 is accepted".
[[noreturn]] void RefuseKey(const fs::path& keyFile, const std::string& why) {
  throw ProtectionError("the protection key " + keyFile.string() + " " + why);
}

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the file type bits: a regular file's 0100644 is shown as "0644". Four octal
  // digits and the terminator fit in the buffer.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Only the user's own private file of the key's size is a key: a file that
// someone else owns or may write could hold a key they know. Anything else is
// refused, never replaced: that would make everything protected under the old
// key unreadable for good.
void CheckKeyFile(const fs::path& keyFile, const struct stat& info) {
  // The type comes first because lstat describes a link itself, so a link is refused here whatever
  // it points to.
  if (!S_ISREG(info.st_mode)) {
    RefuseKey(keyFile, "is " + std::string(FileKindName(info.st_mode)) + ", not a regular file");
  }
  if (info.st_uid != ::geteuid()) {
    RefuseKey(keyFile, "belongs to another user (user id " + std::to_string(info.st_uid) + ")");
  }
  // Compared as a whole, special bits included: 0400 and 04600 are refused just as 0644 is.
  if ((info.st_mode & 07777) != 0600) {
    RefuseKey(keyFile, "has mode " + ModeText(info.st_mode) + "; only 0600 is accepted");
  }
  if (info.st_size != static_cast<off_t>(kUserKeySize)) {
    RefuseKey(keyFile,
              "holds " + std::to_string(info.st_size) + " bytes instead of " + std::to_string(kUserKeySize));
  }
}

// A new key goes only where no one else can write: there, another user could
// swap in a key of their own. An existing folder is not tightened behind the
// user's back; the refusal says what is wrong.
void CheckKeyFolder(const fs::path& folder) {
  // stat follows links, unlike the lstat used for the key file, so a linked folder is judged by
  // the owner and mode of its target.
  struct stat info {};
  const std::string refusal = "; no protection key is made there";
  if (::stat(folder.c_str(), &info) != 0) {
    throw ProtectionError("the folder " + folder.string() + " cannot be examined: " + ErrnoText());
  }
  if (info.st_uid != ::geteuid()) {
    throw ProtectionError("the folder " + folder.string() + " belongs to another user (user id " +
                          std::to_string(info.st_uid) + ")" + refusal);
  }
  // Only write permission matters here: 0755 passes, 0775 and 0757 do not.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw ProtectionError("the folder " + folder.string() + " can be written by other users (mode " +
                          ModeText(info.st_mode) + ")" + refusal);
  }
}

}  // namespace

// The span's fixed extent makes an array of any other size a compile error, so no length check is
// needed at run time.
UserKey::UserKey(std::span<const unsigned char, kUserKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Moving an array only copies its bytes, so the source is wiped by hand; otherwise the key would
// stay behind in it. A moved-from UserKey holds zeros and must not be used as a key.
UserKey::UserKey(UserKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

UserKey& UserKey::operator=(UserKey&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

UserKey::~UserKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool UserKey::operator==(const UserKey& other) const {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a key matched.
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

std::optional<UserKey> LoadUserKey(const fs::path& keyFile) {
  // Examined before it is opened, so that nothing but a regular file is ever
  // opened; the same checks on the open file close the gap between the two.
  struct stat info {};
  if (::lstat(keyFile.c_str(), &info) != 0) {
    // Only a missing file counts as "no key". Any other error throws, so that LoadOrCreateUserKey
    // does not take an unreadable key for a missing one.
    if (errno == ENOENT) return std::nullopt;
    RefuseKey(keyFile, "cannot be examined: " + ErrnoText());
  }
  CheckKeyFile(keyFile, info);
  // The flags cover a file swapped after lstat: O_NOFOLLOW fails on a link, O_NONBLOCK keeps a
  // fifo from hanging the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  // O_CLOEXEC keeps the descriptor out of programs started later.
  UniqueFd fd(::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // The file was removed between lstat and open, which is the same as never having been there.
    if (errno == ENOENT) return std::nullopt;
    RefuseKey(keyFile, "cannot be read: " + ErrnoText());
  }
  if (::fstat(fd.Get(), &info) != 0) RefuseKey(keyFile, "cannot be read: " + ErrnoText());
  CheckKeyFile(keyFile, info);
  WipedBytes<kUserKeySize> key;
  size_t have = 0;
  // read may return fewer bytes than asked for, so it goes on from `have` until all 32 are in. A
  // signal that interrupts it only causes another try.
  while (have < key.bytes.size()) {
    ssize_t n = ::read(fd.Get(), key.bytes.data() + have, key.bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RefuseKey(keyFile, "cannot be read: " + ErrnoText());
    // The size was right at fstat, so an early end means the file was shortened since then; a
    // partial key is never returned.
    if (n == 0) RefuseKey(keyFile, "ended before its " + std::to_string(kUserKeySize) + " bytes");
    have += static_cast<size_t>(n);
  }
  return UserKey(key.bytes);
}

UserKey LoadOrCreateUserKey(const fs::path& keyFile) {
  if (keyFile.empty()) throw ProtectionError("there is no data folder to keep the protection key in");
  // UserKey cannot be copied and *key is an lvalue, so the move has to be spelled out.
  if (std::optional<UserKey> key = LoadUserKey(keyFile)) return std::move(*key);
  // A bare file name has an empty parent path; "." stands for the current folder, so that there is
  // a folder to create and check.
  const fs::path folder = keyFile.has_parent_path() ? keyFile.parent_path() : fs::path(".");
  if (!CreatePrivateFolders(folder)) {
    throw ProtectionError("the folder " + folder.string() + " for the protection key cannot be created");
  }
  // Checked after the creation step, so a folder that already existed is examined as well as a new
  // one.
  CheckKeyFolder(folder);

  WipedBytes<kUserKeySize> fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
    throw ProtectionError("no random bytes for a new protection key");
  }
  try {
    // Written complete under a temporary name and linked into place, so no
    // reader ever sees a partial key; whoever loses the race reads the winner's.
    CreateFileExclusively(
        keyFile, std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size()),
        0600);
  } catch (const std::system_error& e) {
    // Callers get a ProtectionError that names the key file in place of the bare system error.
    throw ProtectionError("the protection key " + keyFile.string() +
                          " cannot be created: " + e.code().message());
  }
  // Read back from disk instead of returning `fresh`, since another process may have put its key
  // there first. The file also passes the same checks as an older one.
  if (std::optional<UserKey> key = LoadUserKey(keyFile)) return std::move(*key);
  throw ProtectionError("the protection key " + keyFile.string() + " disappeared as soon as it was made");
}

std::optional<std::vector<unsigned char>> Seal(const UserKey& key, std::span<const unsigned char> data,
                                               std::string_view description) {
  if (!FitsInt(data.size()) || !FitsInt(description.size())) return std::nullopt;
  // For 5 bytes of data: 12 + 5 + 16 = 33 bytes, with the ciphertext at offset 12 and the tag at
  // 17.
  std::vector<unsigned char> out(kProtectNonceSize + data.size() + kProtectTagSize);
  unsigned char* nonce = out.data();
  unsigned char* cipher = nonce + kProtectNonceSize;
  unsigned char* tag = cipher + data.size();
  // A nonce must not repeat under the same key, since GCM then loses both secrecy and
  // authenticity; hence new random bytes on every call.
  if (RAND_bytes(nonce, static_cast<int>(kProtectNonceSize)) != 1) return std::nullopt;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: choose the cipher, set the nonce length, and only then hand over key and
  // nonce. The update with a null output feeds the description in as associated data, which is
  // authenticated but produces no output.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kProtectNonceSize), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.Data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(description.data()),
                        static_cast<int>(description.size())) != 1) {
    return std::nullopt;
  }
  if (!data.empty() &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, data.data(), static_cast<int>(data.size())) != 1) {
    return std::nullopt;
  }
  // The tag exists only once encryption is finalised. GCM adds no padding, so the final call
  // writes nothing at the end of the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + data.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kProtectTagSize), tag) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<unsigned char>> Open(const UserKey& key, std::span<const unsigned char> sealed,
                                               std::string_view description) {
  // The shortest valid input is 12 + 16 = 28 bytes, which is sealed empty data. Anything shorter
  // would make the subtraction below wrap around to a huge size.
  if (sealed.size() < kProtectNonceSize + kProtectTagSize || !FitsInt(sealed.size()) ||
      !FitsInt(description.size())) {
    return std::nullopt;
  }
  const size_t plainSize = sealed.size() - kProtectNonceSize - kProtectTagSize;
  const unsigned char* nonce = sealed.data();
  const unsigned char* cipher = nonce + kProtectNonceSize;
  // OpenSSL takes the expected tag through a non-const pointer.
  std::array<unsigned char, kProtectTagSize> tag{};
  std::copy_n(cipher + plainSize, kProtectTagSize, tag.begin());

  std::vector<unsigned char> plain(plainSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kProtectNonceSize), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.Data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(description.data()),
                        static_cast<int>(description.size())) != 1) {
    return std::nullopt;
  }
  // Skipped for empty data: an empty vector's data() may be null, and OpenSSL takes a null output
  // to mean associated data.
  if (plainSize > 0 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(plainSize)) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  // The expected tag has to be set before the final call, which compares it. Until that succeeds,
  // `plain` is unverified.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kProtectTagSize), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + plainSize, &len) != 1) {
    // Authentication failed: nothing of the unverified plaintext leaves here.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

namespace {

// Store and lookup must use the same name, or a stored key is not found again.
constexpr const char* kKeyringName = "password-key";

// Only the exact value "off" switches the keyring off; unset, empty or "OFF" leaves it on.
bool KeyringWanted() {
  const char* setting = std::getenv("WENDMARK_KEYRING");
  return setting == nullptr || std::string_view(setting) != "off";
}

std::string Hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first: the byte 0xa5 gives 10 and 5, so "a5".
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

// The reverse of Hex, accepting just what Hex writes: 64 lowercase digits. Anything else gives
// nullopt, and the bytes decoded so far are wiped.
std::optional<UserKey> FromHex(const std::string& text) {
  if (text.size() != kUserKeySize * 2) return std::nullopt;
  WipedBytes<kUserKeySize> key;
  for (size_t i = 0; i < kUserKeySize; ++i) {
    unsigned value = 0;
    for (char c : {text[2 * i], text[2 * i + 1]}) {
      // For "3f" the value goes 0, 3, 48, then 48 | 15 = 63.
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    key.bytes[i] = static_cast<unsigned char>(value);
  }
  return UserKey(key.bytes);
}

// Takes the text by value, so callers must move it in: with a copy, the original would keep its
// secret. Assigning the empty result back leaves the caller's string in a known state.
std::string Wiped(std::string text) {
  OPENSSL_cleanse(text.data(), text.size());
  return {};
}

// One report for the whole process: a later call, from whichever thread, overwrites it.
KeySourceReport g_lastReport;
std::mutex g_reportMutex;

void Report(KeySource source, std::string detail) {
  std::lock_guard lock(g_reportMutex);
  g_lastReport = {source, std::move(detail)};
}

// The key of `keyFile`'s data folder as the keyring holds it. A key file of
// an earlier version is moved into the keyring first, and removed only once
// the keyring gives it back intact. Without a keyring (or with it switched
// off), nothing: the file serves. A locked keyring throws: what it protects
// stays locked, and nothing is written in its place.
std::optional<UserKey> KeyFromKeyring(const fs::path& keyFile, bool create) {
  if (!KeyringWanted()) {
    Report(KeySource::File, std::string(kKeyringSwitchedOff));
    return std::nullopt;
  }
  // Despite its name, this is the full path of the key file. Made absolute and normalised,
  // "data/../key" in /home/u becomes "/home/u/key", so different spellings share one entry. Links
  // are not resolved.
  const std::string folder = fs::absolute(keyFile).lexically_normal().string();
  const std::string label = "Wendmark password key (" + folder + ")";
  KeyringResult found = KeyringLookup(kKeyringName, folder);
  switch (found.state) {
    case KeyringResult::State::Unavailable:
      Report(KeySource::File, found.detail);
      return std::nullopt;
    case KeyringResult::State::Locked:
      Report(KeySource::KeyringLocked, found.detail);
      throw ProtectionError(
          "the keyring is locked: the stored passwords stay as they are until it is unlocked");
    case KeyringResult::State::Found: {
      std::optional<UserKey> key = FromHex(found.secret);
      // Wiped before the check below, so the secret is gone even when that throws.
      found.secret = Wiped(std::move(found.secret));
      // Throwing matters here: nullopt would send ProtectData on to a key file and so to a
      // different key.
      if (!key) throw ProtectionError("the protection key in the keyring is damaged");
      // A file left from a move that did not finish: gone once it matches.
      std::optional<UserKey> leftover = LoadUserKey(keyFile);
      // A file with a different key is left alone, since data may still depend on it; the
      // keyring's key is the one used.
      if (leftover && *leftover == *key) fs::remove(keyFile);
      Report(KeySource::Keyring, {});
      return key;
    }
    case KeyringResult::State::NotFound:
      break;
  }
  // An existing file is moved even when `create` is false, so a mere UnprotectData can trigger the
  // move.
  std::optional<UserKey> key = LoadUserKey(keyFile);
  const bool moving = key.has_value();
  if (!key) {
    if (!create) {
      Report(KeySource::Keyring, {});
      return std::nullopt;
    }
    WipedBytes<kUserKeySize> fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
      throw ProtectionError("no random bytes for a new protection key");
    }
    key.emplace(fresh.bytes);
  }
  std::string text = Hex(key->Data(), kUserKeySize);
  KeyringResult stored = KeyringStore(kKeyringName, folder, label, text);
  text = Wiped(std::move(text));
  if (stored.state != KeyringResult::State::Found) {
    Report(stored.state == KeyringResult::State::Locked ? KeySource::KeyringLocked : KeySource::File,
           stored.detail);
    // A new key that could not be stored is dropped here, and LoadOrCreateUserKey makes its own.
    if (moving) return key;  // the file stays the key's home
    return std::nullopt;     // a new key goes into a file
  }
  stored.secret = Wiped(std::move(stored.secret));
  // A fresh lookup shows what the keyring really holds, which a successful store alone does not
  // prove.
  KeyringResult back = KeyringLookup(kKeyringName, folder);
  std::optional<UserKey> returned =
      back.state == KeyringResult::State::Found ? FromHex(back.secret) : std::nullopt;
  back.secret = Wiped(std::move(back.secret));
  // The test for an empty result comes first, since dereferencing an empty optional is undefined.
  if (!returned || !(*returned == *key)) {
    Report(KeySource::File, "the keyring did not give the key back intact");
    if (moving) return key;
    return std::nullopt;
  }
  if (moving) fs::remove(keyFile);
  // The detail is filled only after a move, so ordinary use gives the user nothing to read.
  Report(KeySource::Keyring,
         moving ? "the protection key moved from " + keyFile.string() + " into the keyring" : std::string());
  return key;
}

}  // namespace

KeySourceReport LastKeySource() {
  // The copy is made under the lock, so source and detail belong to the same report.
  std::lock_guard lock(g_reportMutex);
  return g_lastReport;
}

std::vector<unsigned char> ProtectData(std::span<const unsigned char> data, std::string_view description,
                                       const fs::path& keyFile) {
  if (keyFile.empty()) throw ProtectionError("there is no data folder to keep the protection key in");
  std::optional<UserKey> fromKeyring = KeyFromKeyring(keyFile, true);
  // The key file is touched here only when the keyring yields no key; a locked or damaged keyring
  // entry has already thrown.
  UserKey key = fromKeyring ? std::move(*fromKeyring) : LoadOrCreateUserKey(keyFile);
  std::optional<std::vector<unsigned char>> sealed = Seal(key, data, description);
  if (!sealed) throw ProtectionError("the data could not be encrypted");
  return std::move(*sealed);
}

std::optional<std::vector<unsigned char>> UnprotectData(std::span<const unsigned char> sealed,
                                                        std::string_view description,
                                                        const fs::path& keyFile) {
  if (keyFile.empty()) return std::nullopt;
  std::optional<UserKey> key = KeyFromKeyring(keyFile, false);
  // Uses LoadUserKey and not LoadOrCreateUserKey: a new key could not open anything sealed
  // earlier.
  if (!key) key = LoadUserKey(keyFile);
  if (!key) return std::nullopt;
  return Open(*key, sealed, description);
}

}  // namespace wendmark::platform
