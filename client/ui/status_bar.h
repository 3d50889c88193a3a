// The status line at the window's foot: the status text, the speed limit,
// and while a transfer runs its figures and its bar.
#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <cstdint>

#include "client/ui/transfer_figures.h"
#include "engine/worker.h"

class QLabel;
class QLineEdit;
class QProgressBar;

namespace wendmark::ui {

class StatusBar final : public QFrame {
  Q_OBJECT

 public:
  explicit StatusBar(QWidget* parent);

  void Retranslate();
  // A text as the worker gave it, in the language of its moment.
  void ShowText(const QString& text);
  // A catalogue message, shown again in a new language.
  void ShowMessage(int id);
  // The limit typed in KB/s; 0 (none) when it is not a whole number.
  int32_t SpeedLimit() const;

  // A transfer of files whose sizes add up to `allTotal` (-1: not known).
  void TransferPlanned(int64_t allTotal);
  void TransferBegin();
  void TransferItem(const TTransferItem& item);
  void TransferProgress(int64_t done, int64_t total);
  void TransferEnd();
  bool Transferring() const;

 private:
  void ShowFigures();

  QLabel* lblStatus = nullptr;
  QLabel* lblSpeed = nullptr;
  QLineEdit* edtSpeed = nullptr;
  QLabel* lblSpeedUnit = nullptr;
  QLabel* lblProgress = nullptr;
  QProgressBar* pbTransfer = nullptr;
  int statusId_ = -1;  // the message shown, when it is one of ours
  int64_t planned_ = -1;
  TransferFigures figures_;
  QElapsedTimer clock_;
};

}  // namespace wendmark::ui
