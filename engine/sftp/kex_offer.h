// The methods this client offers in the SSH key exchange, what each side's
// first KEXINIT said (read from the bytes on the wire, before encryption
// starts), and the rule that keeps a session out of reach of the prefix
// truncation attack on the secure channel (Terrapin, CVE-2023-48795):
// ChaCha20-Poly1305 and encrypt-then-MAC modes only under strict key
// exchange, which both sides must have announced in their first KEXINIT.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendmark::sftp {

// The name lists of a KEXINIT message.
struct KexInit {
  std::vector<std::string> kex;
  std::vector<std::string> hostKeys;
  std::vector<std::string> ciphersToServer;
  std::vector<std::string> ciphersToClient;
  std::vector<std::string> macsToServer;
  std::vector<std::string> macsToClient;
};

// Ciphers, most preferred first: AES-GCM, then ChaCha20-Poly1305 (only when
// the server agrees to strict key exchange, see CiphersFor), then AES-CTR.
// No CBC, no arcfour, no 3DES.
inline constexpr std::string_view kOfferedCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,"
    "aes256-ctr";
// MACs, used only with AES-CTR (the AEAD ciphers carry their own). No
// encrypt-then-MAC mode is offered: with CTR they would need strict key
// exchange too, and the plain ones serve every server.
inline constexpr std::string_view kOfferedMacs = "hmac-sha2-256,hmac-sha2-512";
// The markers of strict key exchange in each side's key-exchange list.
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

// A KEXINIT payload (message number first). Nothing when it is not one or
// is cut short.
std::optional<KexInit> ParseKexInit(std::string_view payload);

// The first packet after the identification line in `received` (any lines
// before it, the line itself, then a binary packet), read as a KEXINIT.
// Nothing when the bytes hold no complete, well-formed one.
std::optional<KexInit> ParseKexInitAfterIdentification(std::string_view received);

// Both sides announced strict key exchange in their first KEXINIT.
bool StrictKex(const KexInit& client, const KexInit& server);

// The ciphers to offer a server that sent `server` as its first KEXINIT:
// all of kOfferedCiphers when it announces strict key exchange, otherwise
// (and when its KEXINIT is not known) all but ChaCha20-Poly1305.
std::string CiphersFor(const KexInit* server);

// Whether a cipher and MAC pair is open to the attack without strict key
// exchange.
bool NeedsStrictKex(std::string_view cipher, std::string_view mac);

// Why the methods agreed in each direction must not be used, naming them;
// empty when they may.
std::string TerrapinRefusal(std::string_view cipherIn, std::string_view macIn, std::string_view cipherOut,
                            std::string_view macOut, bool strictKex);

// Why no common cipher or MAC exists between `server` and what we offered,
// in the user's terms; empty when there is a common pair (the key exchange
// failed for another reason).
std::string ExplainNoCommonMethod(const KexInit& server, std::string_view ciphersOffered,
                                  std::string_view macsOffered = kOfferedMacs);

// Whether `name` is one of `list` (comma-separated).
bool InNameList(std::string_view list, std::string_view name);

}  // namespace wendmark::sftp
