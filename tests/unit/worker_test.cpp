// The worker's queue, loop, dispatch and stop protocol, without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lang/catalogue.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

using testing::WorkerHarness;
namespace msg = lang::msg;

std::string En(int id) { return std::string(lang::MessageTable(id, 0)); }

TEST(WorkerTest, CommandsRunInPostingOrderAndReportWithoutSession) {
  WorkerHarness h;
  h.Post(ftpChangeDir, "docs");
  h.Post(ftpList);
  h.Post(ftpCancel);  // no session: nothing at all
  h.Post(ftpUpload);
  h.Post(ftpDisconnect);
  h.Post(ftpMakeDir, "  ");  // blank name: nothing at all
  h.Post(ftpDelete, "x");
  ASSERT_TRUE(h.Settle());
  const std::vector<std::string> expected = {
      "log:" + En(msg::ErrNotConnected),  // change folder
      "list:none",                        // listing
      "log:" + En(msg::ErrNotConnected),  // upload
      "status:" + En(msg::Disconnected),  // disconnect with nothing open
      "connected:0",
      "log:" + En(msg::ErrNotConnected),  // delete
  };
  EXPECT_EQ(h.record().events, expected) << h.record().Dump();
  // No command moved data, so no transfer end was reported.
  EXPECT_EQ(h.record().Count("end"), 0);
}

TEST(WorkerTest, HundredAndFirstCommandIsDiscardedSilently) {
  WorkerHarness h({}, {}, /*start=*/false);
  for (int i = 0; i < 101; ++i) h.Post(ftpList);
  h.Start();
  // Only 100 listings ever come; the 101st command was freed unreported.
  ASSERT_TRUE(h.RunUntil([&] { return h.record().Count("list:none") >= 100; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  h.dispatcher().Drain();
  EXPECT_EQ(h.record().Count("list:none"), 100);
  EXPECT_EQ(h.record().events.size(), 100u);
}

TEST(WorkerTest, EscapedExceptionIsLoggedAndNextCommandRuns) {
  WorkerHarness h({}, [](WorkerCore& core) {
    core.hooks.beforeCommand = [](const TFTPCommand& c) {
      if (c.CmdType == ftpConnect) throw std::runtime_error("component exploded");
    };
  });
  auto connect = std::make_unique<TFTPCommand>();
  connect->Server = "127.0.0.1";
  connect->Port = 1;
  h.Post(std::move(connect));
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  const auto& ev = h.record().events;
  ASSERT_GE(ev.size(), 2u) << h.record().Dump();
  EXPECT_EQ(ev[ev.size() - 2], "log:Command error: component exploded") << h.record().Dump();
  EXPECT_EQ(ev.back(), "list:none");
}

// A dispatcher that holds the worker inside its first event until released,
// so a test can act while a command is known to be running.
class GateDispatcher {
 public:
  UiDispatcher Dispatcher() {
    return [this](std::function<void()> f) {
      std::unique_lock lock(m_);
      queued_.push_back(std::move(f));
      if (!entered_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      }
    };
  }
  void WaitEntered() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  void Drain() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(m_);
      run.swap(queued_);
    }
    for (auto& f : run) f();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
  std::vector<std::function<void()>> queued_;
};

TEST(WorkerTest, CommandWaitingAtTerminateIsNeverRun) {
  GateDispatcher gate;
  TWorkerOptions options;
  options.QueueWaitMs = 20;
  auto worker = std::make_unique<TFTPWorker>(gate.Dispatcher(), options);
  testing::EventRecord rec;
  worker->Start(rec.Events());
  auto first = std::make_unique<TFTPCommand>();
  first->CmdType = ftpChangeDir;  // logs "not connected", and blocks in the gate
  worker->PostCommand(std::move(first));
  gate.WaitEntered();
  auto second = std::make_unique<TFTPCommand>();
  second->CmdType = ftpList;
  worker->PostCommand(std::move(second));
  worker->Terminate();
  gate.Release();
  ASSERT_TRUE(TFTPWorker::Stop(worker, [&] { gate.Drain(); }));
  gate.Drain();
  EXPECT_EQ(rec.events, std::vector<std::string>{"log:" + En(msg::ErrNotConnected)}) << rec.Dump();
}

TEST(WorkerTest, StopNeverRunsTheWakeUpCommandAndDestroysTheWorker) {
  WorkerHarness h;
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  EXPECT_TRUE(TFTPWorker::Stop(h.owner(), [&] { h.dispatcher().Drain(); }));
  EXPECT_EQ(h.owner(), nullptr);
  h.dispatcher().Drain();
  // The blank command is a connect with no server: run, it would log
  // "Connecting to :0...".
  EXPECT_EQ(h.record().events, std::vector<std::string>{"list:none"}) << h.record().Dump();
}

TEST(WorkerTest, EventsAreRenderedInTheLanguageCurrentWhenDelivered) {
  WorkerHarness h;
  h.Post(ftpChangeDir, "x");
  h.Post(ftpDisconnect);
  ASSERT_TRUE(h.WaitIdle());  // queued in English-speaking time, not yet run
  lang::SetCurrentLanguage(2);
  h.dispatcher().Drain();
  lang::SetCurrentLanguage(0);
  const std::vector<std::string> expected = {
      "log:" + std::string(lang::MessageTable(msg::ErrNotConnected, 2)),
      "status:" + std::string(lang::MessageTable(msg::Disconnected, 2)),
      "connected:0",
  };
  EXPECT_EQ(h.record().events, expected) << h.record().Dump();
}

// The window's close must not hang on a server that stopped answering or a
// name lookup that never returns: the worker ends within the stop protocol.
TEST(WorkerTest, StopEndsAWorkerWaitingOnTheNetwork) {
  testing::ScriptedFtpServer fake;
  fake.On("PWD", [](testing::ScriptedFtpServer::Session& s, const std::string&) { s.HoldUntilTheEnd(); });
  TWorkerOptions options;
  options.FtpReadTimeoutMs = 60000;
  WorkerHarness h(std::move(options));
  auto connect = std::make_unique<TFTPCommand>();
  connect->Server = "127.0.0.1";
  connect->Port = fake.port();
  connect->Username = "alice";
  connect->Password = "pw";
  h.Post(std::move(connect));
  ASSERT_TRUE(h.Settle());
  ASSERT_TRUE(h.record().Has("connected:1")) << h.record().Dump();
  h.Post(ftpList);  // waits for the PWD reply
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(TFTPWorker::Stop(h.owner(), [&] { h.dispatcher().Drain(); }));
}

TEST(WorkerTest, NameLookupThatNeverAnswersFailsTheConnect) {
  auto stuck = std::make_shared<std::atomic<bool>>(true);
  TWorkerOptions options;
  options.FtpConnectTimeoutMs = 300;
  WorkerHarness h(std::move(options), [stuck](WorkerCore& core) {
    core.hooks.resolver = [stuck](const std::string&, uint16_t) -> std::vector<net::SocketAddress> {
      for (int i = 0; i < 300 && stuck->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      throw net::NetworkError("the stuck lookup was waited for");
    };
  });
  auto connect = std::make_unique<TFTPCommand>();
  connect->Server = "ftp.stuck.example";
  connect->Port = 21;
  h.Post(std::move(connect));
  ASSERT_TRUE(h.Settle());
  stuck->store(false);
  EXPECT_EQ(h.record().Logs().back(), "name lookup of ftp.stuck.example timed out after 300 ms")
      << h.record().Dump();
  EXPECT_EQ(h.record().events.back(), "connected:0");
  // A stop during such a lookup ends it too.
  stuck->store(true);
  auto again = std::make_unique<TFTPCommand>();
  again->Server = "ftp.stuck.example";
  again->Port = 21;
  h.Post(std::move(again));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(TFTPWorker::Stop(h.owner(), [&] { h.dispatcher().Drain(); }));
  stuck->store(false);
}

}  // namespace
}  // namespace wendmark
