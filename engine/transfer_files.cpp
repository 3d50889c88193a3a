#include "engine/transfer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  ::posix_fadvise(fd_.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void LocalFileReader::Seek(int64_t offset) {
  position_ = offset;
  bufferStart_ = bufferEnd_ = 0;
}

size_t LocalFileReader::Read(char* buffer, size_t size) {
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
    if (direct) {
      position_ += got;
      return static_cast<size_t>(got);
    }
    bufferStart_ = 0;
    bufferEnd_ = static_cast<size_t>(got);
    if (got == 0) return 0;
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

}  // namespace wendmark
