// How long the real main window takes to show a large remote folder, and how
// long its UI thread is blocked meanwhile. The window enters the folder (a
// double click on its row) and leaves it again, several times, against a
// real server. A measurement, not a test: it prints figures and exits
// non-zero only when no run could be measured.
//
//   FTP_PASS=... wendmark_bench_listing --port N --user NAME [--tls 0|1]
//       [--folder big] [--entries 20000] [--runs 5] [--label TEXT]
//
// Per run:
//   engine   from the window posting the change-folder command to the UI
//            thread starting the listing event (the worker's CWD, LIST, parse
//            and hand-over; the UI thread is idle meanwhile)
//   handler  the UI thread inside that event (the window's WorkerFileList)
//   shown    from the start of that event to the end of the list's next paint
//   leave    the same "shown" figure for going back to the parent folder
//   blocked  the longest single event the UI thread ran, and the largest gap
//            between the ticks of a 10 ms timer, from the post to 100 ms after
//            the paint
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/ui/main_window.h"
#include "settings/data_locations.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::filesystem::path gScratch;  // removed on every way out

[[noreturn]] void Fail(const std::string& why) {
  if (!gScratch.empty()) std::filesystem::remove_all(gScratch);
  std::fprintf(stderr, "wendmark_bench_listing: %s\n", why.c_str());
  std::exit(2);
}

// What the UI thread did, seen from the event dispatch: every event the
// window gets passes through notify().
struct Probe {
  QAbstractItemView* remote = nullptr;
  // The listing event: the worker's closure (a meta call to an object that is
  // not a widget) after which the remote list holds another number of rows.
  std::optional<Clock::time_point> listStart, listEnd, painted;
  int rowsAfter = 0;
  Clock::duration longestEvent{};
  std::function<bool()> waitDone;  // quits `waitLoop` once true
  QEventLoop* waitLoop = nullptr;

  void Reset() {
    listStart.reset();
    listEnd.reset();
    painted.reset();
    longestEvent = {};
  }
};

class TimedApp final : public QApplication {
 public:
  using QApplication::QApplication;
  Probe probe;

  bool notify(QObject* receiver, QEvent* event) override {
    const QEvent::Type type = event->type();
    const bool top = depth_ == 0;
    const bool metaCall = type == QEvent::MetaCall && !receiver->isWidgetType() && probe.remote;
    const int rowsBefore = metaCall ? probe.remote->model()->rowCount() : 0;
    const Clock::time_point t0 = Clock::now();
    ++depth_;
    const bool result = QApplication::notify(receiver, event);
    --depth_;
    const Clock::time_point t1 = Clock::now();
    if (top) probe.longestEvent = std::max(probe.longestEvent, t1 - t0);
    if (metaCall && !probe.listStart) {
      const int rowsAfter = probe.remote->model()->rowCount();
      if (rowsAfter != rowsBefore) {
        probe.listStart = t0;
        probe.listEnd = t1;
        probe.rowsAfter = rowsAfter;
      }
    }
    // Painting runs nested inside the window's update request.
    if (type == QEvent::Paint && probe.listEnd && !probe.painted && probe.remote &&
        receiver == probe.remote->viewport()) {
      probe.painted = t1;
    }
    if (top && probe.waitLoop && probe.waitDone && probe.waitDone()) probe.waitLoop->quit();
    return result;
  }

 private:
  int depth_ = 0;
};

// Runs the event loop until `done` holds or `timeoutMs` passed; true when it
// holds. The loop sleeps in the dispatcher, so a posted event runs at once.
bool RunUntil(TimedApp& app, const std::function<bool()>& done, int timeoutMs) {
  if (done()) return true;
  QEventLoop loop;
  QTimer timeout;
  timeout.setSingleShot(true);
  QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
  timeout.start(timeoutMs);
  app.probe.waitDone = done;
  app.probe.waitLoop = &loop;
  loop.exec();
  app.probe.waitDone = nullptr;
  app.probe.waitLoop = nullptr;
  return done();
}

void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// The largest gap between ticks of a 10 ms timer since the last Reset.
class Ticker {
 public:
  Ticker() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const Clock::time_point now = Clock::now();
      largest_ = std::max(largest_, now - last_);
      last_ = now;
    });
    timer_.start();
  }
  void Reset() {
    last_ = Clock::now();
    largest_ = {};
  }
  Clock::duration Largest() const { return largest_; }

 private:
  QTimer timer_;
  Clock::time_point last_ = Clock::now();
  Clock::duration largest_{};
};

bool SelectRow(QAbstractItemView* remote, const QString& text) {
  const QAbstractItemModel* model = remote->model();
  for (int i = 0; i < model->rowCount(); ++i) {
    if (model->index(i, 0).data().toString() == text) {
      remote->setCurrentIndex(model->index(i, 0));
      return true;
    }
  }
  return false;
}

struct Run {
  double engine, handler, shown, blocked, gap;
  double leave, leaveBlocked, leaveGap;
};

struct Stat {
  double median, min, max;
};

Stat Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

std::string PeakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  TimedApp app(argc, argv);
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  QString port, user, folder = QStringLiteral("big"), label = QStringLiteral("server");
  int tls = 0, entries = 20000, runs = 5;
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--port")
      port = args[i + 1];
    else if (args[i] == "--user")
      user = args[i + 1];
    else if (args[i] == "--tls")
      tls = args[i + 1].toInt();
    else if (args[i] == "--folder")
      folder = args[i + 1];
    else if (args[i] == "--entries")
      entries = args[i + 1].toInt();
    else if (args[i] == "--runs")
      runs = args[i + 1].toInt();
    else if (args[i] == "--label")
      label = args[i + 1];
    else
      Fail("unknown option " + args[i].toStdString());
  }
  if (port.isEmpty() || user.isEmpty() || runs < 1 || entries < 1) Fail("--port and --user are required");

  // Settings of its own, so the user's are never touched.
  gScratch =
      std::filesystem::temp_directory_path() / ("wendmark-bench-listing-" + std::to_string(::getpid()));
  std::filesystem::create_directories(gScratch / "home" / "Downloads");
  wendmark::settings::DataLocations locations;
  locations.programFolder = gScratch;
  locations.homeFolder = gScratch / "home";
  locations.dataHome = gScratch / "data";
  locations.configHome = gScratch / "config";
  wendmark::settings::SetDataLocations(locations);

  wendmark::ui::TForm2 w;
  std::optional<Clock::time_point> posted;
  w.onPost = [&](const wendmark::TFTPCommand& cmd) {
    if (cmd.CmdType == wendmark::ftpChangeDir) posted = Clock::now();
  };
  w.show();
  auto* remote = w.findChild<QAbstractItemView*>("lvRemote");
  w.findChild<QLineEdit*>("edtServer")->setText(QStringLiteral("127.0.0.1"));
  w.findChild<QLineEdit*>("edtPort")->setText(port);
  w.findChild<QLineEdit*>("edtUsername")->setText(user);
  w.findChild<QLineEdit*>("edtPassword")->setText(QString::fromLocal8Bit(qgetenv("FTP_PASS")));
  w.findChild<QComboBox*>("cboTLS")->setCurrentIndex(tls);
  w.btnConnectClick();
  if (!RunUntil(
          app, [&] { return remote->model()->rowCount() > 1; }, 30000))
    Fail("no listing of / came");
  app.probe.remote = remote;

  const QString folderRow = "[Dir] " + folder;
  const int expectRows = entries + 1;  // and the parent row
  // One step: select ROW, double-click it, wait until the new list is painted.
  auto step = [&](const QString& row) -> bool {
    if (!SelectRow(remote, row)) return false;
    app.probe.Reset();
    posted.reset();
    w.lvRemoteDblClick();
    return RunUntil(
        app, [&] { return app.probe.painted.has_value(); }, 120000);
  };

  Ticker ticker;
  std::vector<Run> results;
  std::printf("window listing: %d entries in /%s over %s, Qt platform %s, %d runs after one warm-up\n",
              entries, qPrintable(folder), qPrintable(label), qPrintable(QGuiApplication::platformName()),
              runs);
  for (int r = 0; r <= runs; ++r) {
    RunFor(200);  // a quiet start
    ticker.Reset();
    if (!step(folderRow)) {
      std::printf("run %d: the folder was not listed\n", r);
      continue;
    }
    RunFor(100);
    Run run{};
    run.engine = Ms(*app.probe.listStart - *posted);
    run.handler = Ms(*app.probe.listEnd - *app.probe.listStart);
    run.shown = Ms(*app.probe.painted - *app.probe.listStart);
    run.blocked = Ms(app.probe.longestEvent);
    run.gap = Ms(ticker.Largest());
    const int rows = app.probe.rowsAfter;
    ticker.Reset();
    if (!step(QStringLiteral("[..] Parent folder"))) {
      std::printf("run %d: going back to the parent was not listed\n", r);
      continue;
    }
    run.leave = Ms(*app.probe.painted - *app.probe.listStart);
    RunFor(100);
    run.leaveBlocked = Ms(app.probe.longestEvent);
    run.leaveGap = Ms(ticker.Largest());
    std::printf(
        "run %d%s: %d rows | engine %.1f ms | shown %.1f ms (handler %.1f ms), UI blocked %.1f ms, tick "
        "gap %.1f ms | leave %.1f ms, UI blocked %.1f ms, tick gap %.1f ms\n",
        r, r == 0 ? " (warm-up)" : "", rows, run.engine, run.shown, run.handler, run.blocked, run.gap,
        run.leave, run.leaveBlocked, run.leaveGap);
    if (rows != expectRows) {
      std::printf("  run %d dropped: %d rows, expected %d\n", r, rows, expectRows);
      continue;
    }
    if (r > 0) results.push_back(run);
  }
  w.close();
  std::filesystem::remove_all(gScratch);
  if (results.empty()) {
    std::printf("no run measured\n");
    return 1;
  }

  std::printf("\n%-48s %9s %9s %9s   (%zu runs)\n", "", "median", "min", "max", results.size());
  auto line = [&](const char* what, double Run::*field) {
    std::vector<double> v;
    for (const Run& run : results) v.push_back(run.*field);
    const Stat s = Summary(v);
    std::printf("%-48s %9.1f %9.1f %9.1f\n", what, s.median, s.min, s.max);
  };
  line("engine: post to listing event (ms)", &Run::engine);
  line("window: listing event to rows painted (ms)", &Run::shown);
  line("  of which the event's handler (ms)", &Run::handler);
  line("  UI thread: longest single event (ms)", &Run::blocked);
  line("  UI thread: largest gap of a 10 ms timer (ms)", &Run::gap);
  line("leaving: listing event to rows painted (ms)", &Run::leave);
  line("  UI thread: longest single event (ms)", &Run::leaveBlocked);
  line("  UI thread: largest gap of a 10 ms timer (ms)", &Run::leaveGap);
  std::printf("peak resident memory: %s\n", PeakRss().c_str());
  return 0;
}
