// The worker thread: its queue, main loop, command dispatch, keep-alive,
// events and stop protocol. The command handlers live in worker_*.cpp.
#include "engine/worker.h"

#include <chrono>
#include <exception>

#include "engine/ftp/ftp_client.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;

// ---------------------------------------------------------------- texts

TReportText TReportText::Message(int id, std::vector<lang::FormatArg> args) {
  TReportText t;
  t.id_ = id;
  t.args_ = std::move(args);
  return t;
}

TReportText TReportText::Literal(std::string text) {
  TReportText t;
  t.literal_ = std::move(text);
  return t;
}

// Called inside the dispatched closures, so the language is looked up when the event runs, not
// when it is queued. A negative id_ marks a literal text, which is shown as it is.
std::string TReportText::Render() const {
  if (id_ < 0) return literal_;
  return lang::FormatArgs(lang::MessageTable(id_, lang::CurrentLanguage()), args_);
}

// ---------------------------------------------------------------- items

std::unique_ptr<TFTPFileItem> TFTPFileItem::Parent() {
  auto item = std::make_unique<TFTPFileItem>();
  item->RemoteName = "..";
  item->IsDirectory = true;
  item->Size = 0;
  item->DisplayText = "[..] Parent folder";
  return item;
}

std::unique_ptr<TFTPFileItem> TFTPFileItem::Make(std::string name, bool isDirectory, int64_t size) {
  auto item = std::make_unique<TFTPFileItem>();
  item->RemoteName = std::move(name);
  item->IsDirectory = isDirectory;
  item->Size = size;
  // Reads item->RemoteName because name has been moved from by now.
  item->DisplayText = isDirectory ? "[Dir] " + item->RemoteName
                                  : item->RemoteName + " (" + std::to_string(size) + "B)";
  return item;
}

// ---------------------------------------------------------------- queue

bool TFTPWorker::Queue::TryPush(std::unique_ptr<TFTPCommand> cmd) {
  {
    // The capacity test and the push share one lock, so several posting threads cannot overfill
    // the queue together. It is released before the notify, so the woken thread need not wait for
    // it.
    std::lock_guard lock(mutex_);
    if (items_.size() >= kQueueCapacity) return false;  // cmd is freed on return
    items_.push_back(std::move(cmd));
  }
  notEmpty_.notify_one();
  return true;
}

std::unique_ptr<TFTPCommand> TFTPWorker::Queue::Pop(uint32_t waitMs) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting and after each wake-up, so a command pushed earlier is
  // not missed and a spurious wake-up does not reach front() on an empty queue. A wait of 0 just
  // polls.
  if (!notEmpty_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !items_.empty(); })) {
    return nullptr;
  }
  auto cmd = std::move(items_.front());
  items_.pop_front();
  return cmd;
}

// ---------------------------------------------------------------- lifecycle

TFTPWorker::TFTPWorker(UiDispatcher dispatcher, TWorkerOptions options)
    : FDispatcher(std::move(dispatcher)),
      FOptions(std::move(options)),
      FClock(FOptions.Clock ? FOptions.Clock : SystemClock()) {
  // The event closures call their handler without testing it, and an empty std::function would
  // throw there. These do-nothing handlers stand in until the owner sets its own.
  OnLog = [](const std::string&) {};
  OnStatus = [](const std::string&) {};
  OnProgress = [](int64_t, int64_t) {};
  OnFileList = [](TFTPListing*) {};
  OnDirectory = [](const std::string&) {};
  OnConnected = [](bool) {};
  OnTransferBegin = [] {};
  OnTransferEnd = [] {};
}

// The thread is joined before the queue and the sessions are touched, so nothing else uses them by
// then. Terminate does not wake Pop, so the join can last for the rest of a queue wait as well as
// a running command.
TFTPWorker::~TFTPWorker() {
  Terminate();
  if (FThread.joinable()) FThread.join();
  while (FQueue.Pop(0)) {
  }
  CloseListFTP();
  CloseSessions();
}

void TFTPWorker::Start() {
  // Assigning to a std::thread that is still joinable would end the process, so a second call must
  // not get past here.
  if (FStarted) return;
  FStarted = true;
  FThread = std::thread([this] {
    Execute();
    FFinished.store(true);
  });
}

void TFTPWorker::PostCommand(std::unique_ptr<TFTPCommand> cmd) {
  if (cmd) FQueue.TryPush(std::move(cmd));
}

void TFTPWorker::Terminate() { FTerminated.store(true); }

bool TFTPWorker::Stop(std::unique_ptr<TFTPWorker>& worker, const std::function<void()>& runPendingUiCalls) {
  if (!worker) return true;
  worker->SetCancelRequested(true);
  worker->Terminate();
  // Wakes a loop that is waiting in Pop. If the queue is full the blank is dropped, but then Pop
  // has a command to return and the loop sees FTerminated just the same.
  worker->PostCommand(std::make_unique<TFTPCommand>());
  // Real time, not the worker's clock: this is the window waiting.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
  while (!worker->Finished() && std::chrono::steady_clock::now() < end) {
    if (runPendingUiCalls) runPendingUiCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A worker that was never started has no thread to detach and goes on to be destroyed below.
  if (!worker->Finished() && worker->FStarted) {
    // Still busy on the network: leave it to the end of the process rather
    // than block the window's close.
    worker->FThread.detach();
    // The detached thread still works on this object's members, so freeing it here would pull them
    // away underneath it.
    worker.release();  // NOLINT(bugprone-unused-return-value): deliberately leaked
    return false;
  }
  // FFinished is set as the thread's last step, so the destructor's join has next to nothing left
  // to wait for.
  worker.reset();
  return true;
}

// ---------------------------------------------------------------- loop

void TFTPWorker::Execute() {
  while (!FTerminated.load()) {
    std::unique_ptr<TFTPCommand> cmd = FQueue.Pop(FOptions.QueueWaitMs);
    if (!cmd) {
      // Reached only when Pop timed out, so a keep-alive can go out up to one queue wait (500 ms
      // by default) after it falls due.
      if (FtpActive() && Now() - FLastActiveTick >= FKeepAliveInterval) SendKeepAlive();
      continue;
    }
    // The blank command has kind ftpConnect, so without this test the wake-up from Stop would be
    // run as a connect.
    if (FTerminated.load()) break;  // the command (or the wake-up blank) is freed unrun
    try {
      // An exception ends this command only; it is logged and the loop takes the next one.
      ExecuteCommand(*cmd);
    } catch (const std::exception& e) {
      LogMsg(msg::CommandError, {std::string(e.what())});
    } catch (...) {
      LogMsg(msg::CommandError, {std::string("unknown error")});
    }
    // Runs on the worker thread, for failed commands too, after any transfer end has been queued.
    if (FOptions.AfterCommand) FOptions.AfterCommand(*cmd);
  }
  // Done before FFinished is set, so the time Stop waits covers the disconnect too.
  CloseSessions();
}

// Failures are swallowed because the destructor calls this too, and the reset must happen either
// way. A second call finds FScFTP empty and does nothing.
void TFTPWorker::CloseSessions() {
  if (FScFTP) {
    try {
      if (FScFTP->Active()) FScFTP->Disconnect();
    } catch (...) {
    }
    FScFTP.reset();
  }
}

void TFTPWorker::ExecuteCommand(TFTPCommand& cmd) {
  FLastActiveTick = Now();
  // A guard object, so the transfer end is raised on every way out. When a handler throws, it is
  // destroyed during unwinding, before Execute logs the error.
  struct EndTransfer {
    TFTPWorker* w;
    ~EndTransfer() { w->MarkTransferEnd(); }
  } endTransfer{this};

  switch (cmd.CmdType) {
    case ftpConnect:
      DoConnect(cmd);
      break;
    case ftpDisconnect:
      DoDisconnect();
      break;
    case ftpUpload:
      DoUpload(cmd);
      break;
    case ftpDownload:
      DoDownload(cmd);
      break;
    case ftpList:
      DoList();
      break;
    case ftpCancel:
      if (FtpActive()) {
        try {
          FScFTP->Abort();
          LogMsg(msg::TransferAborted);
        } catch (const std::exception& e) {
          // Caught here so that a failed abort gets its own message instead of the general
          // CommandError.
          LogMsg(msg::AbortError, {std::string(e.what())});
        }
      }
      break;
    case ftpChangeDir:
      DoChangeDir(cmd);
      break;
    case ftpMakeDir:
      DoMakeDir(cmd);
      break;
    case ftpDelete:
      DoDelete(cmd);
      break;
  }
}

void TFTPWorker::MarkTransferEnd() {
  // The exchange lets one caller alone see true, so a transfer's end is raised once even if a
  // handler has already marked it, and not at all for commands that began no transfer.
  if (FTransferActive.exchange(false)) RaiseTransferEnd();
}

// The caller has checked FtpActive, so FScFTP is set. When the Noop fails the session is given up:
// a failing Disconnect is ignored, and the owner still hears that the connection is gone.
void TFTPWorker::SendKeepAlive() {
  try {
    FScFTP->Noop();
    FLastActiveTick = Now();
  } catch (const std::exception& e) {
    LogMsg(msg::KeepAliveFailed, {std::string(e.what())});
    try {
      FScFTP->Disconnect();
    } catch (...) {
    }
    RaiseConnected(false);
  }
}

bool TFTPWorker::FtpActive() const { return FScFTP && FScFTP->Active(); }

// ---------------------------------------------------------------- events

// Each event copies its handler and arguments at queueing time; the closure
// never touches the worker, which may be gone when it runs.

void TFTPWorker::Log(TReportText text) {
  FDispatcher([h = OnLog, text = std::move(text)] { h(text.Render()); });
}

void TFTPWorker::LogMsg(int id, std::vector<lang::FormatArg> args) {
  Log(TReportText::Message(id, std::move(args)));
}

void TFTPWorker::Status(TReportText text) {
  FDispatcher([h = OnStatus, text = std::move(text)] { h(text.Render()); });
}

void TFTPWorker::StatusMsg(int id, std::vector<lang::FormatArg> args) {
  Status(TReportText::Message(id, std::move(args)));
}

void TFTPWorker::RaiseProgress(int64_t done, int64_t total) {
  FDispatcher([h = OnProgress, done, total] { h(done, total); });
}

void TFTPWorker::RaiseFileList(std::unique_ptr<TFTPListing> list) {
  // std::function needs a closure that can be copied, which a captured unique_ptr would prevent;
  // hence the shared_ptr. A null list reaches the handler as null.
  std::shared_ptr<TFTPListing> shared(std::move(list));
  FDispatcher([h = OnFileList, shared]() mutable {
    h(shared.get());
    shared.reset();  // items the receiver did not take are freed now
  });
}

void TFTPWorker::RaiseDirectory(const std::string& dir) {
  FDispatcher([h = OnDirectory, dir] { h(dir); });
}

void TFTPWorker::RaiseConnected(bool connected) {
  FDispatcher([h = OnConnected, connected] { h(connected); });
}

void TFTPWorker::RaiseTransferBegin() {
  FDispatcher([h = OnTransferBegin] { h(); });
}

void TFTPWorker::RaiseTransferEnd() {
  FDispatcher([h = OnTransferEnd] { h(); });
}

}  // namespace wendmark
