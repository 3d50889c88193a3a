// An SSH server's host key as presented during the key exchange, and what
// the known host keys said of it.
#pragma once

#include <filesystem>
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

// What the key check concluded before the handler was asked. Revoked: the
// key is marked @revoked for the host; it is never accepted.
enum class HostKeyCheck { Match, Mismatch, NotFound, Revoked };

struct HostKeyLookup {
  HostKeyCheck check = HostKeyCheck::NotFound;
  // Mismatch: the key stored for the host (one of the presented key's type
  // when there is one), and where. Revoked: where it is marked.
  std::string knownTypeName;
  std::string knownFingerprint;
  std::filesystem::path knownFile;
  int knownLine = 0;
};

// The name a key is filed under in known_hosts, as OpenSSH files it: the
// host alone for port 22, "[host]:port" for any other.
std::string KnownHostsName(const std::string& host, int port);
// The key type named at the start of an SSH wire-format key; empty when the
// blob does not start with one.
std::string KeyAlgorithmOf(const std::string& blob);
// "ED25519", "ECDSA", "RSA", "DSA" for a key type; the type itself otherwise.
std::string KeyTypeName(const std::string& algorithm);
// "SHA256:" and the unpadded base64 of the key's SHA-256, as OpenSSH prints
// it.
std::string KeyFingerprint(const std::string& blob);

}  // namespace wendmark::sftp
