/*
 * Seals the passphrase of a key file with ProtectPassword and stores the text through IniFile,
 * under an entry name derived from the key file's path. Reading takes the same steps backwards and
 * turns a failure into an empty result, whereas storing lets it reach the caller.
 */
#include "settings/key_passphrases.h"

#include <span>

#include "settings/ini_file.h"
#include "settings/password.h"

namespace wendmark::settings {

namespace {

constexpr std::string_view kSection = "KeyPassphrases";

// Encodes the path's bytes just as given, so "/a" becomes "L2E", and two spellings of one path
// make two entries.
std::string KeyName(const std::string& keyFile) {
  return Base64UrlEncode(std::span(reinterpret_cast<const unsigned char*>(keyFile.data()), keyFile.size()));
}

}  // namespace

void RememberKeyPassphrase(const std::filesystem::path& settingsFile,
                           const std::filesystem::path& protectionKey, const std::string& keyFile,
                           const std::string& passphrase) {
  // An empty passphrase leaves an entry stored earlier in place.
  if (keyFile.empty() || passphrase.empty()) return;
  const std::string sealed = ProtectPassword(passphrase, protectionKey);
  IniFile(settingsFile).WriteString(kSection, KeyName(keyFile), sealed);
}

std::string RememberedKeyPassphrase(const std::filesystem::path& settingsFile,
                                    const std::filesystem::path& protectionKey, const std::string& keyFile) {
  if (keyFile.empty()) return {};
  try {
    const std::string sealed = IniFile(settingsFile).ReadString(kSection, KeyName(keyFile), "");
    return UnprotectPassword(sealed, protectionKey);
  } catch (const std::exception&) {
    return {};  // a locked keyring or an unusable file: asked for instead
  }
}

void ForgetKeyPassphrase(const std::filesystem::path& settingsFile, const std::string& keyFile) {
  IniFile file(settingsFile);
  // Checked first so that forgetting an entry that was never stored asks for no write.
  if (file.ValueExists(kSection, KeyName(keyFile))) file.DeleteKey(kSection, KeyName(keyFile));
}

}  // namespace wendmark::settings
