#pragma once

#include <stdexcept>

namespace wendmark {

// The user's stop, noticed by the speed limiter after a sleep.
class ETransferCancelled : public std::runtime_error {
 public:
  ETransferCancelled() : std::runtime_error("Transfer cancelled by user") {}
};

}  // namespace wendmark
