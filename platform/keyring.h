// The desktop's keyring: the freedesktop Secret Service (GNOME Keyring,
// KWallet) through libsecret. Secrets are text, found by a name of ours.
// Nothing here ever asks the user to unlock: a locked keyring is reported as
// such, and every call gives up after a few seconds rather than hang on a
// keyring that does not answer.
#pragma once

#include <string>

namespace wendmark::platform {

struct KeyringResult {
  enum class State {
    Found,        // `secret` holds it
    NotFound,     // the keyring has no such secret
    Locked,       // it is there, or would go there, but the keyring is locked
    Unavailable,  // no Secret Service in this session (`detail` says why)
  };
  State state = State::Unavailable;
  std::string secret;
  std::string detail;
};

// The secret named `name` (with `folder`, the data folder it belongs to).
KeyringResult KeyringLookup(const std::string& name, const std::string& folder);
// Stores the secret under `name` and `folder` in the default keyring,
// replacing an earlier one; the result's state is Found on success.
KeyringResult KeyringStore(const std::string& name, const std::string& folder, const std::string& label,
                           const std::string& secret);

}  // namespace wendmark::platform
