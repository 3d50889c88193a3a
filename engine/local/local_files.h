// Local files as the byte streams of remote transfers. Files are streamed through a
// fixed buffer, never read whole; offsets are 64-bit.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "engine/remote/remote_session.h"
#include "platform/unique_fd.h"

namespace wendmark {

// A local file read from a given offset. Throws std::system_error with the
// path when it cannot be opened or read.
class LocalFileReader final : public DataSource {
 public:
  explicit LocalFileReader(const std::string& path);
  LocalFileReader(const LocalFileReader&) = delete;
  LocalFileReader& operator=(const LocalFileReader&) = delete;

  int64_t Size() const { return size_; }  // when opened
  void Seek(int64_t offset);
  // Never past the size the file had when opened; a file that became
  // shorter meanwhile throws rather than end early.
  size_t Read(char* buffer, size_t size) override;
  // Throws when the file's size or modification time is no longer what it
  // was when opened: what was read may mix old and new contents.
  void CheckUnchanged() const;

 private:
  std::string path_;
  platform::UniqueFd fd_;
  int64_t size_ = 0;
  struct timespec modified_ {};
  int64_t position_ = 0;  // of the next byte handed out
  std::vector<char> buffer_;
  size_t bufferStart_ = 0;
  size_t bufferEnd_ = 0;
};

// A local file written from a given offset through a buffer. Close() writes
// out what is buffered and reports its failure; the destructor does the same
// but cannot report, so callers close explicitly.
class LocalFileWriter final : public DataSink {
 public:
  // Creates the file, or empties an existing one.
  static LocalFileWriter CreateTruncated(const std::string& path);
  // The same, but only at Begin() (or the first Write): a download the
  // server refuses leaves an existing file as it was.
  static LocalFileWriter CreateOnBegin(const std::string& path);
  // Opens an existing file and writes on at its end.
  static LocalFileWriter OpenAtEnd(const std::string& path);

  LocalFileWriter(LocalFileWriter&&) = default;
  LocalFileWriter(const LocalFileWriter&) = delete;
  LocalFileWriter& operator=(const LocalFileWriter&) = delete;
  ~LocalFileWriter() override;

  int64_t Position() const { return position_ + static_cast<int64_t>(buffered_.size()); }
  void Begin() override;
  void Write(const char* data, size_t size) override;
  void Close();
  // Whether the file has been opened (a writer made by CreateOnBegin that
  // was never begun has not touched it).
  bool Begun() const { return !createPending_; }

 private:
  LocalFileWriter(std::string path, platform::UniqueFd fd, int64_t position);
  void WriteAll(const char* data, size_t size);
  void Flush();

  std::string path_;
  platform::UniqueFd fd_;
  bool createPending_ = false;
  int64_t position_ = 0;  // file offset of the first buffered byte
  std::vector<char> buffered_;
};

// Makes `path` a folder unless it is one already; its parent must exist.
// Never through a symbolic link: a link (or anything but a folder) already
// there under the name is refused, so a walk of a remote tree cannot be
// sent out of the target folder by a link planted in it.
void MakeLocalFolder(const std::string& path);

}  // namespace wendmark
