// Fuzzes the name checks, local names and remote paths of transfers. A name is accepted
// exactly when it is one path element (not empty, not "." or "..", no "/",
// no NUL), judged here on its own and again through std::filesystem; a
// remote path only when it holds no NUL and its last element is accepted.
// The first byte splits the rest into a folder and a name for the joins.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/local/local_names.h"
#include "engine/remote/remote_path.h"

namespace {

namespace fs = std::filesystem;

bool OneElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

// The text after the last "/", found from the end.
std::string_view AfterLastSlash(std::string_view path) {
  size_t start = path.size();
  while (start > 0 && path[start - 1] != '/') --start;
  return path.substr(start);
}

void CheckName(std::string_view name) {
  const bool accepted = wendmark::LocalNameProblem(name).empty();
  if (accepted != OneElement(name)) __builtin_trap();
  if (accepted) {
    // Put in a folder, the name stays inside it and stays whole.
    const fs::path element{std::string(name)};
    const fs::path folder = "/base/folder";
    if (element.has_parent_path() || element.is_absolute() || element.filename() != element ||
        (folder / element).lexically_normal().parent_path() != folder) {
      __builtin_trap();
    }
  }
}

void CheckPath(std::string_view path) {
  const std::string_view last = wendmark::LastPathElement(path);
  // A view into the path, at its end.
  if (last != AfterLastSlash(path) || last.data() + last.size() != path.data() + path.size())
    __builtin_trap();
  const bool accepted = wendmark::RemoteFileNameProblem(path).empty();
  if (accepted != (path.find('\0') == std::string_view::npos && OneElement(last))) __builtin_trap();

  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string folderName = wendmark::LocalFolderName(path);
  if (folderName != AfterLastSlash(trimmed) || folderName.find('/') != std::string::npos) __builtin_trap();
}

void CheckJoin(std::string_view dir, std::string_view name) {
  std::string_view d = dir;
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!d.empty() && blank(d.front())) d.remove_prefix(1);
  while (!d.empty() && blank(d.back())) d.remove_suffix(1);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  const std::string joined = wendmark::RemotePath(std::string(dir)).Join(name).str();
  if (joined != std::string(d) + "/" + std::string(name)) __builtin_trap();
  // An accepted name joined to a folder, or resolved in it, is the accepted
  // last element.
  if (wendmark::LocalNameProblem(name).empty() && dir.find('\0') == std::string_view::npos) {
    if (!wendmark::RemoteFileNameProblem(joined).empty() || wendmark::LastPathElement(joined) != name) {
      __builtin_trap();
    }
    for (auto slashes : {wendmark::RemotePath::Slashes::Keep, wendmark::RemotePath::Slashes::Drop}) {
      if (wendmark::RemotePath(std::string(dir)).Resolve(name, slashes).Leaf() != name) __builtin_trap();
    }
  }
  // A local name made from a server's name holds no control character.
  const std::string local = wendmark::LocalFileNameFor(name);
  for (size_t i = 0; i < local.size(); ++i) {
    const auto c = static_cast<unsigned char>(local[i]);
    if (c < 0x20 || c == 0x7f) __builtin_trap();
    if (c == 0xc2 && i + 1 < local.size() && static_cast<unsigned char>(local[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(local[i + 1]) <= 0x9f) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckName(input);
  CheckPath(input);
  if (size == 0) return 0;
  const std::string_view rest = input.substr(1);
  const std::string_view dir = rest.substr(0, data[0] % (rest.size() + 1));
  const std::string_view name = rest.substr(dir.size());
  CheckName(name);
  CheckPath(dir);
  CheckJoin(dir, name);
  return 0;
}
