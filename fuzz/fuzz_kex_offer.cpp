// An SSH server's first bytes, as read to explain a failed key exchange.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/sftp/kex_offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto offer = wendmark::sftp::ParseServerKexOffer(bytes)) {
    (void)wendmark::sftp::ExplainNoCommonMethod(*offer);
  }
  return 0;
}
