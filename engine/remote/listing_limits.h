// Bounds on what one remote listing may hold, the same for every protocol:
// far above any real folder, so that a hostile or broken server is refused
// rather than allowed to fill the memory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace wendmark {

struct ListingLimits {
  static constexpr size_t kMaxEntries = 1'000'000;
  // Of one line (FTP) or one name (SFTP).
  static constexpr size_t kMaxLineBytes = size_t{1} << 20;
  // The names of all entries together.
  static constexpr size_t kMaxNameBytes = size_t{256} << 20;
};

// A listing past one of the bounds; its text says which.
class ListingTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  static ListingTooLarge Entries() {
    return ListingTooLarge("the listing has more than " + std::to_string(ListingLimits::kMaxEntries) +
                           " entries");
  }
  static ListingTooLarge Line() {
    return ListingTooLarge("a listing line is longer than " + std::to_string(ListingLimits::kMaxLineBytes) +
                           " bytes");
  }
  static ListingTooLarge Names() {
    return ListingTooLarge("the listing's names take more than " +
                           std::to_string(ListingLimits::kMaxNameBytes >> 20) + " MiB");
  }
};

}  // namespace wendmark
