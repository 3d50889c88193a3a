#include "engine/local/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace wendmark {
namespace {

// Reads fill blocks of this size.
constexpr size_t kReadBlockSize = 256 << 10;
// Writes go to the file in blocks of at least this size: a caller's block of
// this size or more at once, with no copy (a block the client just received
// is still in the CPU cache; paired FTPS runs: 64 KiB writes cost the
// kernel about half the time of 256 KiB ones); smaller ones (a speed
// limit's) gathered up to it.
constexpr size_t kWriteBlockSize = 64 << 10;

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// A local file to write: never through a symbolic link (a link planted where
// a download goes would send the data anywhere), never waiting on a fifo,
// and only ever a regular file. `size` is its size as opened.
platform::UniqueFd OpenForWriting(const std::string& path, bool create, int64_t& size) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  platform::UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd) {
    if (errno == ELOOP) ThrowErrno("will not write through the symbolic link", path);
    // A fifo with no reader: opened without waiting, it answers ENXIO.
    if (errno == ENXIO) ThrowErrno("will not write into the fifo", path);
    ThrowErrno(create ? "cannot create" : "cannot open", path);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) ThrowErrno("cannot read the size of", path);
  if (!S_ISREG(st.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "will not write into " + path + ", not a regular file");
  }
  size = static_cast<int64_t>(st.st_size);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------- reader

LocalFileReader::LocalFileReader(const std::string& path) : path_(path) {
  // Without waiting: a fifo opens at once, and is then refused below.
  fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd_) ThrowErrno("cannot open", path_);
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) ThrowErrno("cannot read the size of", path_);
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a file: " + path_);
  size_ = static_cast<int64_t>(st.st_size);
  modified_ = st.st_mtim;
  ::posix_fadvise(fd_.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void LocalFileReader::CheckUnchanged() const {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) ThrowErrno("cannot read the size of", path_);
  if (st.st_size != size_ || st.st_mtim.tv_sec != modified_.tv_sec ||
      st.st_mtim.tv_nsec != modified_.tv_nsec) {
    throw std::system_error(EAGAIN, std::generic_category(),
                            "the local file changed while it was sent: " + path_ + " (" +
                                std::to_string(size_) + " bytes when opened, " + std::to_string(st.st_size) +
                                " now)");
  }
}

void LocalFileReader::Seek(int64_t offset) {
  position_ = offset;
  bufferStart_ = bufferEnd_ = 0;
}

size_t LocalFileReader::Read(char* buffer, size_t size) {
  size = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(size), std::max<int64_t>(size_ - position_, 0)));
  if (size == 0) return 0;
  if (bufferStart_ == bufferEnd_) {
    // A caller with a large buffer of its own is served without a copy.
    const bool direct = size >= kReadBlockSize;
    if (!direct && buffer_.empty()) buffer_.resize(kReadBlockSize);
    char* target = direct ? buffer : buffer_.data();
    const size_t want = direct ? size : buffer_.size();
    ssize_t got;
    do {
      got = ::pread(fd_.Get(), target, want, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) ThrowErrno("cannot read", path_);
    if (got == 0) {
      throw std::system_error(EAGAIN, std::generic_category(),
                              "the local file became shorter while it was sent: " + path_ + " ends at " +
                                  std::to_string(position_) + " of " + std::to_string(size_) + " bytes");
    }
    if (direct) {
      position_ += got;
      return static_cast<size_t>(got);
    }
    bufferStart_ = 0;
    bufferEnd_ = static_cast<size_t>(got);
  }
  const size_t n = std::min(size, bufferEnd_ - bufferStart_);
  std::memcpy(buffer, buffer_.data() + bufferStart_, n);
  bufferStart_ += n;
  position_ += static_cast<int64_t>(n);
  return n;
}

// ---------------------------------------------------------------- writer

LocalFileWriter::LocalFileWriter(std::string path, platform::UniqueFd fd, int64_t position)
    : path_(std::move(path)), fd_(std::move(fd)), position_(position) {
  buffered_.reserve(kWriteBlockSize);
}

LocalFileWriter LocalFileWriter::CreateTruncated(const std::string& path) {
  // Emptied only once it is known to be a regular file of our own.
  int64_t size = 0;
  platform::UniqueFd fd = OpenForWriting(path, true, size);
  // A file that is empty already (a new one) is not truncated: on ext4 a
  // truncation to zero makes the close start writing the whole file back,
  // which held up the end of a 1 GiB download by 0.3 s.
  if (size != 0 && ::ftruncate(fd.Get(), 0) != 0) ThrowErrno("cannot empty", path);
  return LocalFileWriter(path, std::move(fd), 0);
}

LocalFileWriter LocalFileWriter::CreateOnBegin(const std::string& path) {
  LocalFileWriter writer(path, platform::UniqueFd(), 0);
  writer.createPending_ = true;
  return writer;
}

void LocalFileWriter::Begin() {
  if (!createPending_) return;
  LocalFileWriter created = CreateTruncated(path_);
  fd_ = std::move(created.fd_);
  createPending_ = false;
}

LocalFileWriter LocalFileWriter::OpenAtEnd(const std::string& path) {
  // No O_CREAT: a file that vanished since it was measured must not come
  // back as an empty one that the server's rest would be appended to.
  int64_t size = 0;
  platform::UniqueFd fd = OpenForWriting(path, false, size);
  return LocalFileWriter(path, std::move(fd), size);
}

LocalFileWriter::~LocalFileWriter() {
  try {
    Close();
  } catch (...) {
    // Reported by an explicit Close() where it matters.
  }
}

void LocalFileWriter::Write(const char* data, size_t size) {
  Begin();
  if (!fd_) throw std::system_error(EBADF, std::generic_category(), "file already closed: " + path_);
  if (buffered_.empty() && size >= kWriteBlockSize) {
    // A caller's large block goes out without a copy.
    WriteAll(data, size);
    return;
  }
  while (size > 0) {
    const size_t n = std::min(size, kWriteBlockSize - buffered_.size());
    buffered_.insert(buffered_.end(), data, data + n);
    data += n;
    size -= n;
    if (buffered_.size() == kWriteBlockSize) Flush();
  }
}

void LocalFileWriter::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_.Get(), data, size, static_cast<off_t>(position_));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSPC || errno == EDQUOT) {
        throw std::system_error(errno, std::generic_category(),
                                "the disk is full: " + path_ + " holds the first " +
                                    std::to_string(position_) + " bytes, which are kept");
      }
      ThrowErrno("cannot write", path_);
    }
    data += n;
    size -= static_cast<size_t>(n);
    position_ += n;
  }
}

void LocalFileWriter::Flush() {
  const int64_t start = position_;
  try {
    WriteAll(buffered_.data(), buffered_.size());
  } catch (...) {
    // The file holds exactly the bytes before position_; the rest stays
    // buffered, so a retry goes on from there.
    buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<ptrdiff_t>(position_ - start));
    throw;
  }
  buffered_.clear();
}

void LocalFileWriter::Close() {
  if (!fd_) return;
  try {
    Flush();
  } catch (...) {
    fd_.Close();
    throw;
  }
  if (fd_.Close() != 0) ThrowErrno("cannot write", path_);
}

// ---------------------------------------------------------------- folders

void MakeLocalFolder(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        throw std::system_error(ELOOP, std::generic_category(),
                                "will not write through the symbolic link " + path);
      }
      if (!S_ISDIR(st.st_mode)) {
        throw std::system_error(ENOTDIR, std::generic_category(),
                                "cannot make the folder " + path + ", a file is there");
      }
      return;
    }
    if (errno != ENOENT) ThrowErrno("cannot read", path);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    if (errno != EEXIST) ThrowErrno("cannot make the folder", path);
    // Made by someone else meanwhile: look at what it is.
  }
  ThrowErrno("cannot make the folder", path);
}

}  // namespace wendmark
