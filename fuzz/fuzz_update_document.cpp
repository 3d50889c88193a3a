// Fuzzes the reading of the version document that the update server sends:
// any body gives a result without an exception, a crash or a deep recursion,
// and the result keeps the document's own rules: an error is one of the three
// kinds, a document that is read has the SHA-256 it names, the executable's
// address falls back to "url", and a release is a number or -1.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/update.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const wendmark::services::TUpdateInfo info = wendmark::services::ParseUpdateDocument(body);
  const std::string& error = info.Error;
  if (error == "json empty" || error.starts_with("json: ")) {
    // Nothing was read.
    Require(info.Version.empty() && info.URL.empty() && info.ExeURL.empty() && info.ExeSHA.empty() &&
            info.Release == -1 && info.ExeSize == 0);
    return 0;
  }
  Require(error.empty() || error == "version.json missing exe_sha256");
  Require(error.empty() == !info.ExeSHA.empty());
  Require(!info.ExeURL.empty() || info.URL.empty());
  Require(info.ExeSize >= -1 || body.find("exe_size") != std::string_view::npos);
  return 0;
}
