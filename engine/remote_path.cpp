/*
 * Places a name in a folder by text alone, in two variants that differ in how they treat the
 * folder's trailing slashes.
 */
#include "engine/remote_path.h"

namespace wendmark {
namespace {

bool IsRootLike(std::string_view dir) { return dir.empty() || dir == "/" || dir == "."; }

}  // namespace

std::string ResolveRemotePathIn(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (IsRootLike(dir)) return "/" + std::string(name);
  // IsRootLike has already taken the empty folder, so back() has a character to read.
  if (dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string ResolveRemotePathFTPIn(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (IsRootLike(dir)) return "/" + std::string(name);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // "//" has shrunk to "/" by now; joining it below would double the slash.
  if (dir == "/") return "/" + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

}  // namespace wendmark
