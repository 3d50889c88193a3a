/*
 * Ties the worker's life to the receiver through which its reports travel. The receiver lasts as
 * long as the controller, the worker only from Start to Stop, and requests made outside that span
 * are silently dropped.
 */
#include "client/ui/transfer_controller.h"

#include <QCoreApplication>

#include "client/ui/ui_dispatcher.h"
#include "settings/data_locations.h"
#include "settings/settings.h"

namespace wendmark::ui {

TransferController::TransferController(QObject* parent)
    : QObject(parent), receiver_(std::make_unique<UiDispatchReceiver>()) {}

TransferController::~TransferController() {
  receiver_.reset();
  // The callback is empty, unlike in Stop(): no UI events are pumped during destruction.
  if (worker_) TFTPWorker::Stop(worker_, {});
}

void TransferController::Start(TFTPWorkerEvents events) {
  // A second Start keeps the running worker and ignores the new handlers.
  if (worker_) return;
  TWorkerOptions options;
  // Read afresh at every connect, on the worker thread.
  options.ReadTrustSelfSigned = [] { return settings::ReadFtpTrustSelfSigned(); };
  options.KeyFolder = settings::KeyFolderPath();
  worker_ = std::make_unique<TFTPWorker>(receiver_->Dispatcher(), std::move(options));
  worker_->Start(std::move(events));
}

void TransferController::Post(std::unique_ptr<TFTPCommand> cmd) {
  if (worker_) worker_->PostCommand(std::move(cmd));
}

void TransferController::RequestCancel() {
  if (worker_) worker_->SetCancelRequested(true);
}

void TransferController::SetSpeedLimit(int32_t kbps) {
  if (worker_) worker_->SetMaxSpeedKBps(kbps);
}

void TransferController::Stop() {
  if (worker_) TFTPWorker::Stop(worker_, [] { QCoreApplication::processEvents(); });
  // Reset only after the stop has returned, so Started() stays true for UI calls that run
  // meanwhile. Afterwards Start() may make a new worker on the same receiver.
  worker_.reset();
}

UiDispatcher TransferController::Dispatcher() const { return receiver_->Dispatcher(); }

}  // namespace wendmark::ui
