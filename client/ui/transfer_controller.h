// The only owner of the worker and of the dispatcher that brings its
// reports to the UI thread. It starts the worker with the window's handlers,
// hands it commands, and stops it at the close.
#pragma once

#include <QObject>
#include <memory>

#include "engine/worker.h"

namespace wendmark::ui {

class UiDispatchReceiver;

class TransferController final : public QObject {
  Q_OBJECT

 public:
  explicit TransferController(QObject* parent);
  // A controller destroyed without a close: the gate closes first, so that
  // nothing the worker still reports reaches a window that is going.
  ~TransferController() override;

  void Start(TFTPWorkerEvents events);
  bool Started() const { return worker_ != nullptr; }
  void Post(std::unique_ptr<TFTPCommand> cmd);
  void RequestCancel();
  void SetSpeedLimit(int32_t kbps);
  // The stop protocol of the close: queued UI calls still run meanwhile.
  void Stop();
  // Runs closures on the UI thread for work of the window's own threads,
  // through the same gate.
  UiDispatcher Dispatcher() const;

 private:
  std::unique_ptr<UiDispatchReceiver> receiver_;
  std::unique_ptr<TFTPWorker> worker_;
};

}  // namespace wendmark::ui
