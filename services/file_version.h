// The version stamps of executables, as the window and the updater use them:
// which build a file is, and its version as text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace wendmark::services {

// The build (fourth) field of `file`'s version stamp; -1 when the file has no
// stamp or cannot be read.
std::int32_t UpdateFileBuild(const std::filesystem::path& file);

// `file`'s version stamp as "major.minor.release.build" ("1.0.0.1"); empty
// when the file has no stamp or cannot be read.
std::string UpdateFileVersion(const std::filesystem::path& file);

}  // namespace wendmark::services
