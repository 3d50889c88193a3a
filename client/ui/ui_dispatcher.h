// Hands the worker's reports to the UI thread. A closure is queued to a
// receiver object that lives on the UI thread; once the receiver is closed,
// nothing more is queued, and whatever was queued for it and not yet run is
// dropped with it. So a worker that was given up on at close (it may still
// be running) can never call into a window that is gone.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/worker.h"

namespace wendmark::ui {

class UiDispatchReceiver : public QObject {
 public:
  UiDispatchReceiver();
  ~UiDispatchReceiver() override;
  UiDispatchReceiver(const UiDispatchReceiver&) = delete;
  UiDispatchReceiver& operator=(const UiDispatchReceiver&) = delete;

  // The dispatcher for the worker; it may outlive this object.
  UiDispatcher Dispatcher();

 private:
  struct Gate {
    std::mutex mutex;
    UiDispatchReceiver* receiver = nullptr;  // none once closed
  };
  std::shared_ptr<Gate> gate_;
};

}  // namespace wendmark::ui
