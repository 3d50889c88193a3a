// Passphrases of SSH key files that the user chose to remember: protected
// like passwords, in settings.ini's [KeyPassphrases], one per key file (the
// key is the file's path, base64url-encoded so that any path fits a key).
#pragma once

#include <filesystem>
#include <string>

namespace wendmark::settings {

// Throws ProtectionError when it cannot be protected (nothing is written),
// IniError when the file cannot be written.
void RememberKeyPassphrase(const std::filesystem::path& settingsFile,
                           const std::filesystem::path& protectionKey, const std::string& keyFile,
                           const std::string& passphrase);
// Empty when none is remembered or it cannot be opened.
std::string RememberedKeyPassphrase(const std::filesystem::path& settingsFile,
                                    const std::filesystem::path& protectionKey, const std::string& keyFile);
void ForgetKeyPassphrase(const std::filesystem::path& settingsFile, const std::string& keyFile);

}  // namespace wendmark::settings
