// A small program for the version readers' tests: prints the version text and
// the build of its own running file, as the window and the updater read them.
#include <cstdio>

#include "platform/paths.h"
#include "services/file_version.h"

int main() {
  const auto self = wendmark::platform::ProgramFile();
  std::printf("version=%s build=%d\n", wendmark::services::UpdateFileVersion(self).c_str(),
              static_cast<int>(wendmark::services::UpdateFileBuild(self)));
  return 0;
}
