// Base64 as OpenSSH's files and fingerprints write it (OpenSSL's encoder).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendmark::sftp {

// With "=" padding unless `padding` is false (fingerprints drop it).
std::string Base64Encode(std::string_view data, bool padding = true);
// Nothing for text that is not whole base64 quads.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace wendmark::sftp
