/*
 * Reads an executable's version stamp through the platform layer and gives its build number or its
 * dotted text.
 */
#include "services/file_version.h"

#include <optional>

#include "platform/version_stamp.h"

namespace wendmark::services {

std::int32_t UpdateFileBuild(const std::filesystem::path& file) {
  const std::optional<platform::VersionStamp> stamp = platform::ReadVersionStamp(file);
  // Fields are at most 65535, so a build is never mistaken for -1.
  return stamp ? static_cast<std::int32_t>((*stamp)[3]) : -1;
}

std::string UpdateFileVersion(const std::filesystem::path& file) {
  const std::optional<platform::VersionStamp> stamp = platform::ReadVersionStamp(file);
  if (!stamp) return {};
  std::string text;
  for (std::uint32_t field : *stamp) text += (text.empty() ? "" : ".") + std::to_string(field);
  return text;
}

}  // namespace wendmark::services
