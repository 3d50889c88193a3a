// What an SSH server offers in its first key-exchange message, read from the
// bytes it sent before encryption starts. Used to say exactly why no common
// cipher or MAC could be agreed on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendmark::sftp {

struct KexOffer {
  std::vector<std::string> ciphersToServer;
  std::vector<std::string> ciphersToClient;
  std::vector<std::string> macsToServer;
  std::vector<std::string> macsToClient;
};

// The ciphers and MACs this client offers, most preferred first. None of
// them is open to the prefix-truncation attack on the secure channel
// (CVE-2023-48795): no ChaCha20-Poly1305, no CBC, no encrypt-then-MAC.
inline constexpr std::string_view kOfferedCiphers = "aes128-ctr,aes256-ctr,aes192-ctr";
inline constexpr std::string_view kOfferedMacs = "hmac-sha2-256,hmac-sha2-512";

// The server's offer from `received`: its identification line (and any
// lines before it), then its unencrypted KEXINIT packet. Nothing when the
// bytes hold no complete, well-formed KEXINIT.
std::optional<KexOffer> ParseServerKexOffer(std::string_view received);

// Why no common cipher or MAC exists with `offer`, in the user's terms; empty
// when there is a common pair (the key exchange failed for another reason).
std::string ExplainNoCommonMethod(const KexOffer& offer);

// Whether `name` is one of `list` (comma-separated).
bool InNameList(std::string_view list, std::string_view name);

}  // namespace wendmark::sftp
