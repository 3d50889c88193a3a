/*
 * Builds remote upload targets by joining text, and checks and converts server-sent names for
 * local use. These steps look at the text alone; UniqueLocalName and LocalFileSize also ask the
 * disk. No state is kept between calls, and a refused name comes back as a message, with an empty
 * string meaning usable. LastPathElement returns a view into its argument, so the caller's text
 * must outlive it.
 */
#include "engine/transfer_paths.h"

#include <sys/stat.h>

#include "engine/remote_names.h"

namespace wendmark {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// " /pub// " and "a.txt" give "/pub/a.txt". A folder of "/" is stripped to nothing and takes the
// empty branch, giving "/a.txt" rather than "//a.txt".
std::string JoinRemote(std::string_view remoteDir, std::string_view name) {
  std::string_view dir = TrimBlanks(remoteDir);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/" + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string JoinRemoteFile(std::string_view remoteDir, std::string_view localPath) {
  return JoinRemote(remoteDir, LastPathElement(localPath));
}

std::string_view LastPathElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/home/docs//" gives "docs"; "/" gives an empty name.
std::string LocalFolderName(std::string_view localPath) {
  while (!localPath.empty() && localPath.back() == '/') localPath.remove_suffix(1);
  return std::string(LastPathElement(localPath));
}

std::string LocalNameProblem(std::string_view name) {
  // Looked for before the name is quoted, so that no message carries a NUL.
  if (name.find('\0') != std::string_view::npos) return "remote file name contains a NUL character";
  const std::string quoted = "\"" + std::string(name) + "\"";
  if (name.empty()) return "remote name has no file name part";
  if (name == "." || name == "..") return "remote name " + quoted + " is not a file name";
  if (name.find('/') != std::string_view::npos) {
    return "remote name " + quoted + " contains a path separator";
  }
  return {};
}

// The whole path is searched first, because LastPathElement would drop a NUL that sits in a folder
// part.
std::string RemoteFileNameProblem(std::string_view remotePath) {
  if (remotePath.find('\0') != std::string_view::npos) return "remote file name contains a NUL character";
  return LocalNameProblem(LastPathElement(remotePath));
}

std::string LocalFileNameFor(std::string_view serverName) {
  const std::string text = NameFromServerBytes(serverName);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '_';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: the text is valid UTF-8, so a continuation byte follows.
      out += '_';
      // Steps over the second byte, so the pair C2 85 gives one "_"; C2 A0 fails the test above
      // and is copied unchanged.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string UniqueLocalName(const std::string& localPath, int64_t remoteSize) {
  // A symbolic link measures -1 here and so never equals a positive size: its path comes back
  // unchanged.
  if (remoteSize <= 0 || LocalFileSize(localPath, false) != remoteSize) return localPath;

  const size_t slash = localPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : localPath.substr(0, slash + 1);
  const std::string file = localPath.substr(folder.size());
  // A leading dot starts a hidden name, not an extension (".profile").
  const size_t dot = file.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  // Only the last dot splits the name: "a/b.tar.gz" becomes "a/b.tar (1).gz", and ".profile"
  // becomes ".profile (1)".
  const std::string base = hasExtension ? file.substr(0, dot) : file;
  const std::string extension = hasExtension ? file.substr(dot) : std::string();

  for (int i = 1; i <= 999; ++i) {
    std::string candidate = folder + base + " (" + std::to_string(i) + ")" + extension;
    // Anything of that name (a folder, a dangling link) counts as taken.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  return localPath;
}

int64_t LocalFileSize(const std::string& path, bool followLinks) {
  struct stat st {};
  const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace wendmark
