/*
 * Builds server paths by text alone: blanks and slashes are trimmed on a view of the stored path,
 * and a new RemotePath is made from the rest. "." and ".." inside a path are not resolved.
 */
#include "engine/remote/remote_path.h"

namespace wendmark {
namespace {

bool IsRootLike(std::string_view dir) { return dir.empty() || dir == "/" || dir == "."; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

RemotePath RemotePath::Resolve(std::string_view name, Slashes slashes) const {
  std::string_view dir = path_;
  if (!name.empty() && name.front() == '/') return RemotePath(std::string(name));
  if (IsRootLike(dir)) return RemotePath("/" + std::string(name));
  if (slashes == Slashes::Drop) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    // A folder such as "//" is not root-like above but shrinks to "/" here; without this test "b"
    // would become "//b".
    if (dir == "/") return RemotePath("/" + std::string(name));
  } else if (dir.back() == '/') {
    return RemotePath(std::string(dir) + std::string(name));
  }
  return RemotePath(std::string(dir) + "/" + std::string(name));
}

RemotePath RemotePath::Join(std::string_view name) const {
  std::string_view dir = path_;
  while (!dir.empty() && IsBlank(dir.front())) dir.remove_prefix(1);
  while (!dir.empty() && IsBlank(dir.back())) dir.remove_suffix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return RemotePath("/" + std::string(name));
  return RemotePath(std::string(dir) + "/" + std::string(name));
}

RemotePath RemotePath::Parent() const {
  std::string_view dir = path_;
  if (IsRootLike(dir)) return RemotePath();
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  const size_t slash = dir.rfind('/');
  // "/a/b/" gives "/a"; "/a" has its slash at 0 and "a" has none, so both give the root.
  if (slash == std::string_view::npos || slash == 0) return RemotePath();
  return RemotePath(std::string(dir.substr(0, slash)));
}

// The view points into this path's own string, so it must not outlive the object. A path that ends
// in "/" has an empty leaf.
std::string_view RemotePath::Leaf() const {
  const std::string_view path = path_;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace wendmark
