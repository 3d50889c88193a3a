/*
 * Runs a worker against a fake clock and a queued dispatcher, and turns its events into text lines
 * a test can search. Post raises posted_ and the afterCommand hook raises done_, so Settle and
 * WaitIdle compare two counters instead of asking the worker. Closures the worker queues run only
 * when the dispatcher is drained, which RunUntil, Settle and the destructor do and WaitIdle does
 * not.
 */
#include "tests/support/worker_harness.h"

#include <sstream>

namespace wendmark::testing {

TFTPWorkerEvents EventRecord::Events() {
  // The handlers keep a pointer to this record, so it must stay at its address for as long as they
  // can be called.
  TFTPWorkerEvents w;
  w.OnLog = [this](const std::string& t) { events.push_back("log:" + t); };
  w.OnStatus = [this](const std::string& t) { events.push_back("status:" + t); };
  w.OnProgress = [this](int64_t done, int64_t total) {
    events.push_back("progress:" + std::to_string(done) + "/" + std::to_string(total));
  };
  w.OnFileList = [this](TFTPListing* list) {
    // A null list adds its line but no row to listings, names and times, so those are indexed by
    // real listings, not by list events.
    if (!list) {
      events.push_back("list:none");
      return;
    }
    events.push_back("list:" + std::to_string(list->size()));
    std::vector<std::string> texts;
    std::vector<std::string> itemNames;
    std::vector<std::pair<int64_t, int32_t>> itemTimes;
    for (const auto& e : *list) {
      texts.push_back(e.Shown());
      itemNames.push_back(e.Item ? e.Item->RemoteName : std::string());
      itemTimes.emplace_back(e.Item ? e.Item->Modified : -1, e.Item ? e.Item->Permissions : -1);
    }
    listings.push_back(texts);
    names.push_back(itemNames);
    times.push_back(itemTimes);
  };
  w.OnDirectory = [this](const std::string& d) { events.push_back("dir:" + d); };
  w.OnConnected = [this](bool c) { events.push_back(std::string("connected:") + (c ? "1" : "0")); };
  w.OnTransferBegin = [this] { events.push_back("begin"); };
  w.OnTransferEnd = [this] { events.push_back("end"); };
  w.OnCommandEnded = [this](const TCommandOutcome& o) {
    outcomes.push_back(o);
    // With three events recorded before a command ends this stores 3: events[0] to events[2] came
    // before it.
    eventsAtOutcome.push_back(events.size());
  };
  return w;
}

std::vector<std::string> EventRecord::Logs() const {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.rfind("log:", 0) == 0) out.push_back(e.substr(4));
  return out;
}

std::vector<std::string> EventRecord::Statuses() const {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.rfind("status:", 0) == 0) out.push_back(e.substr(7));
  return out;
}

int EventRecord::Count(const std::string& prefix) const {
  int n = 0;
  // Matches by prefix: "list:" counts both "list:3" and "list:none", and "list:1" counts "list:12"
  // too.
  for (const auto& e : events)
    if (e.rfind(prefix, 0) == 0) ++n;
  return n;
}

bool EventRecord::Has(const std::string& event) const {
  for (const auto& e : events)
    if (e == event) return true;
  return false;
}

std::string EventRecord::Dump() const {
  std::ostringstream out;
  for (const auto& e : events) out << "  " << e << "\n";
  return out.str();
}

WorkerHarness::WorkerHarness(TWorkerOptions options, std::function<void(WorkerCore&)> configure, bool start) {
  if (!options.Clock) {
    clock_ = std::make_shared<FakeClock>();
    options.Clock = clock_;
  } else {
    clock_ = std::make_shared<FakeClock>();  // unused by the worker
  }
  if (options.QueueWaitMs == 500) options.QueueWaitMs = 20;
  worker_ = std::make_unique<TFTPWorker>(dispatcher_.Dispatcher(), std::move(options));
  WorkerCore& core = CoreOf(*worker_);
  if (configure) configure(core);
  // Taken after configure has run, so a hook it set is called first and the command counts as done
  // only once that hook has returned.
  auto after = core.hooks.afterCommand;
  core.hooks.afterCommand = [this, after](const TFTPCommand& c) {
    if (after) after(c);
    ++done_;
  };
  if (start) Start();
}

void WorkerHarness::Start() { worker_->Start(record_.Events()); }

WorkerHarness::~WorkerHarness() {
  // Stops the worker while the record, dispatcher and counters its callbacks use still exist. A
  // test can empty worker_ through owner(), hence the check.
  if (worker_) TFTPWorker::Stop(worker_, [this] { dispatcher_.Drain(); });
  dispatcher_.Drain();
}

void WorkerHarness::Post(TFTPCmdType type, std::string remotePath) {
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = type;
  cmd->RemotePath = std::move(remotePath);
  Post(std::move(cmd));
}

void WorkerHarness::Post(std::unique_ptr<TFTPCommand> cmd) {
  // Counted before the hand-over, so a command carried out at once cannot put done_ ahead of
  // posted_.
  ++posted_;
  worker_->PostCommand(std::move(cmd));
}

bool WorkerHarness::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    dispatcher_.Drain();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool WorkerHarness::WaitIdle(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (done_.load() < posted_.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool WorkerHarness::Settle(std::chrono::milliseconds limit) {
  bool ok = RunUntil([this] { return done_.load() >= posted_.load(); }, limit);
  // The last command can queue closures between RunUntil's drain and its test of the counters;
  // this drain runs them.
  dispatcher_.Drain();
  return ok;
}

}  // namespace wendmark::testing
