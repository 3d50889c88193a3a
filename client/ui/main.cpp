// Program start: the application, the main window, the message loop. A main
// window that cannot be created leaves startup_err.txt beside the program.
#include <cxxabi.h>

#include <QApplication>
#include <QStyleFactory>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <typeinfo>

#include "client/ui/main_window.h"
#include "platform/paths.h"

namespace {

std::string ClassName(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  return name;
}

// No stack trace is kept with an exception here, so that part is empty.
void WriteStartupError(const std::exception& e) {
  const std::filesystem::path file = wendmark::platform::ProgramFolder() / "startup_err.txt";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << ClassName(e) << ": " << e.what() << "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // One look on every desktop, so the palette means the same everywhere.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  std::unique_ptr<wendmark::ui::TForm2> window;
  try {
    window = std::make_unique<wendmark::ui::TForm2>();
  } catch (const std::exception& e) {
    WriteStartupError(e);
    throw;
  }
  window->show();
  return QApplication::exec();
}
