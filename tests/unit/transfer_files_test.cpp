// Local files as the FTP client's byte streams: exact bytes whatever the
// block sizes, 64-bit offsets on sparse files, and the error watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/local/local_files.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kGiB = int64_t{1} << 30;

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + i / 977) % 251);
  return s;
}

class TransferFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wendmark-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // A sparse file of `size` bytes whose last bytes are `tail`.
  void PutSparse(const std::string& name, int64_t size, const std::string& tail) const {
    const int fd = ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<int64_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  std::string ReadAt(const std::string& name, int64_t offset, size_t size) const {
    std::string out(size, '\0');
    const int fd = ::open(Path(name).c_str(), O_RDONLY);
    const ssize_t n = ::pread(fd, out.data(), size, offset);
    ::close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  fs::path dir_;
};

TEST_F(TransferFilesTest, ReaderGivesExactBytesWhateverTheBlockSizes) {
  const std::string content = Pattern((3 << 20) + 12345);
  Put("src", content);
  LocalFileReader reader(Path("src"));
  EXPECT_EQ(reader.Size(), static_cast<int64_t>(content.size()));

  const std::vector<size_t> sizes = {1, 7, 4096, 65536, 1 << 20, 3 << 20, 100000};
  std::string got;
  std::vector<char> buffer(3 << 20);
  for (size_t i = 0;; ++i) {
    const size_t n = reader.Read(buffer.data(), sizes[i % sizes.size()]);
    if (n == 0) break;
    got.append(buffer.data(), n);
  }
  EXPECT_TRUE(got == content) << "read " << got.size() << " of " << content.size() << " bytes, differing";

  reader.Seek(1'500'000);
  got.clear();
  for (size_t n; (n = reader.Read(buffer.data(), 5000)) > 0;) got.append(buffer.data(), n);
  EXPECT_TRUE(got == content.substr(1'500'000)) << "after a seek";
}

TEST_F(TransferFilesTest, ReaderAbove4GiB) {
  const int64_t size = 5 * kGiB + 1000;
  const std::string tail = Pattern(1000);
  PutSparse("big", size, tail);
  LocalFileReader reader(Path("big"));
  EXPECT_EQ(reader.Size(), size);
  reader.Seek(size - 1010);
  std::string got(2000, '\0');
  size_t n = 0;
  for (size_t k; (k = reader.Read(got.data() + n, got.size() - n)) > 0;) n += k;
  got.resize(n);
  EXPECT_TRUE(got == std::string(10, '\0') + tail);
}

TEST_F(TransferFilesTest, ReaderRefusesWhatIsNoFile) {
  fs::create_directory(dir_ / "folder");
  EXPECT_THROW(LocalFileReader{Path("folder")}, std::system_error);
  try {
    LocalFileReader reader(Path("missing"));
    FAIL() << "opened a missing file";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(Path("missing")), std::string::npos) << e.what();
  }
}

TEST_F(TransferFilesTest, WriterCreatesOrEmptiesAndKeepsEveryByte) {
  Put("dst", std::string(5000, 'o'));
  const std::string content = Pattern((2 << 20) + (1 << 19) + 3);
  {
    LocalFileWriter writer = LocalFileWriter::CreateTruncated(Path("dst"));
    const std::vector<size_t> sizes = {1, 16384, 3, (1 << 20) + 1, 65536};
    size_t done = 0;
    for (size_t i = 0; done < content.size(); ++i) {
      const size_t n = std::min(sizes[i % sizes.size()], content.size() - done);
      writer.Write(content.data() + done, n);
      done += n;
      EXPECT_EQ(writer.Position(), static_cast<int64_t>(done));
    }
    writer.Close();
  }
  EXPECT_TRUE(Get("dst") == content);
}

TEST_F(TransferFilesTest, WriterWithoutCloseStillWritesItsBuffer) {
  {
    LocalFileWriter writer = LocalFileWriter::CreateTruncated(Path("dst"));
    writer.Write("partial", 7);
  }
  EXPECT_EQ(Get("dst"), "partial");
}

TEST_F(TransferFilesTest, WriterContinuesAtTheEndAbove4GiB) {
  const int64_t size = 4 * kGiB + 5;
  PutSparse("big", size, "head");
  {
    LocalFileWriter writer = LocalFileWriter::OpenAtEnd(Path("big"));
    EXPECT_EQ(writer.Position(), size);
    writer.Write("tail", 4);
    writer.Close();
  }
  EXPECT_EQ(fs::file_size(dir_ / "big"), static_cast<uintmax_t>(size + 4));
  EXPECT_EQ(ReadAt("big", size - 4, 100), "headtail");
}

TEST_F(TransferFilesTest, WriterOpenAtEndNeverCreates) {
  EXPECT_THROW(LocalFileWriter::OpenAtEnd(Path("missing")), std::system_error);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  try {
    LocalFileWriter::CreateTruncated(Path("no-folder/x"));
    FAIL() << "created a file in a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(Path("no-folder/x")), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace wendmark
