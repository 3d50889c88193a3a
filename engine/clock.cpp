/*
 * Implements the clock over std::chrono and the calling thread's sleep, with one instance shared
 * by all callers.
 */
#include "engine/clock.h"

#include <chrono>
#include <thread>

namespace wendmark {
namespace {

class SteadyClock final : public IClock {
 public:
  uint32_t Ticks() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Keeps the low 32 bits, so the count starts again at 0 about every 49.7 days.
    return static_cast<uint32_t>(ms.count());
  }
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

std::shared_ptr<IClock> SystemClock() {
  static const std::shared_ptr<IClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace wendmark
