// Program start: the application, the main window, the message loop. A main
// window that cannot be created leaves startup_err.txt beside the program.
#include <QApplication>
#include <QStyleFactory>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "client/ui/main_window.h"
#include "client/ui/startup.h"
#include "platform/core_dumps.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  // Before any password is read: a core dump would hold it in clear.
  if (const std::string problem = wendmark::platform::KeepOutOfCoreDumps(); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
  }
  QApplication app(argc, argv);
  // One look on every desktop, so the palette means the same everywhere.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  std::unique_ptr<wendmark::ui::TForm2> window;
  try {
    window = std::make_unique<wendmark::ui::TForm2>();
  } catch (const std::exception& e) {
    wendmark::ui::WriteStartupError(wendmark::platform::ProgramFolder(), e);
    throw;
  }
  window->show();
  return QApplication::exec();
}
