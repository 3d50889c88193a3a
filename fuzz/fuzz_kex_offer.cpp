// A peer's first bytes (identification and KEXINIT), as the key exchange's
// relay reads them, and what is concluded from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/sftp/kex_offer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto offer = wendmark::sftp::ParseKexInitAfterIdentification(bytes)) {
    const std::string offered = wendmark::sftp::CiphersFor(&*offer);
    (void)wendmark::sftp::ExplainNoCommonMethod(*offer, offered);
    (void)wendmark::sftp::StrictKex(*offer, *offer);
  }
  (void)wendmark::sftp::ParseKexInit(bytes);
  return 0;
}
