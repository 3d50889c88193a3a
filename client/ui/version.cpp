/*
 * Reads the version stamp out of the program file platform::ProgramFile names.
 */
#include "client/ui/version.h"

#include "platform/paths.h"
#include "services/file_version.h"

namespace wendmark::ui {

std::string RunningVersionText() { return services::UpdateFileVersion(platform::ProgramFile()); }

}  // namespace wendmark::ui
