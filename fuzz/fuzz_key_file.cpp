// Fuzzes what the SSH login does with a private key file: the file is
// inspected, its public key (when it carries one) imported, then the private
// key opened, without a passphrase and with the one the input gives. The
// input's first line is that passphrase; the rest is the file.
//
// Checked: a key that opens only with a passphrase was said to be encrypted
// (the login asks for none otherwise); a key that opens without one was not
// said to be encrypted (the login would ask for a passphrase it does not
// need, and keep whatever was typed).
#include <libssh/libssh.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sftp/base64.h"
#include "engine/sftp/host_key.h"
#include "engine/sftp/key_file.h"

namespace {

using namespace wendmark::sftp;

// ssh-keygen's own default is 16.
constexpr uint32_t kFuzzKdfRounds = 64;
static_assert(kFuzzKdfRounds <= kMaxKeyKdfRounds);

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// Whether libssh opens `text` as a private key with `passphrase`. The login
// passes none for a key said to be clear; here an empty one stands for it,
// as with none OpenSSL asks for a PEM file's passphrase on the terminal.
bool Opens(const std::string& text, const std::string& passphrase) {
  ssh_key key = nullptr;
  const bool opened =
      ssh_pki_import_privkey_base64(text.c_str(), passphrase.c_str(), nullptr, nullptr, &key) == SSH_OK;
  if (key != nullptr) ssh_key_free(key);
  return opened;
}

}  // namespace

// libssh 0.10 leaks a few bytes when it refuses some damaged OpenSSH keys;
// that is its own, and the login meets it once per refused file at most.
extern "C" const char* __lsan_default_suppressions() { return "leak:libssh.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lineEnd = std::min(input.find('\n'), input.size());
  const std::string passphrase(input.substr(0, lineEnd));
  const std::string text(input.substr(std::min(lineEnd + 1, input.size())));

  const std::optional<KeyFileFacts> facts = InspectKeyFile(text);
  // The login refuses a file that asks for more rounds than kMaxKeyKdfRounds;
  // below that, a costly file is slow by its own choice and only slows this down.
  if (facts && facts->kdfRounds > kFuzzKdfRounds) return 0;
  if (facts && !facts->publicBlob.empty()) {
    ssh_key publicKey = nullptr;
    ssh_pki_import_pubkey_base64(Base64Encode(facts->publicBlob).c_str(),
                                 ssh_key_type_from_name(KeyAlgorithmOf(facts->publicBlob).c_str()),
                                 &publicKey);
    if (publicKey != nullptr) ssh_key_free(publicKey);
  }

  // The login hands libssh the file and the passphrase as C strings: with a
  // NUL in either, libssh and the inspection would not see the same text.
  if (text.find('\0') != std::string::npos || passphrase.find('\0') != std::string::npos) return 0;
  // A file the login does not take is not opened: libssh itself reads some
  // that OpenSSH refuses (base64 going on after its padding).
  if (!facts) return 0;
  const bool opensBare = Opens(text, "");
  if (facts->encrypted) {
    Require(!opensBare);
    (void)Opens(text, passphrase);
  } else if (!opensBare) {
    Require(!Opens(text, passphrase));
  }
  return 0;
}
