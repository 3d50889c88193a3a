// What can be told of an SSH private key file before it is opened: whether
// a passphrase protects it, and its public key where the file carries it in
// clear (OpenSSH's own format does, encrypted or not), so that the server
// can be asked whether it would take the key before anyone is asked for a
// passphrase.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendmark::sftp {

struct KeyFileFacts {
  bool encrypted = false;
  // The public key in SSH wire format; empty when the file does not carry it.
  std::string publicBlob;
};

// Nothing when the text is no private key file we know (OpenSSH's format,
// PEM or PKCS #8).
std::optional<KeyFileFacts> InspectKeyFile(std::string_view text);

}  // namespace wendmark::sftp
