// The worker's public operations, each handed to its core, and the listing
// items.
#include <chrono>
#include <thread>

#include "engine/worker.h"
#include "engine/worker_core.h"

namespace wendmark {

// ---------------------------------------------------------------- items

std::unique_ptr<TFTPFileItem> TFTPFileItem::Parent() {
  auto item = std::make_unique<TFTPFileItem>();
  item->RemoteName = "..";
  item->DisplayName = "..";
  item->IsDirectory = true;
  item->Size = 0;
  item->DisplayText = "[..] Parent folder";
  return item;
}

std::unique_ptr<TFTPFileItem> TFTPFileItem::Make(std::string remoteName, std::string displayName,
                                                 bool isDirectory, int64_t size) {
  auto item = std::make_unique<TFTPFileItem>();
  item->RemoteName = std::move(remoteName);
  item->DisplayName = std::move(displayName);
  item->IsDirectory = isDirectory;
  item->Size = size;
  // Built from the item's own DisplayName, since the parameter was moved from above. A file
  // "a.txt" of 1200 bytes gives "a.txt (1200B)"; a folder "docs" gives "[Dir] docs", without its
  // size.
  item->DisplayText =
      isDirectory ? "[Dir] " + item->DisplayName : item->DisplayName + " (" + std::to_string(size) + "B)";
  return item;
}

// ---------------------------------------------------------------- the API

TFTPWorker::TFTPWorker(UiDispatcher dispatcher, TWorkerOptions options)
    : core_(std::make_unique<WorkerCore>(std::move(dispatcher), std::move(options))) {}

// Destroying the core joins its thread, so this blocks until a command still running has ended.
TFTPWorker::~TFTPWorker() = default;

void TFTPWorker::Start(TFTPWorkerEvents events) { core_->Start(std::move(events)); }

// A null command is ignored, and one that finds the queue full is freed without a report.
void TFTPWorker::PostCommand(std::unique_ptr<TFTPCommand> cmd) { core_->PostCommand(std::move(cmd)); }

// Only sets a flag, which the loop tests between commands; a running command is not cut off by the
// loop.
void TFTPWorker::Terminate() { core_->Terminate(); }

bool TFTPWorker::Terminated() const { return core_->Terminated(); }

bool TFTPWorker::Finished() const { return core_->Finished(); }

bool TFTPWorker::CancelRequested() const { return core_->FCancelRequested.load(); }

void TFTPWorker::SetCancelRequested(bool value) { core_->FCancelRequested.store(value); }

int32_t TFTPWorker::MaxSpeedKBps() const { return core_->FMaxSpeedKBps.load(); }

// Each command takes along the value current when it is posted.
void TFTPWorker::SetMaxSpeedKBps(int32_t value) { core_->FMaxSpeedKBps.store(value); }

bool TFTPWorker::TransferActive() const { return core_->FTransferActive.load(); }

WorkerCore& CoreOf(TFTPWorker& worker) { return *worker.core_; }

// True when the worker was destroyed, false when its thread outlasted the wait; the caller's
// pointer is null either way.
bool TFTPWorker::Stop(std::unique_ptr<TFTPWorker>& worker, const std::function<void()>& runPendingUiCalls) {
  if (!worker) return true;
  worker->SetCancelRequested(true);
  worker->Terminate();
  // The blank command wakes a loop waiting on an empty queue. Posted after Terminate, it is freed
  // unrun.
  worker->PostCommand(std::make_unique<TFTPCommand>());
  // Real time, not the worker's clock: this is the window waiting.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
  while (!worker->Finished() && std::chrono::steady_clock::now() < end) {
    if (runPendingUiCalls) runPendingUiCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A core never started has no thread to detach, so it goes on to the plain reset.
  if (!worker->Finished() && worker->core_->Started()) {
    // Still busy: leave it to the end of the process rather than block the
    // window's close.
    worker->core_->DetachThread();
    // The detached thread still uses the core's members, so the core must not be freed.
    worker.release();  // NOLINT(bugprone-unused-return-value): deliberately leaked
    return false;
  }
  worker.reset();
  return true;
}

}  // namespace wendmark
