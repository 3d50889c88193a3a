// The block list of disposable-address domains, generated at build time from
// services/disposable_domains.txt.
#pragma once

#include <cstddef>
#include <string_view>

namespace wendmark::services {

extern const std::string_view kDisposableDomainList[];
extern const size_t kDisposableDomainCount;

}  // namespace wendmark::services
