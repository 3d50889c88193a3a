/*
 * Turns names from a remote listing into local file names and finds a free one where a download
 * would collide. The problem checks return an empty string for a usable name and otherwise the
 * reason for refusal. They only judge and never repair; replacing control characters is a separate
 * step, which lets "/" and ".." through. The numbering is plain string work, and the disk is
 * consulted only through lstat and stat, so nothing here creates or opens a file.
 */
#include "engine/local/local_names.h"

#include <sys/stat.h>

#include "engine/remote/remote_names.h"

namespace wendmark {

std::string_view LastPathElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// All trailing slashes go first, since the last element of "/a/b//" would otherwise be empty; here
// it gives "b". A path of slashes alone gives an empty name.
std::string LocalFolderName(std::string_view localPath) {
  while (!localPath.empty() && localPath.back() == '/') localPath.remove_suffix(1);
  return std::string(LastPathElement(localPath));
}

std::string LocalNameProblem(std::string_view name) {
  // Tested before the name is quoted, so no message ever carries a NUL.
  if (name.find('\0') != std::string_view::npos) return "remote file name contains a NUL character";
  const std::string quoted = "\"" + std::string(name) + "\"";
  if (name.empty()) return "remote name has no file name part";
  if (name == "." || name == "..") return "remote name " + quoted + " is not a file name";
  if (name.find('/') != std::string_view::npos) {
    return "remote name " + quoted + " contains a path separator";
  }
  return {};
}

std::string RemoteFileNameProblem(std::string_view remotePath) {
  // The whole path is searched, because LastPathElement would hide a NUL in a folder part from the
  // check below.
  if (remotePath.find('\0') != std::string_view::npos) return "remote file name contains a NUL character";
  return LocalNameProblem(LastPathElement(remotePath));
}

std::string LocalFileNameFor(std::string_view serverName) {
  const std::string text = NameFromServerBytes(serverName);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // In UTF-8 each byte of a multi-byte character is 0x80 or above, so this test only ever hits
    // whole characters.
    if (c < 0x20 || c == 0x7F) {
      // C2 85 (U+0085) becomes a single "_", while C2 A0 (U+00A0) is past the range and is copied
      // as it is.
      out += '_';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: the text is valid UTF-8, so a continuation byte follows.
      out += '_';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Only the last extension is split off: "a/b.tar.gz" with 2 gives "a/b.tar (2).gz", and
// "a/.profile" with 1 gives "a/.profile (1)". The dot is sought in the file part alone, so one in
// a folder name such as "v1.2/readme" does not count.
std::string NumberedName(std::string_view path, int i) {
  const size_t slash = path.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view file = path.substr(folder.size());
  // A leading dot starts a hidden name, not an extension (".profile").
  const size_t dot = file.rfind('.');
  const bool hasExtension = dot != std::string_view::npos && dot > 0;
  const std::string_view base = hasExtension ? file.substr(0, dot) : file;
  const std::string_view extension = hasExtension ? file.substr(dot) : std::string_view();
  return std::string(folder) + std::string(base) + " (" + std::to_string(i) + ")" + std::string(extension);
}

std::string FirstFreeNumberedName(const std::string& path,
                                  const std::function<bool(const std::string&)>& taken) {
  for (int i = 1; i <= 999; ++i) {
    std::string candidate = NumberedName(path, i);
    if (!taken(candidate)) return candidate;
  }
  return path;
}

bool LocalNameTaken(const std::string& path) {
  // Anything of that name (a folder, a dangling link) counts as taken.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string UniqueLocalName(const std::string& localPath, int64_t remoteSize) {
  // The size -1 for a missing file, a folder or a link cannot equal a positive remoteSize, so
  // those leave the path unchanged, as does a file of another size.
  if (remoteSize <= 0 || LocalFileSize(localPath, false) != remoteSize) return localPath;
  return FirstFreeNumberedName(localPath, LocalNameTaken);
}

int64_t LocalFileSize(const std::string& path, bool followLinks) {
  struct stat st {};
  const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // A folder or device also has an st_size, but only a regular file's is its content length.
  if (rc != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace wendmark
