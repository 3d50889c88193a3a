// What can be told of an SSH private key file before it is opened: whether
// a passphrase protects it, and its public key where the file carries it in
// clear (OpenSSH's own format does, encrypted or not), so that the server
// can be asked whether it would take the key before anyone is asked for a
// passphrase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendmark::sftp {

struct KeyFileFacts {
  bool encrypted = false;
  // The public key in SSH wire format; empty when the file does not carry it.
  std::string publicBlob;
  // The bcrypt rounds that turn the passphrase into the key (OpenSSH's
  // format); 0 when the file names none.
  uint32_t kdfRounds = 0;
};

// The most bcrypt rounds a key file may ask for. ssh-keygen makes 16 unless
// told otherwise and each round takes milliseconds: a file asking for
// millions would hold the login for hours, and libssh cannot be stopped.
inline constexpr uint32_t kMaxKeyKdfRounds = 10'000;

// Nothing when the text is no private key file we know (OpenSSH's format,
// PEM or PKCS #8).
std::optional<KeyFileFacts> InspectKeyFile(std::string_view text);

}  // namespace wendmark::sftp
