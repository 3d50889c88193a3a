// One speed limit for several transfers that run at once (the connections of
// a transfer queue): every byte any of them moves is charged to one budget,
// so N transfers together keep the limit rather than N times it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/clock.h"

namespace wendmark {

class SharedSpeedLimit {
 public:
  explicit SharedSpeedLimit(std::shared_ptr<IClock> clock = {});

  // KiB per second; 0 or less: no limit. Any thread, at any time.
  void SetLimitKBps(int32_t kbps) { limit_.store(kbps); }
  int32_t LimitKBps() const { return limit_.load(); }

  // `bytes` have just moved: how many milliseconds the caller waits before
  // it moves more. A budget left unused while nothing moved is not saved up.
  uint32_t Charge(int64_t bytes);

  // The most bytes a transfer should move between two charges: a quarter of
  // a second's worth of the whole budget (at least 4 KiB), none without a
  // limit.
  int64_t BlockBytes() const;

 private:
  std::shared_ptr<IClock> clock_;
  std::atomic<int32_t> limit_{0};
  std::mutex mutex_;
  bool started_ = false;
  uint32_t lastTick_ = 0;
  // Microseconds on a clock of our own, which does not wrap: now, and when
  // the bytes charged so far are paid for.
  int64_t nowUs_ = 0;
  int64_t paidUntilUs_ = 0;
};

}  // namespace wendmark
