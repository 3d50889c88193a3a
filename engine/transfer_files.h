// Local files as the FTP client's byte streams, and a watch on the errors the
// client reports while one transfer call runs. Files are streamed through a
// fixed buffer, never read whole; offsets are 64-bit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/ftp/ftp_client.h"
#include "platform/unique_fd.h"

namespace wendmark {

// A local file read from a given offset. Throws std::system_error with the
// path when it cannot be opened or read.
class LocalFileReader final : public ftp::DataSource {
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
class LocalFileWriter final : public ftp::DataSink {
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

// Sees every error the FTP client reports through its error event while it
// lives, and passes each on to the handler that was installed before. After
// the login the worker's handler only logs such an error and lets the call
// return as though it had succeeded; this tells the caller that it did not.
class TransferErrorWatch {
 public:
  explicit TransferErrorWatch(ftp::FtpClient& client);
  ~TransferErrorWatch();
  TransferErrorWatch(const TransferErrorWatch&) = delete;
  TransferErrorWatch& operator=(const TransferErrorWatch&) = delete;

  bool Seen() const { return count_ > 0; }
  // The last error as a reader wants it: the server's reply, or the
  // client's own message for an error that is not a reply.
  std::string LastText() const;

 private:
  ftp::FtpClient& client_;
  std::function<void(int, const std::string&, bool&)> previous_;
  int count_ = 0;
  int lastCode_ = 0;
  std::string lastMessage_;
};

}  // namespace wendmark
