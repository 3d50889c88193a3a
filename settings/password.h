// Stored passwords: protected under the user's key (platform data protection)
// and written as base64url text without "=", so that the text holds no
// character an INI value or a URL would have to escape.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data_protection.h"

namespace wendmark::settings {

// Why a password could not be protected, or why the key to open one is refused.
using ProtectionError = platform::ProtectionError;

// The description bound to every protected password.
inline constexpr std::string_view kProtectionDescription = "Fellgate";

// RFC 4648 base64url ("-" and "_"), without "=" and without line breaks.
// (Both base64url routines live in base64url.cpp, free of data protection.)
std::string Base64UrlEncode(std::span<const unsigned char> bytes);

// Decodes base64url with or without its "=" (the standard "+" and "/" are
// taken too); nullopt for any other character or an impossible length.
std::optional<std::vector<unsigned char>> Base64UrlDecode(std::string_view text);

// The protected text of `password`; empty for an empty password, which needs
// no key. Throws ProtectionError when the password cannot be protected (the
// key is refused or cannot be made): never an empty text in its place. Uses
// the key of the data locations in force.
std::string ProtectPassword(std::string_view password);
std::string ProtectPassword(std::string_view password, const std::filesystem::path& keyFile);

// The password of a protected text; empty for an empty text, damaged text,
// text protected under another key, or a missing key. Throws ProtectionError
// when a key file is there but refused.
std::string UnprotectPassword(std::string_view text);
std::string UnprotectPassword(std::string_view text, const std::filesystem::path& keyFile);

// Once per run, after a password was opened or protected with the key file
// because no keyring answered: a line saying so for the log. Empty otherwise.
std::string KeyFileNote();

}  // namespace wendmark::settings
