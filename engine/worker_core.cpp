// The worker thread: its queue, main loop, command dispatch, keep-alive and
// events. The command handlers live in worker_*.cpp.
#include "engine/worker_core.h"

#include <chrono>
#include <exception>

#include "engine/remote_names.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;

// ---------------------------------------------------------------- texts

// Every text that goes into a report may come from outside (a server's reply
// or names, a local path): it is shown, never passed through raw.
TReportText TReportText::Message(int id, std::vector<lang::FormatArg> args) {
  TReportText t;
  t.id_ = id;
  for (lang::FormatArg& arg : args) {
    if (auto* text = std::get_if<std::string>(&arg)) *text = ShownText(*text);
  }
  t.args_ = std::move(args);
  return t;
}

TReportText TReportText::Literal(std::string text) {
  TReportText t;
  t.literal_ = ShownText(text);
  return t;
}

std::string TReportText::Render() const {
  if (id_ < 0) return literal_;
  return lang::FormatArgs(lang::MessageTable(id_, lang::CurrentLanguage()), args_);
}

// ---------------------------------------------------------------- queue

bool WorkerCore::Queue::TryPush(std::unique_ptr<TFTPCommand> cmd) {
  {
    std::lock_guard lock(mutex_);
    if (items_.size() >= TFTPWorker::kQueueCapacity) return false;  // cmd is freed on return
    items_.push_back(std::move(cmd));
  }
  notEmpty_.notify_one();
  return true;
}

std::unique_ptr<TFTPCommand> WorkerCore::Queue::Pop(uint32_t waitMs) {
  std::unique_lock lock(mutex_);
  if (!notEmpty_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !items_.empty(); })) {
    return nullptr;
  }
  auto cmd = std::move(items_.front());
  items_.pop_front();
  return cmd;
}

// ---------------------------------------------------------------- lifecycle

WorkerCore::WorkerCore(UiDispatcher dispatcher, TWorkerOptions options)
    : FDispatcher(std::move(dispatcher)),
      FOptions(std::move(options)),
      FClock(FOptions.Clock ? FOptions.Clock : SystemClock()),
      FEvents(std::make_shared<TFTPWorkerEvents>()) {}

WorkerCore::~WorkerCore() {
  Terminate();
  if (FThread.joinable()) FThread.join();
  while (FQueue.Pop(0)) {
  }
  CloseSessions();
}

void WorkerCore::Start(TFTPWorkerEvents events) {
  if (FStarted) return;
  FStarted = true;
  SetEvents(std::move(events));
  FThread = std::thread([this] {
    Execute();
    FFinished.store(true);
  });
}

void WorkerCore::SetEvents(TFTPWorkerEvents events) {
  // Empty handlers become ones that do nothing, so raising never tests.
  auto orNothing = [](auto& handler) {
    if (!handler) handler = [](auto&&...) {};
  };
  orNothing(events.OnLog);
  orNothing(events.OnStatus);
  orNothing(events.OnProgress);
  orNothing(events.OnFileList);
  orNothing(events.OnDirectory);
  orNothing(events.OnConnected);
  orNothing(events.OnTransferBegin);
  orNothing(events.OnTransferEnd);
  FEvents = std::make_shared<const TFTPWorkerEvents>(std::move(events));
}

void WorkerCore::PostCommand(std::unique_ptr<TFTPCommand> cmd) {
  if (cmd) FQueue.TryPush(std::move(cmd));
}

// ---------------------------------------------------------------- loop

void WorkerCore::Execute() {
  while (!FTerminated.load()) {
    std::unique_ptr<TFTPCommand> cmd = FQueue.Pop(FOptions.QueueWaitMs);
    if (!cmd) {
      if (SessionActive() && Now() - FLastActiveTick >= FKeepAliveInterval) SendKeepAlive();
      continue;
    }
    if (FTerminated.load()) break;  // the command (or the wake-up blank) is freed unrun
    try {
      if (hooks.beforeCommand) hooks.beforeCommand(*cmd);
      ExecuteCommand(*cmd);
    } catch (const std::exception& e) {
      LogMsg(msg::CommandError, {std::string(e.what())});
    } catch (...) {
      LogMsg(msg::CommandError, {std::string("unknown error")});
    }
    if (hooks.afterCommand) hooks.afterCommand(*cmd);
  }
  CloseSessions();
}

// Ends whatever session is open without reporting: the worker is ending,
// and having been told to terminate it gives up every wait at once.
void WorkerCore::CloseSessions() {
  CloseFtpSession();
  CloseSftpSession();
}

void WorkerCore::ExecuteCommand(TFTPCommand& cmd) {
  FLastActiveTick = Now();
  const bool hadSession = SessionActive();
  try {
    Dispatch(cmd);
  } catch (...) {
    AfterCommand(cmd, hadSession);
    throw;
  }
  AfterCommand(cmd, hadSession);
}

// Ends the transfer state, and reports a session that the server ended
// during the command now, rather than leave it for the next command to find.
void WorkerCore::AfterCommand(const TFTPCommand& cmd, bool hadSession) {
  FTransferLoop = false;
  MarkTransferEnd();
  const bool replaced = cmd.CmdType == ftpConnect || cmd.CmdType == ftpDisconnect;
  if (hadSession && !replaced && !SessionActive() && !Terminated()) ReportSessionLost();
}

void WorkerCore::Dispatch(TFTPCommand& cmd) {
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
      // Only FTP has a transfer the server could still think open.
      if (FScFTP && FScFTP->Active()) {
        try {
          FScFTP->Abort();
          LogMsg(msg::TransferAborted);
        } catch (const std::exception& e) {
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

void WorkerCore::MarkTransferEnd() {
  if (FTransferActive.exchange(false)) RaiseTransferEnd();
}

void WorkerCore::SendKeepAlive() {
  try {
    Session()->KeepAlive();
    FLastActiveTick = Now();
  } catch (const std::exception& e) {
    LogMsg(msg::KeepAliveFailed, {std::string(e.what())});
    ReportSessionLost();
  }
}

// ---------------------------------------------------------------- events

// Each event holds the (fixed) handlers and copies its arguments at queueing
// time; the closure never touches the worker, which may be gone when it runs.

void WorkerCore::Log(TReportText text) {
  FDispatcher([e = FEvents, text = std::move(text)] { e->OnLog(text.Render()); });
}

void WorkerCore::LogMsg(int id, std::vector<lang::FormatArg> args) {
  Log(TReportText::Message(id, std::move(args)));
}

void WorkerCore::Status(TReportText text) {
  FDispatcher([e = FEvents, text = std::move(text)] { e->OnStatus(text.Render()); });
}

void WorkerCore::StatusMsg(int id, std::vector<lang::FormatArg> args) {
  Status(TReportText::Message(id, std::move(args)));
}

void WorkerCore::RaiseProgress(int64_t done, int64_t total) {
  FDispatcher([e = FEvents, done, total] { e->OnProgress(done, total); });
}

void WorkerCore::RaiseFileList(std::unique_ptr<TFTPListing> list) {
  std::shared_ptr<TFTPListing> shared(std::move(list));
  FDispatcher([e = FEvents, shared]() mutable {
    e->OnFileList(shared.get());
    shared.reset();  // items the receiver did not take are freed now
  });
}

void WorkerCore::RaiseDirectory(const std::string& dir) {
  FDispatcher([e = FEvents, dir] { e->OnDirectory(dir); });
}

void WorkerCore::RaiseConnected(bool connected) {
  FDispatcher([e = FEvents, connected] { e->OnConnected(connected); });
}

void WorkerCore::RaiseTransferBegin() {
  FDispatcher([e = FEvents] { e->OnTransferBegin(); });
}

void WorkerCore::RaiseTransferEnd() {
  FDispatcher([e = FEvents] { e->OnTransferEnd(); });
}

}  // namespace wendmark
