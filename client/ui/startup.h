// What the program start leaves behind when the main window cannot be made.
#pragma once

#include <exception>
#include <filesystem>

namespace wendmark::ui {

// Writes `folder`/startup_err.txt (replacing an older one): the exception's
// class name, ": ", its message, CR LF, then its stack trace, which is empty
// here (none is kept with an exception); UTF-8 without a byte-order mark.
void WriteStartupError(const std::filesystem::path& folder, const std::exception& error);

}  // namespace wendmark::ui
