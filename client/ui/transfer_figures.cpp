#include "client/ui/transfer_figures.h"

#include <algorithm>

namespace wendmark::ui {
namespace {

// The speed is measured over this much of the recent past: long enough to
// be steady under a speed limit's pauses, short enough to follow a change.
constexpr int64_t kSpeedWindowMs = 3000;

}  // namespace

void TransferFigures::Begin(int64_t allTotal, int64_t nowMs) {
  shown_ = Shown{};
  shown_.allTotal = allTotal;
  finished_ = 0;
  itemSize_ = -1;
  moved_ = 0;
  reported_ = false;
  samples_.clear();
  Sample(nowMs);
}

void TransferFigures::Item(const std::string& name, int32_t index, int32_t count, int64_t size,
                           int64_t nowMs) {
  if (shown_.index > 0) {
    // A file that ended between two reports moved its rest too.
    const int64_t whole = std::max(shown_.done, itemSize_);
    moved_ += whole - shown_.done;
    finished_ += whole;
  }
  itemSize_ = size;
  shown_.name = name;
  shown_.index = index;
  shown_.count = count;
  shown_.done = 0;
  shown_.total = size;
  shown_.allDone = finished_;
  Sample(nowMs);
}

void TransferFigures::Progress(int64_t done, int64_t total, int64_t nowMs) {
  if (total > 0) shown_.total = total;
  if (reported_ && done > shown_.done) moved_ += done - shown_.done;
  reported_ = true;
  shown_.done = done;
  shown_.allDone = finished_ + done;
  Sample(nowMs);
}

void TransferFigures::Sample(int64_t nowMs) {
  samples_.emplace_back(nowMs, moved_);
  while (samples_.size() > 2 && nowMs - samples_[1].first >= kSpeedWindowMs) samples_.pop_front();
  const auto& [firstMs, firstBytes] = samples_.front();
  const int64_t elapsed = nowMs - firstMs;
  if (elapsed >= 500) shown_.bytesPerSecond = (moved_ - firstBytes) * 1000 / elapsed;
}

TransferFigures::Shown TransferFigures::Now() const {
  Shown out = shown_;
  out.percent = out.total > 0 ? static_cast<int>(std::min<int64_t>(100, out.done * 100 / out.total)) : -1;
  const bool whole = out.allTotal >= out.allDone && out.allTotal > 0;
  const int64_t left = whole ? out.allTotal - out.allDone : (out.total > 0 ? out.total - out.done : -1);
  out.secondsLeft =
      left >= 0 && out.bytesPerSecond > 0 ? (left + out.bytesPerSecond - 1) / out.bytesPerSecond : -1;
  return out;
}

}  // namespace wendmark::ui
