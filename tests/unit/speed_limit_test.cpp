// The progress handler and the speed limiter of FTP transfers, driven
// directly on a worker that is never started, with a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/worker.h"
#include "engine/worker_core.h"

namespace wendmark {
namespace {

// The worker's progress handler and limiter, reached through its core.
struct Access {
  static void Progress(TFTPWorker& w, int64_t total, int64_t current, bool& cancel) {
    CoreOf(w).ScFTPProgress(total, current, cancel);
  }
  static void Limit(TFTPWorker& w, int64_t current) { CoreOf(w).ApplySpeedLimit(current); }
  static void BeginCommand(TFTPWorker& w) { CoreOf(w).BeginTransferCommand(w.MaxSpeedKBps()); }
  static void EndCommand(TFTPWorker& w) { CoreOf(w).MarkTransferEnd(); }
  static void SetResumeOffset(TFTPWorker& w, int64_t offset) { CoreOf(w).FResumeOffset = offset; }
  static void SetWorkCountMax(TFTPWorker& w, int64_t total) { CoreOf(w).FLastWorkCountMax = total; }
  // The largest block the transfer may move next, as the session asks.
  static int64_t MaxBlock(TFTPWorker& w) {
    return static_cast<int64_t>(std::min<size_t>(CoreOf(w).MaxBlock(), size_t{1} << 40));
  }
};

// Time moves only when the test advances it or the worker sleeps; a sleep
// can run a hook, as a user pressing Stop meanwhile.
class StepClock final : public IClock {
 public:
  explicit StepClock(uint32_t start) : now_(start) {}
  uint32_t Ticks() override { return now_; }
  void Sleep(uint32_t ms) override {
    sleeps.push_back(ms);
    now_ += ms;
    if (onSleep) onSleep();
  }
  void Advance(uint32_t ms) { now_ += ms; }

  std::vector<uint32_t> sleeps;
  std::function<void()> onSleep;

 private:
  uint32_t now_;
};

// A worker whose events run at once on the test thread and are written down
// in order.
class LimiterFixture : public ::testing::TestWithParam<uint32_t> {
 protected:
  LimiterFixture() : clock_(std::make_shared<StepClock>(GetParam())) {
    TWorkerOptions options;
    options.Clock = clock_;
    options.ReadTrustSelfSigned = [] { return false; };
    worker_ = std::make_unique<TFTPWorker>([](std::function<void()> f) { f(); }, options);
    // The events, without a thread: the test drives the handler itself.
    TFTPWorkerEvents events;
    events.OnTransferBegin = [this] { events_.push_back("begin"); };
    events.OnTransferEnd = [this] { events_.push_back("end"); };
    events.OnProgress = [this](int64_t done, int64_t total) {
      events_.push_back("progress " + std::to_string(done) + "/" + std::to_string(total));
    };
    CoreOf(*worker_).SetEvents(std::move(events));
  }

  // One report of the FTP client; returns the cancel flag it left.
  bool Report(int64_t total, int64_t current) {
    bool cancel = false;
    Access::Progress(*worker_, total, current, cancel);
    return cancel;
  }

  std::shared_ptr<StepClock> clock_;
  std::unique_ptr<TFTPWorker> worker_;
  std::vector<std::string> events_;
};

// Every clock starts once far from and once just before the 32-bit wrap,
// which must not matter.
INSTANTIATE_TEST_SUITE_P(Ticks, LimiterFixture, ::testing::Values(1000u, 0xFFFFFF00u));

struct LimitStep {
  uint32_t advanceMs;  // time the bytes took
  int64_t current;     // bytes of the file done
};

struct LimitCase {
  const char* name;
  int32_t limitKBps;
  std::vector<LimitStep> steps;
  std::vector<uint32_t> sleeps;
};

TEST_P(LimiterFixture, SleepsOfTheLimiter) {
  const std::vector<LimitCase> cases = {
      {"no limit", 0, {{0, 10'000'000}, {1, 20'000'000}}, {}},
      {"negative limit", -5, {{0, 10'000'000}, {1, 20'000'000}}, {}},
      // Half a second's worth at 100 KB/s is 51200 bytes; the sleep tops
      // up the time those bytes took to 500 ms.
      {"100 KB/s decides every 51200 bytes",
       100,
       {{10, 25'600}, {10, 51'199}, {80, 51'200}, {50, 102'399}, {50, 102'400}},
       {400, 400}},
      // Bytes slower than the limit cost no sleep but still start a new
      // window: the next decision measures from there.
      {"slow data restarts the window", 100, {{600, 51'200}, {100, 102'400}}, {400}},
      // Below 4 KB/s a window is 4096 bytes and a sleep at most 1000 ms.
      {"below 4 KB/s", 2, {{0, 1024}, {100, 4095}, {0, 4096}}, {1000}},
      // What a sleep of more than a second would have needed is dropped.
      {"one block above the limit", 100, {{0, 10'485'760}, {0, 10'485'760 + 51'200}}, {1000, 500}},
      // A smaller position is a new file: its window starts there. 52200
      // bytes in 100 ms: 52200000 / 102400 = 509 (truncated), less 100.
      {"new file", 100, {{100, 51'200}, {0, 1000}, {100, 52'200}}, {400, 409}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->sleeps.clear();
    worker_->SetMaxSpeedKBps(c.limitKBps);
    Access::BeginCommand(*worker_);
    for (const LimitStep& s : c.steps) {
      clock_->Advance(s.advanceMs);
      Access::Limit(*worker_, s.current);
    }
    EXPECT_EQ(clock_->sleeps, c.sleeps);
  }
}

// The limit holds for a whole transfer moved in the FTP client's own blocks
// (256 KiB, or less when the worker asks for less) over a fast wire (1 GB/s),
// and a stop pressed as a sleep begins is noticed within a second.
TEST_P(LimiterFixture, RateHoldsWithTheClientsBlocks) {
  constexpr int64_t kWireBytesPerMs = 1 << 20;
  for (const int32_t limit : {10, 50, 200, 100 * 1024}) {
    SCOPED_TRACE(std::to_string(limit) + " KB/s");
    worker_->SetMaxSpeedKBps(limit);
    Access::BeginCommand(*worker_);
    const int64_t total = int64_t{limit} * 1024 * 20;  // twenty seconds' worth
    const uint32_t start = clock_->Ticks();
    int64_t done = 0;
    int64_t wireBytes = 0;
    Report(total, 0);
    while (done < total) {
      const int64_t block = std::min({int64_t{256} << 10, Access::MaxBlock(*worker_), total - done});
      done += block;
      wireBytes += block;
      clock_->Advance(static_cast<uint32_t>(wireBytes / kWireBytesPerMs));
      wireBytes %= kWireBytesPerMs;
      Report(total, done);
    }
    const double seconds = static_cast<uint32_t>(clock_->Ticks() - start) / 1000.0;
    const double rate = static_cast<double>(total) / 1024 / seconds;
    EXPECT_NEAR(rate, limit, limit * 0.05) << "took " << seconds << " s";
    Access::EndCommand(*worker_);

    // A stop pressed as the third sleep begins.
    Access::BeginCommand(*worker_);
    int sleepsSeen = 0;
    uint32_t stopAt = 0;
    clock_->onSleep = [&] {
      if (++sleepsSeen == 3) {
        stopAt = clock_->Ticks() - clock_->sleeps.back();
        worker_->SetCancelRequested(true);
      }
    };
    done = 0;
    bool stopped = false;
    Report(total, 0);
    while (done < total && !stopped) {
      done += std::min({int64_t{256} << 10, Access::MaxBlock(*worker_), total - done});
      clock_->Advance(1);
      try {
        stopped = Report(total, done);
      } catch (const ETransferCancelled&) {
        stopped = true;
      }
    }
    clock_->onSleep = nullptr;
    EXPECT_TRUE(stopped);
    EXPECT_LE(static_cast<uint32_t>(clock_->Ticks() - stopAt), 1000u);
    Access::EndCommand(*worker_);
    worker_->SetCancelRequested(false);
  }
}

TEST_P(LimiterFixture, StopDuringASleepEndsTheTransfer) {
  worker_->SetMaxSpeedKBps(100);
  Access::BeginCommand(*worker_);
  clock_->onSleep = [this] { worker_->SetCancelRequested(true); };
  clock_->Advance(100);
  try {
    Access::Limit(*worker_, 51'200);
    FAIL() << "no ETransferCancelled";
  } catch (const ETransferCancelled& e) {
    EXPECT_STREQ(e.what(), "Transfer cancelled by user");
  }
  EXPECT_EQ(clock_->sleeps, std::vector<uint32_t>{400});
}

TEST_P(LimiterFixture, StopIsNoticedOnlyAfterASleep) {
  worker_->SetMaxSpeedKBps(100);
  Access::BeginCommand(*worker_);
  worker_->SetCancelRequested(true);
  clock_->Advance(600);  // no sleep needed at this decision
  EXPECT_NO_THROW(Access::Limit(*worker_, 51'200));
  EXPECT_TRUE(clock_->sleeps.empty());
}

TEST_P(LimiterFixture, TransferCommandClearsTheStop) {
  worker_->SetCancelRequested(true);
  Access::BeginCommand(*worker_);
  EXPECT_FALSE(worker_->CancelRequested());
}

TEST_P(LimiterFixture, FirstReportRaisesBeginAndTwoProgressEvents) {
  Access::BeginCommand(*worker_);
  EXPECT_FALSE(Report(1000, 0));  // an upload's first report: (R, 0)
  EXPECT_TRUE(worker_->TransferActive());
  EXPECT_EQ(events_, (std::vector<std::string>{"begin", "progress 0/1000", "progress 0/1000"}));
}

TEST_P(LimiterFixture, ProgressAtMostOncePer100Ms) {
  Access::BeginCommand(*worker_);
  Report(1000, 0);
  events_.clear();
  clock_->Advance(50);
  Report(1000, 100);  // too soon
  clock_->Advance(50);
  Report(1000, 200);  // 100 ms after the last event
  clock_->Advance(99);
  Report(1000, 1000);  // the final report, too soon again
  EXPECT_EQ(events_, (std::vector<std::string>{"progress 200/1000"}));
}

TEST_P(LimiterFixture, ResumedDownloadProgressStartsAtTheLocalSize) {
  // What a download does before its data moves: a known size of 4000, of
  // which 2000 bytes are on disk already.
  Access::BeginCommand(*worker_);
  Access::SetWorkCountMax(*worker_, 4000);
  Access::SetResumeOffset(*worker_, 2000);
  Report(0, 100);  // a download's reports carry no total
  clock_->Advance(100);
  Report(0, 500);
  EXPECT_EQ(events_, (std::vector<std::string>{"begin", "progress 2000/4000", "progress 2100/4000",
                                               "progress 2500/4000"}));
}

TEST_P(LimiterFixture, StopEndsTheTransferOnce) {
  Access::BeginCommand(*worker_);
  Report(1000, 0);
  events_.clear();
  worker_->SetCancelRequested(true);
  clock_->Advance(200);
  EXPECT_TRUE(Report(1000, 300));
  EXPECT_FALSE(worker_->TransferActive());
  clock_->Advance(200);
  EXPECT_TRUE(Report(1000, 400));  // the client may report again before it stops
  Access::EndCommand(*worker_);    // the command's own end
  EXPECT_EQ(events_, (std::vector<std::string>{"end"}));
}

TEST_P(LimiterFixture, StopBeforeAnyDataRaisesNoEvents) {
  Access::BeginCommand(*worker_);
  worker_->SetCancelRequested(true);
  EXPECT_TRUE(Report(1000, 0));
  Access::EndCommand(*worker_);
  EXPECT_TRUE(events_.empty());
}

TEST_P(LimiterFixture, StopWhileTheLimiterSleepsLeavesTheHandlerAsCancellation) {
  worker_->SetMaxSpeedKBps(100);
  Access::BeginCommand(*worker_);
  Report(1'000'000, 0);
  clock_->onSleep = [this] { worker_->SetCancelRequested(true); };
  clock_->Advance(100);
  bool cancel = false;
  EXPECT_THROW(Access::Progress(*worker_, 1'000'000, 51'200, cancel), ETransferCancelled);
  Access::EndCommand(*worker_);
  EXPECT_EQ(events_, (std::vector<std::string>{"begin", "progress 0/1000000", "progress 0/1000000", "end"}));
}

}  // namespace
}  // namespace wendmark
