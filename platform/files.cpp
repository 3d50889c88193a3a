#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/unique_fd.h"

namespace wendmark::platform {
namespace fs = std::filesystem;

namespace {

// Takes errno before anything else can change it.
[[noreturn]] void ThrowErrno(const char* what, const fs::path& path) {
  int error = errno;
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.string());
}

fs::path FolderOf(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A temporary file beside `target`, created exclusively; its name carries the
// process id and a counter so that concurrent writers never share one.
struct TempFile {
  UniqueFd fd;
  fs::path path;
};

TempFile CreateTempBeside(const fs::path& target, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = FolderOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = folder / ("." + target.filename().string() + ".tmp." + std::to_string(::getpid()) +
                                   "." + std::to_string(counter.fetch_add(1)));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return TempFile{UniqueFd(fd), candidate};
    if (errno != EEXIST) ThrowErrno("cannot create a temporary file in", folder);
  }
  ThrowErrno("cannot create a temporary file in", folder);
}

void WriteAll(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("cannot write", path);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
}

void FlushAndClose(TempFile& temp) {
  if (::fsync(temp.fd.Get()) != 0) ThrowErrno("cannot flush", temp.path);
  if (temp.fd.Close() != 0) ThrowErrno("cannot close", temp.path);
}

// Makes a rename or link in `folder` durable. Some file systems cannot sync a
// folder; the data itself is already on disk by then, so that is not an error.
void SyncFolder(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.Get());
}

// Removes the temporary file unless it has been renamed into place.
class TempGuard {
 public:
  explicit TempGuard(const fs::path& path) : path_(path) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (armed_) ::unlink(path_.c_str());
  }
  void Disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// Reads to the end, or until more than `maxBytes` have come (`tooLarge` is
// then set and nothing is returned).
std::optional<std::string> ReadOpenFile(int fd, const struct stat& info, std::error_code& error,
                                        std::uintmax_t maxBytes = UINTMAX_MAX, bool* tooLarge = nullptr) {
  // Room beyond the size for a small edit, so that the caller's change of a
  // line in a large file does not copy the whole text to a new buffer.
  constexpr size_t kEditRoom = 64 * 1024;
  std::string content;
  if (info.st_size > 0) content.reserve(static_cast<size_t>(info.st_size) + kEditRoom);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::generic_category());
      return std::nullopt;
    }
    if (n == 0) break;
    if (static_cast<std::uintmax_t>(n) > maxBytes - content.size()) {
      if (tooLarge) *tooLarge = true;
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// "190.8 MiB" or "16 MiB": sizes of data files, in the unit their limit has,
// rounded up, so that a file just over a limit never reads as the limit.
std::string MiBText(std::uintmax_t bytes) {
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  const std::uintmax_t tenths = (bytes * 10 + kMiB - 1) / kMiB;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// `size` is nullopt when the file grew past the limit while it was read.
[[noreturn]] void ThrowTooLarge(const fs::path& file, std::optional<std::uintmax_t> size,
                                std::uintmax_t maxBytes) {
  const std::string what = size ? "is " + MiBText(*size) + ", larger than" : "grew larger than";
  throw FileRefusedError(file.string() + " " + what + " the " + MiBText(maxBytes) +
                         " allowed for it: left as it is, neither read nor changed");
}

// Where a data file's content is: the file itself, or the regular file that
// a link leads to.
struct DataFilePlace {
  fs::path path;
  bool exists = false;
  bool viaLink = false;
};

// A data file must be a regular file; a link may lead only to a regular file
// of the user's, since someone else's could be swapped for anything later.
void CheckDataFile(const fs::path& file, const DataFilePlace& place, const struct stat& info) {
  const std::string what = place.viaLink
                               ? file.string() + " is a symbolic link to " + place.path.string() + ", which"
                               : file.string();
  if (!S_ISREG(info.st_mode)) {
    throw FileRefusedError(what + " is " + std::string(FileKindName(info.st_mode)) + ", not a regular file");
  }
  if (place.viaLink && info.st_uid != ::geteuid()) throw FileRefusedError(what + " belongs to another user");
}

DataFilePlace LocateDataFile(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return DataFilePlace{file, false, false};
    ThrowErrno("cannot examine", file);
  }
  if (!S_ISLNK(info.st_mode)) {
    DataFilePlace place{file, true, false};
    CheckDataFile(file, place, info);
    return place;
  }
  std::error_code ec;
  fs::path target = fs::canonical(file, ec);  // every link on the way resolved
  if (ec == std::errc::no_such_file_or_directory) {
    return DataFilePlace{fs::read_symlink(file, ec), false, true};
  }
  if (ec) {
    throw FileRefusedError(file.string() + " is a symbolic link that cannot be followed: " + ec.message());
  }
  DataFilePlace place{target, true, true};
  if (::stat(target.c_str(), &info) != 0) ThrowErrno("cannot examine", target);
  CheckDataFile(file, place, info);
  return place;
}

}  // namespace

std::string_view FileKindName(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a file of an unknown kind";
}

bool IsFileWritable(const fs::path& file) {
  // O_NONBLOCK: a FIFO of that name must not block the probe.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return static_cast<bool>(fd);
}

bool IsFolderWritable(const fs::path& folder) {
  if (folder.empty()) return false;
  fs::path probe = folder / ("~wtest_" + std::to_string(::getpid()) + ".tmp");
  // O_EXCL: never truncate, follow or later delete a file this probe did not create.
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd) {
    fd.Reset();
    ::unlink(probe.c_str());
    return true;
  }
  if (errno == EEXIST) {
    // A leftover probe of an earlier process with the same id.
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  }
  return false;
}

bool CreatePrivateFolders(const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !CreatePrivateFolders(parent)) return false;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(folder, ec);
}

std::optional<std::string> ReadWholeFile(const fs::path& file, std::error_code& error) {
  error.clear();
  // Examined first, so that a fifo or a device is never opened at all; the
  // check on the open file closes the gap between the two.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    error =
        std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
    return std::nullopt;
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd || ::fstat(fd.Get(), &info) != 0) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  return ReadOpenFile(fd.Get(), info, error);
}

std::optional<std::string> ReadDataFile(const fs::path& file, std::uintmax_t maxBytes) {
  DataFilePlace place = LocateDataFile(file);
  if (!place.exists) return std::nullopt;
  // The place holds no link of its own any more: O_NOFOLLOW keeps it so.
  UniqueFd fd(::open(place.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno("cannot read", file);
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) ThrowErrno("cannot read", file);
  CheckDataFile(file, place, info);
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    ThrowTooLarge(file, static_cast<std::uintmax_t>(info.st_size), maxBytes);
  }
  std::error_code error;
  bool tooLarge = false;
  std::optional<std::string> content = ReadOpenFile(fd.Get(), info, error, maxBytes, &tooLarge);
  if (tooLarge) ThrowTooLarge(file, std::nullopt, maxBytes);
  if (!content) throw std::system_error(error, "cannot read " + file.string());
  return content;
}

void WriteDataFile(const fs::path& file, std::string_view content) {
  DataFilePlace place = LocateDataFile(file);
  if (place.viaLink && !place.exists) {
    std::error_code ec;
    throw FileRefusedError(file.string() + " is a symbolic link to " + fs::read_symlink(file, ec).string() +
                           ", which does not exist");
  }
  WriteFileAtomically(place.path, content);
}

void WriteFileAtomically(const fs::path& file, std::string_view content) {
  struct stat old {};
  bool exists = ::stat(file.c_str(), &old) == 0;
  if (exists) {
    UniqueFd probe(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!probe) ThrowErrno("cannot write", file);
  }

  TempFile temp = CreateTempBeside(file, 0666);
  TempGuard guard(temp.path);
  if (exists && ::fchmod(temp.fd.Get(), old.st_mode & 07777) != 0) {
    ThrowErrno("cannot set the mode of", temp.path);
  }
  WriteAll(temp.fd.Get(), content, temp.path);
  FlushAndClose(temp);
  if (::rename(temp.path.c_str(), file.c_str()) != 0) ThrowErrno("cannot replace", file);
  guard.Disarm();
  SyncFolder(FolderOf(file));
}

bool CreateFileExclusively(const fs::path& file, std::string_view content, mode_t mode) {
  TempFile temp = CreateTempBeside(file, mode);
  TempGuard guard(temp.path);
  WriteAll(temp.fd.Get(), content, temp.path);
  FlushAndClose(temp);
  // link(2) never replaces an existing name; where the file system has no hard
  // links, renameat2 with RENAME_NOREPLACE gives the same guarantee.
  if (::link(temp.path.c_str(), file.c_str()) == 0) {
    SyncFolder(FolderOf(file));
    return true;  // the guard removes the temporary name
  }
  if (errno == EEXIST) return false;
  if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
    guard.Disarm();
    SyncFolder(FolderOf(file));
    return true;
  }
  if (errno == EEXIST) return false;
  ThrowErrno("cannot create", file);
}

bool CopyFileNoOverwrite(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) return false;
  std::optional<std::string> content = ReadWholeFile(source, ec);
  if (!content) return false;
  try {
    return CreateFileExclusively(target, *content, 0666);
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace wendmark::platform
