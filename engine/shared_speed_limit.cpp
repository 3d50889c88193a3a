/*
 * Turns bytes moved into waiting time. Charge pushes a shared paid-until mark ahead by what the
 * bytes cost at the limit and returns the distance from now to that mark, at most 60000 ms.
 */
#include "engine/shared_speed_limit.h"

#include <algorithm>

namespace wendmark {

SharedSpeedLimit::SharedSpeedLimit(std::shared_ptr<IClock> clock)
    : clock_(clock ? std::move(clock) : SystemClock()) {}

uint32_t SharedSpeedLimit::Charge(int64_t bytes) {
  const int64_t limit = limit_.load();
  const uint32_t tick = clock_->Ticks();
  std::lock_guard lock(mutex_);
  if (started_) nowUs_ += int64_t{static_cast<uint32_t>(tick - lastTick_)} * 1000;
  lastTick_ = tick;
  if (limit <= 0 || bytes <= 0) {
    started_ = limit > 0;
    return 0;
  }
  if (!started_) {
    started_ = true;
    paidUntilUs_ = nowUs_;
  }
  // At limit 1024, 1048576 bytes cost 1000000 us: a wait of 1000 ms from idle, 2000 for a second
  // such charge at once.
  paidUntilUs_ = std::max(paidUntilUs_, nowUs_) + bytes * 1000000 / (limit * 1024);
  const int64_t waitMs = (paidUntilUs_ - nowUs_) / 1000;
  return static_cast<uint32_t>(std::min<int64_t>(waitMs, 60000));
}

int64_t SharedSpeedLimit::BlockBytes() const {
  const int64_t limit = limit_.load();
  if (limit <= 0) return 0;
  return std::max<int64_t>(4096, limit * 256);
}

}  // namespace wendmark
