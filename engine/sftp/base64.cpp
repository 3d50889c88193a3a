/*
 * Wraps OpenSSL's block encoder and decoder, and cuts their output to the length that really holds
 * data.
 */
#include "engine/sftp/base64.h"

#include <openssl/evp.h>

namespace wendmark::sftp {

std::string Base64Encode(std::string_view data, bool padding) {
  // Each started group of three bytes takes four characters, and the extra one is for the NUL that
  // EVP_EncodeBlock writes: 4 bytes need 8 + 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (!padding) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Empty text is refused as well, so a key field that is absent counts as unreadable.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

}  // namespace wendmark::sftp
