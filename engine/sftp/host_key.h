// An SSH server's host key as presented during the key exchange, and what
// the key store concluded about it.
#pragma once

#include <string>

namespace wendmark::sftp {

struct ServerHostKey {
  std::string host;         // as the user typed it
  int port = 22;            // where it was presented
  std::string blob;         // the key in SSH wire format
  std::string algorithm;    // the key's type as the wire names it ("ssh-ed25519", "ecdsa-sha2-nistp256")
  std::string typeName;     // "ED25519", "ECDSA", "RSA", as OpenSSH names them
  std::string fingerprint;  // "SHA256:..." as OpenSSH prints it
};

// What the key check concluded before the handler was asked.
enum class HostKeyCheck { Match, Mismatch, NotFound };

// The key type named at the start of an SSH wire-format key; empty when the
// blob does not start with one.
std::string KeyAlgorithmOf(const std::string& blob);
// "ED25519", "ECDSA", "RSA", "DSA" for a key type; the type itself otherwise.
std::string KeyTypeName(const std::string& algorithm);

}  // namespace wendmark::sftp
