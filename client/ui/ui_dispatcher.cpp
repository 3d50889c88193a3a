#include "client/ui/ui_dispatcher.h"

#include <QMetaObject>

namespace wendmark::ui {

UiDispatchReceiver::UiDispatchReceiver() : gate_(std::make_shared<Gate>()) { gate_->receiver = this; }

UiDispatchReceiver::~UiDispatchReceiver() {
  // Waits for a queueing that is under way; none starts afterwards.
  std::lock_guard lock(gate_->mutex);
  gate_->receiver = nullptr;
}

UiDispatcher UiDispatchReceiver::Dispatcher() {
  return [gate = gate_](std::function<void()> call) {
    std::lock_guard lock(gate->mutex);
    if (!gate->receiver) return;
    // Queued calls run in order; Qt drops those still queued when the
    // receiver is destroyed.
    QMetaObject::invokeMethod(gate->receiver, std::move(call), Qt::QueuedConnection);
  };
}

}  // namespace wendmark::ui
