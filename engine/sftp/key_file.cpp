#include "engine/sftp/key_file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdint>

#include "engine/sftp/base64.h"

namespace wendmark::sftp {

namespace {

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

// SSH wire integers and strings, read from the front.
bool TakeUint32(std::string_view& data, uint32_t& out) {
  if (data.size() < 4) return false;
  out = (uint32_t{static_cast<unsigned char>(data[0])} << 24) |
        (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
        (uint32_t{static_cast<unsigned char>(data[2])} << 8) | uint32_t{static_cast<unsigned char>(data[3])};
  data.remove_prefix(4);
  return true;
}

bool TakeString(std::string_view& data, std::string_view& out) {
  uint32_t length = 0;
  std::string_view rest = data;
  if (!TakeUint32(rest, length) || length > rest.size()) return false;
  out = rest.substr(0, length);
  data = rest.substr(length);
  return true;
}

std::optional<KeyFileFacts> InspectOpenSsh(std::string_view text) {
  const size_t end = text.find(kOpenSshEnd);
  if (end == std::string_view::npos) return std::nullopt;
  std::string base64;
  for (char c : text.substr(0, end)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') base64 += c;
  }
  const std::optional<std::string> decoded = Base64Decode(base64);
  if (!decoded) return std::nullopt;
  std::string_view data(*decoded);
  if (data.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  data.remove_prefix(kMagic.size());
  std::string_view cipher, kdf, kdfOptions, publicKey;
  if (!TakeString(data, cipher) || !TakeString(data, kdf) || !TakeString(data, kdfOptions)) {
    return std::nullopt;
  }
  if (data.size() < 4) return std::nullopt;
  data.remove_prefix(4);  // the number of keys: the first is the one used
  if (!TakeString(data, publicKey) || publicKey.empty()) return std::nullopt;
  KeyFileFacts facts;
  facts.encrypted = cipher != "none";
  facts.publicBlob = std::string(publicKey);
  // bcrypt's options: the salt, then the rounds.
  std::string_view salt;
  if (kdf == "bcrypt" && TakeString(kdfOptions, salt)) TakeUint32(kdfOptions, facts.kdfRounds);
  return facts;
}

// Whether OpenSSL, reading PEM or PKCS #8 text as it does for libssh, asks
// for a passphrase: its own headers decide, however they are spaced. Nothing
// is decrypted, and OpenSSL never asks on the terminal (as it does when no
// one answers for it).
bool PemAsksForPassphrase(std::string_view text) {
  if (text.size() > INT_MAX) return false;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return false;
  bool asked = false;
  pem_password_cb* answer = [](char*, int, int, void* flag) {
    *static_cast<bool*>(flag) = true;
    return -1;
  };
  EVP_PKEY_free(PEM_read_bio_PrivateKey(bio, nullptr, answer, &asked));
  BIO_free(bio);
  ERR_clear_error();  // a refused or damaged key leaves nothing for others to read
  return asked;
}

}  // namespace

std::optional<KeyFileFacts> InspectKeyFile(std::string_view text) {
  const size_t begin = text.find(kOpenSshBegin);
  if (begin != std::string_view::npos) return InspectOpenSsh(text.substr(begin + kOpenSshBegin.size()));
  const size_t pem = text.find("-----BEGIN ");
  if (pem == std::string_view::npos || text.find(" PRIVATE KEY-----", pem) == std::string_view::npos) {
    return std::nullopt;
  }
  return KeyFileFacts{PemAsksForPassphrase(text), {}};
}

}  // namespace wendmark::sftp
