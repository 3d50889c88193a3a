// Local files as the byte streams of remote transfers. Files are streamed through a
// fixed buffer, never read whole; offsets are 64-bit.
#pragma once

#include <cstdint>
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
  size_t Read(char* buffer, size_t size) override;

 private:
  std::string path_;
  platform::UniqueFd fd_;
  int64_t size_ = 0;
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
  // Opens an existing file and writes on at its end.
  static LocalFileWriter OpenAtEnd(const std::string& path);

  LocalFileWriter(LocalFileWriter&&) = default;
  LocalFileWriter(const LocalFileWriter&) = delete;
  LocalFileWriter& operator=(const LocalFileWriter&) = delete;
  ~LocalFileWriter() override;

  int64_t Position() const { return position_ + static_cast<int64_t>(buffered_.size()); }
  void Write(const char* data, size_t size) override;
  void Close();

 private:
  LocalFileWriter(std::string path, platform::UniqueFd fd, int64_t position);
  void WriteAll(const char* data, size_t size);
  void Flush();

  std::string path_;
  platform::UniqueFd fd_;
  int64_t position_ = 0;  // file offset of the first buffered byte
  std::vector<char> buffered_;
};

}  // namespace wendmark
