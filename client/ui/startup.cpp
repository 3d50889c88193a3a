/*
 * Records a failed program start as one line of text in a given folder.
 */
#include "client/ui/startup.h"

#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <typeinfo>

namespace wendmark::ui {
namespace {

// typeid gives the thrown class, not the base named here. The demangled name is malloc'd, so it is
// copied before being freed.
std::string ClassName(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  return name;
}

}  // namespace

void WriteStartupError(const std::filesystem::path& folder, const std::exception& error) {
  std::ofstream out(folder / "startup_err.txt", std::ios::binary | std::ios::trunc);
  out << ClassName(error) << ": " << error.what() << "\r\n";
}

}  // namespace wendmark::ui
