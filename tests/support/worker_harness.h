// A worker under test: a UI dispatcher that queues closures for the test
// thread to run, a recorder of every event in order, and a fake clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/worker.h"
#include "engine/worker_core.h"

namespace wendmark::testing {

class FakeClock : public IClock {
 public:
  explicit FakeClock(uint32_t start = 1000) : ticks_(start) {}
  uint32_t Ticks() override { return ticks_.load(); }
  void Sleep(uint32_t ms) override {
    slept_.push_back(ms);
    ticks_ += ms;
  }
  void Advance(uint32_t ms) { ticks_ += ms; }
  void Set(uint32_t t) { ticks_ = t; }
  // Sleeps asked for, in order (read on the worker thread's side only after
  // the worker is idle).
  std::vector<uint32_t> slept_;

 private:
  std::atomic<uint32_t> ticks_;
};

// Closures queued by the worker, run when the test calls Drain().
class TestDispatcher {
 public:
  UiDispatcher Dispatcher() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(f));
      cv_.notify_all();
    };
  }
  void Drain() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mutex_);
      run.swap(pending_);
    }
    for (auto& f : run) f();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> pending_;
};

// One line per event, e.g. "log:Logged in", "status:Connected",
// "connected:1", "list:3" (entries) or "list:none", "dir:/pub", "begin",
// "end", "progress:10/20".
struct EventRecord {
  std::vector<std::string> events;
  std::vector<std::vector<std::string>> listings;  // display texts of each listing
  std::vector<std::vector<std::string>> names;     // the items' RemoteName, in the same order
  // The items' Modified and Permissions, in the same order.
  std::vector<std::vector<std::pair<int64_t, int32_t>>> times;
  std::vector<TCommandOutcome> outcomes;  // OnCommandEnded, kept apart from the events
  std::vector<size_t> eventsAtOutcome;    // how many events had come before each

  // The eight events, each writing its line.
  TFTPWorkerEvents Events();
  std::vector<std::string> Logs() const;
  std::vector<std::string> Statuses() const;
  int Count(const std::string& prefix) const;
  bool Has(const std::string& event) const;
  std::string Dump() const;
};

class WorkerHarness {
 public:
  // `configure` sets the core's test hooks before the thread starts.
  explicit WorkerHarness(TWorkerOptions options = {}, std::function<void(WorkerCore&)> configure = {},
                         bool start = true);
  // Starts a worker that was made with `start` false.
  void Start();
  ~WorkerHarness();

  TFTPWorker& worker() { return *worker_; }
  std::unique_ptr<TFTPWorker>& owner() { return worker_; }
  FakeClock& clock() { return *clock_; }
  std::shared_ptr<FakeClock> clockPtr() { return clock_; }
  EventRecord& record() { return record_; }
  TestDispatcher& dispatcher() { return dispatcher_; }

  void Post(std::unique_ptr<TFTPCommand> cmd);
  void Post(TFTPCmdType type, std::string remotePath = {});
  // Runs events until every command posted so far has been carried out,
  // then runs what they queued. False when `limit` passes first.
  bool Settle(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until every posted command has been carried out, running no events.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Runs events until `pred` holds or `limit` passes.
  bool RunUntil(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::shared_ptr<FakeClock> clock_;
  TestDispatcher dispatcher_;
  EventRecord record_;
  std::unique_ptr<TFTPWorker> worker_;
  std::atomic<int> posted_{0};
  std::atomic<int> done_{0};
};

}  // namespace wendmark::testing
