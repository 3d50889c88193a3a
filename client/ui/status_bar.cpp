/*
 * Shows a status text, the speed limit field and, during a transfer, a progress bar with a line of
 * figures. A planned total is handed over before the transfer begins; items and progress then feed
 * figures_, with times from clock_, and ShowFigures writes out what it gives back. Whether a
 * transfer is running is not stored apart: the progress bar being shown is that state.
 */
#include "client/ui/status_bar.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <cmath>

#include "client/ui/texts.h"
#include "client/ui/widgets.h"
#include "lang/catalogue.h"
#include "settings/settings.h"

namespace wendmark::ui {

namespace msg = lang::msg;

namespace {

// "0:07", "12:30", "1:02:03".
QString Duration(int64_t seconds) {
  // 3723 seconds give h = 1, m = 62 % 60 = 2 and s = 3, so "1:02:03"; the minutes are padded only
  // when hours stand before them.
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  const QString ms = QStringLiteral("%1:%2")
                         .arg(h > 0 ? QString::number(m).rightJustified(2, '0') : QString::number(m))
                         .arg(s, 2, 10, QLatin1Char('0'));
  return h > 0 ? QString::number(h) + QLatin1Char(':') + ms : ms;
}

QString Size(int64_t bytes) { return Qs(settings::FormatSize(bytes)); }

template <typename... Args>
QString Formatted(int id, const Args&... args) {
  return Qs(lang::FormatMessage(id, args...));
}

}  // namespace

StatusBar::StatusBar(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("pnlStatus"));
  lblStatus = NewLabel("lblStatus", QStringLiteral("Ready"), this);
  lblSpeed = NewLabel("lblSpeed", QStringLiteral("Speed"), this);
  edtSpeed = NewEdit("edtSpeed", QString(), this);
  edtSpeed->setMaximumWidth(70);
  lblSpeedUnit = NewLabel("lblSpeedUnit", QStringLiteral("KB/s"), this);
  lblProgress = NewLabel("lblProgress", QString(), this);
  pbTransfer = new QProgressBar(this);
  pbTransfer->setObjectName(QStringLiteral("pbTransfer"));
  pbTransfer->setRange(0, 1000);
  pbTransfer->setTextVisible(false);
  pbTransfer->setMaximumWidth(200);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(2, 2, 2, 2);
  grid->addWidget(lblStatus, 0, 0);
  grid->addWidget(lblSpeed, 0, 1);
  grid->addWidget(edtSpeed, 0, 2);
  grid->addWidget(lblSpeedUnit, 0, 3);
  grid->addWidget(lblProgress, 1, 0);
  grid->addWidget(pbTransfer, 1, 1, 1, 3);
  grid->setColumnStretch(0, 1);
  // Hidden from the start, since a shown bar would count as a running transfer.
  lblProgress->hide();
  pbTransfer->hide();
  clock_.start();
}

void StatusBar::Retranslate() {
  lblSpeed->setText(Message(msg::LblSpeedLimit));
  lblSpeedUnit->setText(Message(msg::LblKBps));
  // A text set by ShowText has no id (-1) and cannot be translated again, so it stays as it is.
  if (statusId_ >= 0) lblStatus->setText(Message(statusId_));
  if (Transferring()) ShowFigures();
}

void StatusBar::ShowText(const QString& text) {
  statusId_ = -1;
  lblStatus->setText(text);
}

void StatusBar::ShowMessage(int id) {
  statusId_ = id;
  lblStatus->setText(Message(id));
}

int32_t StatusBar::SpeedLimit() const { return WholeNumber(edtSpeed->text(), 0); }

void StatusBar::TransferPlanned(int64_t allTotal) { planned_ = allTotal; }

void StatusBar::TransferBegin() {
  // A second start during a transfer is ignored, so the figures and their start time are not
  // reset.
  if (Transferring()) return;
  figures_.Begin(planned_, clock_.elapsed());
  pbTransfer->setRange(0, 1000);
  pbTransfer->setValue(0);
  pbTransfer->show();
  lblProgress->show();
  ShowFigures();
}

void StatusBar::TransferItem(const TTransferItem& item) {
  if (!Transferring()) TransferBegin();
  figures_.Item(item.Name, item.Index, item.Count, item.Size, clock_.elapsed());
  ShowFigures();
}

// A total of zero or less gives no share to show and would divide by zero, so it is passed over.
// The bar counts in thousandths: 1 of 2000 is 0.5 and sets 0, 3 of 2000 is 1.5 and sets 2.
void StatusBar::TransferProgress(int64_t done, int64_t total) {
  if (total <= 0) return;
  if (!Transferring()) TransferBegin();
  figures_.Progress(done, total, clock_.elapsed());
  // Halves go to the even number, as the default rounding mode does.
  pbTransfer->setValue(
      static_cast<int>(std::nearbyint(static_cast<double>(done * 1000) / static_cast<double>(total))));
  ShowFigures();
}

void StatusBar::TransferEnd() {
  pbTransfer->hide();
  lblProgress->hide();
  lblProgress->clear();
  // Forgotten here, so that the next transfer does not begin with this one's total.
  planned_ = -1;
}

// isHidden() tells whether the bar itself was hidden; isVisible() would also be false while the
// window is not shown.
bool StatusBar::Transferring() const { return !pbTransfer->isHidden(); }

// A negative percentage, total, speed or time left means not known, and that part is left out.
void StatusBar::ShowFigures() {
  const TransferFigures::Shown f = figures_.Now();
  const QString gap = QStringLiteral("  ·  ");
  QStringList file;
  if (!f.name.empty()) file << Qs(f.name);
  if (f.percent >= 0) file << QString::number(f.percent) + QLatin1Char('%');
  if (f.total >= 0) {
    file << Formatted(msg::ProgressBytesOf, Std(Size(f.done)), Std(Size(f.total)));
  } else if (f.done > 0) {
    file << Size(f.done);
  }
  if (f.bytesPerSecond >= 0) file << Size(f.bytesPerSecond) + QStringLiteral("/s");
  if (f.secondsLeft >= 0) file << Formatted(msg::ProgressTimeLeft, Std(Duration(f.secondsLeft)));
  QStringList all;
  // A count of 0 with an index means that the number of files is not known: "file 3" without "of".
  // A single file gets neither this nor the sums below, which would repeat its own figures.
  if (f.count > 1) {
    all << Formatted(msg::ProgressFileOf, f.index, f.count);
  } else if (f.count == 0 && f.index > 0) {
    all << Formatted(msg::ProgressFileNumber, f.index);
  }
  if (f.count != 1 && f.index > 0) {
    all << (f.allTotal >= 0 ? Formatted(msg::ProgressAllFiles, Std(Size(f.allDone)), Std(Size(f.allTotal)))
                            : Formatted(msg::ProgressAllFilesSoFar, Std(Size(f.allDone))));
  }
  lblProgress->setText(file.join(gap) + (all.isEmpty() ? QString() : gap + all.join(gap)));
}

}  // namespace wendmark::ui
