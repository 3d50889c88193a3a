/*
 * Turns a password into text for storage and back: protect then encode, decode then unprotect,
 * with the same description passed both ways. A key that fails surfaces as ProtectionError,
 * prefixed with the direction that failed, while text that cannot be decoded or opened gives an
 * empty string.
 */
#include "settings/password.h"

#include <openssl/crypto.h>

#include <atomic>

#include "platform/data_protection.h"
#include "settings/data_locations.h"

namespace wendmark::settings {

std::string ProtectPassword(std::string_view password) {
  return ProtectPassword(password, ProtectionKeyFile());
}

std::string ProtectPassword(std::string_view password, const std::filesystem::path& keyFile) {
  if (password.empty()) return {};
  auto bytes = std::span(reinterpret_cast<const unsigned char*>(password.data()), password.size());
  try {
    return Base64UrlEncode(platform::ProtectData(bytes, kProtectionDescription, keyFile));
  } catch (const ProtectionError& e) {
    throw ProtectionError(std::string("the password cannot be protected: ") + e.what());
  }
}

std::string UnprotectPassword(std::string_view text) {
  // Tested here as well, so that an empty text returns before ProtectionKeyFile() is asked.
  if (text.empty()) return {};
  return UnprotectPassword(text, ProtectionKeyFile());
}

std::string UnprotectPassword(std::string_view text, const std::filesystem::path& keyFile) {
  if (text.empty()) return {};
  std::optional<std::vector<unsigned char>> sealed = Base64UrlDecode(text);
  if (!sealed || sealed->empty()) return {};
  std::optional<std::vector<unsigned char>> plain;
  try {
    plain = platform::UnprotectData(*sealed, kProtectionDescription, keyFile);
  } catch (const ProtectionError& e) {
    throw ProtectionError(std::string("the stored password cannot be read: ") + e.what());
  }
  if (!plain) return {};
  std::string password(plain->begin(), plain->end());
  // Overwrites the decrypted bytes before the vector frees them; the compiler may not drop this
  // call as it could a plain memset.
  OPENSSL_cleanse(plain->data(), plain->size());
  return password;
}

std::string KeyFileNote() {
  static std::atomic<bool> said{false};
  const platform::KeySourceReport report = platform::LastKeySource();
  if (report.source != platform::KeySource::File || report.detail.empty()) return {};
  // The order matters: exchange runs only when the keyring was not switched off, so that case does
  // not use up the single note. Being atomic, it lets one thread through.
  if (report.detail == platform::kKeyringSwitchedOff || said.exchange(true)) return {};
  return "Stored passwords are protected by a key file in the data folder (" + report.detail + ")";
}

}  // namespace wendmark::settings
