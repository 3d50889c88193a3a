// Progress reports, the speed limit and stopping of transfers: the worker is
// the observer of every transfer a session runs. A transfer keeps the speed
// limit it was posted with.
#include <algorithm>
#include <limits>

#include "engine/shared_speed_limit.h"
#include "engine/worker_core.h"

namespace wendmark {

void WorkerCore::BeginTransferCommand(int32_t speedLimitKBps) {
  FCancelRequested.store(false);
  FOverwriteForAll.reset();
  FTransferSpeedKBps = speedLimitKBps;
  FThrottleTick = Now();
  FThrottleBytes = 0;
  FKnownRemoteDirs.clear();
  FTransferItems = 0;
  FTransferItemCount = 0;
  FTransferLoop = true;
}

void WorkerCore::Progress(int64_t total, int64_t current) {
  bool cancel = false;
  ScFTPProgress(total, current, cancel);
  if (cancel) throw ETransferCancelled();
}

// While a limit is set, a block carries at most what the limiter decides on
// (half a second's worth, at least 4 KiB), so every decision sees the time
// its bytes took; a larger block would owe more than the one-second cap of a
// single sleep.
size_t WorkerCore::MaxBlock() {
  if (FOptions.SharedLimit) {
    const int64_t block = FOptions.SharedLimit->BlockBytes();
    return block > 0 ? static_cast<size_t>(block) : std::numeric_limits<size_t>::max();
  }
  const int64_t limit = FTransferSpeedKBps;
  if (limit <= 0) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(std::max<int64_t>(4096, limit * 512));
}

bool WorkerCore::StopRequested() { return FCancelRequested.load() || FTerminated.load(); }

void WorkerCore::ScFTPProgress(int64_t total, int64_t current, bool& cancel) {
  if (FCancelRequested.load()) {
    cancel = true;
    MarkTransferEnd();
    return;
  }
  if (!FTransferActive.load()) {
    FTransferActive.store(true);
    FLastEmitTick = Now() - 101;  // the emission check below passes at once
    if (total > 0) FLastWorkCountMax = total;
    RaiseTransferBegin();
    RaiseProgress(FResumeOffset, FLastWorkCountMax);
  }
  ApplySpeedLimit(current);
  if (total > 0) FLastWorkCountMax = total;
  const uint32_t now = Now();
  if (now - FLastEmitTick >= 100) {
    FLastEmitTick = now;
    RaiseProgress(FResumeOffset + current, FLastWorkCountMax);
  }
}

void WorkerCore::ApplySpeedLimit(int64_t current) {
  if (FOptions.SharedLimit) {
    ChargeSharedLimit(current);
    return;
  }
  const int64_t limit = FTransferSpeedKBps;
  if (limit <= 0) return;
  if (current < FThrottleBytes) {  // a new file has started
    FThrottleTick = Now();
    FThrottleBytes = 0;
    return;
  }
  const int64_t bytes = current - FThrottleBytes;
  if (bytes < std::max<int64_t>(4096, limit * 512)) return;
  // Tick differences are taken modulo 2^32; a "negative" one counts as 0.
  const int32_t signedElapsed = static_cast<int32_t>(Now() - FThrottleTick);
  const int64_t elapsed = signedElapsed < 0 ? 0 : signedElapsed;
  const int64_t wait = bytes * 1000 / (limit * 1024) - elapsed;
  if (wait > 0) {
    FClock->Sleep(static_cast<uint32_t>(std::min<int64_t>(wait, 1000)));
    if (FCancelRequested.load()) throw ETransferCancelled();
  }
  FThrottleTick = Now();
  FThrottleBytes = current;
}

// The bytes moved since the last charge go to the shared budget; the wait
// it asks for is slept in short steps, so that a stop is heard meanwhile.
void WorkerCore::ChargeSharedLimit(int64_t current) {
  if (current < FThrottleBytes) FThrottleBytes = 0;  // a new file has started
  const int64_t bytes = current - FThrottleBytes;
  FThrottleBytes = current;
  uint32_t wait = FOptions.SharedLimit->Charge(bytes);
  while (wait > 0) {
    const uint32_t step = std::min<uint32_t>(wait, 100);
    FClock->Sleep(step);
    wait -= step;
    if (FCancelRequested.load() || FTerminated.load()) throw ETransferCancelled();
  }
}

std::optional<TOverwriteAnswer> WorkerCore::AskOverwrite(const TOverwriteQuestion& question) {
  if (!FAsksOverwrite) return std::nullopt;
  if (FOverwriteForAll) return FOverwriteForAll;
  auto reply = std::make_shared<TAnswer<TOverwriteAnswer>>();
  FDispatcher([e = FEvents, question, reply] { e->OnOverwriteQuestion(question, reply); });
  const std::optional<TOverwriteAnswer> answer = reply->Wait(
      [this] { return FCancelRequested.load() || FTerminated.load() || FDisconnectsPending.load() > 0; });
  if (!answer) throw ETransferCancelled();
  if (answer->ForAll) FOverwriteForAll = answer;
  return answer;
}

}  // namespace wendmark
