#include "client/ui/version.h"

namespace wendmark::ui {

std::string RunningVersionText() { return {}; }

}  // namespace wendmark::ui
