// The running program's version stamp as "%d.%d.%d.%d", empty when it has none.
#pragma once

#include <string>

namespace wendmark::ui {

std::string RunningVersionText();

}  // namespace wendmark::ui
