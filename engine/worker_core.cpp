// The worker thread: its queue, main loop, the one point where a command's
// end is reported, keep-alive and events. The command handlers live in
// engine/commands/.
#include "engine/worker_core.h"

#include <chrono>
#include <exception>
#include <variant>

#include "engine/remote/remote_names.h"
#include "engine/sftp/host_key_store.h"  // the store is owned here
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

bool WorkerCore::Queue::TryPush(Posted posted) {
  {
    std::lock_guard lock(mutex_);
    if (items_.size() >= TFTPWorker::kQueueCapacity) return false;  // the command is freed on return
    items_.push_back(std::move(posted));
  }
  notEmpty_.notify_one();
  return true;
}

std::optional<WorkerCore::Posted> WorkerCore::Queue::Pop(uint32_t waitMs) {
  std::unique_lock lock(mutex_);
  if (!notEmpty_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !items_.empty(); })) {
    return std::nullopt;
  }
  Posted posted = std::move(items_.front());
  items_.pop_front();
  return posted;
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
  CloseSession();
  ForgetSessionPassphrases();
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
  FAsksOverwrite = static_cast<bool>(events.OnOverwriteQuestion);
  FAsksTrust = static_cast<bool>(events.OnTrustQuestion);
  FAsksPassphrase = static_cast<bool>(events.OnPassphraseQuestion);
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
  orNothing(events.OnCommandEnded);
  orNothing(events.OnOverwriteQuestion);
  orNothing(events.OnTrustQuestion);
  orNothing(events.OnPassphraseQuestion);
  orNothing(events.OnPassphraseToRemember);
  orNothing(events.OnTransferItem);
  orNothing(events.OnFolderFile);
  FEvents = std::make_shared<const TFTPWorkerEvents>(std::move(events));
}

void WorkerCore::PostCommand(std::unique_ptr<TFTPCommand> cmd) {
  if (!cmd) return;
  const bool disconnect = cmd->CmdType == ftpDisconnect;
  if (disconnect) ++FDisconnectsPending;
  if (!FQueue.TryPush({std::move(cmd), FMaxSpeedKBps.load()}) && disconnect) --FDisconnectsPending;
}

// ---------------------------------------------------------------- loop

void WorkerCore::Execute() {
  while (!FTerminated.load()) {
    std::optional<Posted> posted = FQueue.Pop(FOptions.QueueWaitMs);
    if (!posted) {
      if (SessionActive() && Now() - FLastActiveTick >= FKeepAliveInterval) SendKeepAlive();
      continue;
    }
    if (FTerminated.load()) break;  // the command (or the wake-up blank) is freed unrun
    const TFTPCommand& record = *posted->record;
    try {
      if (hooks.beforeCommand) hooks.beforeCommand(record);
      ExecuteCommand(*posted);
    } catch (const std::exception& e) {
      LogMsg(msg::CommandError, {std::string(e.what())});
    } catch (...) {
      LogMsg(msg::CommandError, {std::string("unknown error")});
    }
    if (hooks.afterCommand) hooks.afterCommand(record);
  }
  CloseSession();
}

void WorkerCore::ExecuteCommand(Posted& posted) {
  const TFTPCmdType kind = posted.record->CmdType;
  if (kind == ftpDisconnect) --FDisconnectsPending;  // it is here: waits need not give up for it any more
  const bool replaces = kind == ftpConnect || kind == ftpDisconnect;
  if (!replaces && kind != ftpCancel) EnsureSessionLives();
  FLastActiveTick = Now();
  const bool hadSession = SessionActive();
  Outcome outcome;
  outcome.result = TCommandResult::Failed;  // unless the handler says otherwise
  try {
    outcome = Run(commands::FromRecord(*posted.record, posted.speedLimitKBps));
    Finish(kind, outcome);
  } catch (...) {
    // Escaped the handler: the loop logs it; the command failed.
    AfterCommand(kind, hadSession);
    RaiseCommandEnded(
        {kind, TCommandResult::Failed, outcome.done, outcome.failed, outcome.skipped, outcome.localChanged});
    throw;
  }
  AfterCommand(kind, hadSession);
  RaiseCommandEnded(
      {kind, outcome.result, outcome.done, outcome.failed, outcome.skipped, outcome.localChanged});
}

WorkerCore::Outcome WorkerCore::Run(const commands::Command& command) {
  struct Visitor {
    WorkerCore& w;
    Outcome operator()(const commands::Connect& c) {
      w.DoConnect(c);
      return {w.SessionActive() ? TCommandResult::Done : TCommandResult::Failed};
    }
    Outcome operator()(const commands::Disconnect&) {
      w.DoDisconnect();
      return {};
    }
    Outcome operator()(const commands::Upload& c) { return w.DoUpload(c); }
    Outcome operator()(const commands::Download& c) { return w.DoDownload(c); }
    Outcome operator()(const commands::List&) {
      w.DoList();
      return {};
    }
    Outcome operator()(const commands::Cancel&) {
      w.DoCancel();
      return {};
    }
    Outcome operator()(const commands::ChangeDir& c) {
      w.DoChangeDir(c);
      return {};
    }
    Outcome operator()(const commands::MakeDir& c) { return w.DoMakeDir(c); }
    Outcome operator()(const commands::Delete& c) { return w.DoDelete(c); }
    Outcome operator()(const commands::Rename& c) { return w.DoRename(c); }
    Outcome operator()(const commands::SetPermissions& c) { return w.DoSetPermissions(c); }
    Outcome operator()(const commands::DeleteTree& c) { return w.DoDeleteTree(c); }
    Outcome operator()(const commands::WalkFolder& c) { return w.DoWalkFolder(c); }
    Outcome operator()(const commands::Unknown&) { return {}; }
  };
  return std::visit(Visitor{*this}, command);
}

// The final status of a transfer and the listing that follows it.
void WorkerCore::Finish(TFTPCmdType kind, const Outcome& outcome) {
  if (outcome.reportEnd && (kind == ftpUpload || kind == ftpDownload)) {
    const bool upload = kind == ftpUpload;
    switch (outcome.result) {
      case TCommandResult::Done:
        StatusMsg(upload ? msg::StatusUploadComplete : msg::StatusDownloadComplete);
        break;
      case TCommandResult::Failed:
        StatusMsg(upload ? msg::StatusUploadFailed : msg::StatusDownloadFailed);
        break;
      case TCommandResult::Stopped:
        StatusMsg(upload ? msg::StatusUploadStopped : msg::StatusDownloadStopped);
        break;
    }
  }
  if (outcome.refresh == Refresh::None || FOptions.TransferOnly) return;
  FTransferLoop = false;  // the user's stop is for the transfer, not its refresh
  if (outcome.refresh == Refresh::AnnouncedListing) StatusMsg(msg::RefreshingFileList);
  DoList();
}

// Ends the transfer state, and reports a session that the server ended
// during the command now, rather than leave it for the next command to find.
void WorkerCore::AfterCommand(TFTPCmdType kind, bool hadSession) {
  FTransferLoop = false;
  FConnecting = false;
  MarkTransferEnd();
  const bool replaced = kind == ftpConnect || kind == ftpDisconnect;
  // A disconnect waiting in the queue reports the end itself.
  const bool disconnectComing = FDisconnectsPending.load() > 0;
  if (hadSession && !replaced && !SessionActive() && !Terminated()) {
    if (disconnectComing) {
      CloseSession();
    } else {
      ReportSessionLost();
    }
  }
}

void WorkerCore::MarkTransferEnd() {
  if (FTransferActive.exchange(false)) RaiseTransferEnd();
}

// A session found gone while idle is logged in again at once; only when
// that fails too does the window hear that it is disconnected.
void WorkerCore::SendKeepAlive() {
  try {
    FSession->KeepAlive();
    FLastActiveTick = Now();
  } catch (const std::exception& e) {
    if (Reconnect(e.what())) return;
    ReportSessionLost();
  }
}

// A refused command, and any failure of a call that moves data, is logged as
// the server or the transfer put it, before the handler's own line (where
// the rules say so; otherwise only a stop that cut a transfer short). A
// local file's failure is the handler's to tell.
void WorkerCore::LogCommandError(const RemoteError& e, bool transferCall) {
  if (e.kind() == RemoteError::Kind::LocalFile) return;
  const bool logged = Rules().logsServerReplies ? e.IsReply() || transferCall : transferCall && e.IsStop();
  if (logged) LogMsg(msg::CommandError, {e.CodeAndText()});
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

void WorkerCore::RaiseCommandEnded(const TCommandOutcome& outcome) {
  FDispatcher([e = FEvents, outcome] { e->OnCommandEnded(outcome); });
}

void WorkerCore::RaiseFolderFile(TFolderFile file) {
  FDispatcher([e = FEvents, file = std::move(file)] { e->OnFolderFile(file); });
}

void WorkerCore::RaiseTransferItem(bool upload, std::string name, int64_t size) {
  TTransferItem item{upload, ShownText(name), ++FTransferItems, FTransferItemCount, size};
  FDispatcher([e = FEvents, item = std::move(item)] { e->OnTransferItem(item); });
}

}  // namespace wendmark
