// Progress reports, the speed limit and stopping of FTP transfers.
#include <algorithm>

#include "engine/ftp/ftp_client.h"
#include "engine/transfer_cancelled.h"
#include "engine/worker.h"
#include "lang/catalogue.h"

namespace wendmark {

void TFTPWorker::BeginTransferCommand() {
  FCancelRequested.store(false);
  FThrottleTick = Now();
  FThrottleBytes = 0;
}

// A stop seen by the limiter: report it and abort the transfer on the
// server, ignoring a failing abort (the session may already be gone).
void TFTPWorker::ReportStoppedByUser(int messageId) {
  LogMsg(messageId);
  try {
    if (FScFTP) FScFTP->Abort();
  } catch (...) {
  }
}

void TFTPWorker::ScFTPProgress(int64_t total, int64_t current, bool& cancel) {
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

void TFTPWorker::ApplySpeedLimit(int64_t current) {
  const int64_t limit = FMaxSpeedKBps.load();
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

}  // namespace wendmark
