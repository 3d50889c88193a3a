// Time as the worker sees it: 32-bit millisecond ticks (differences taken
// modulo 2^32, so wrap-around is harmless) and sleeping. A seam, so that
// keep-alive and speed-limit behaviour is tested without waiting.
#pragma once

#include <cstdint>
#include <memory>

namespace wendmark {

class IClock {
 public:
  virtual ~IClock() = default;
  virtual uint32_t Ticks() = 0;
  virtual void Sleep(uint32_t ms) = 0;
};

std::shared_ptr<IClock> SystemClock();

}  // namespace wendmark
