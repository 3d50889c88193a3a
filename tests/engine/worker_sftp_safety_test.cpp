// The worker's SFTP session against sshd where a server or a slip of the
// user's could lose data: a refused download onto an existing local file,
// links inside a remote tree, names that hold control characters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lang/catalogue.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::TempFolder;
using testing::TestServers;
using testing::WorkerHarness;

std::string En(int id, std::vector<lang::FormatArg> args = {}) {
  return lang::FormatArgs(lang::MessageTable(id, 0), args);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SftpSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override { TestServers::Get().ClearHome(); }

  WorkerHarness& Start() {
    const auto& s = TestServers::Get();
    TWorkerOptions o;
    o.KeyFolder = keys_.Path() / "sftpkeys";
    h_ = std::make_unique<WorkerHarness>(std::move(o));
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpConnect;
    cmd->Protocol = 1;
    cmd->Server = "127.0.0.1";
    cmd->Port = s.sshd_port;
    cmd->Username = s.user;
    cmd->Password = s.password;
    h_->Post(std::move(cmd));
    EXPECT_TRUE(h_->Settle());
    EXPECT_TRUE(h_->record().Has("connected:1")) << h_->record().Dump();
    return *h_;
  }

  std::unique_ptr<TFTPCommand> Download(std::vector<std::string> files,
                                        std::vector<std::string> folders = {}) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpDownload;
    cmd->LocalPath = local_.Path().string();
    cmd->RemotePaths = std::move(files);
    cmd->Folders = std::move(folders);
    return cmd;
  }

  static void ChangeToHome(WorkerHarness& h) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpChangeDir;
    cmd->RemotePath = TestServers::Get().home.string();
    h.Post(std::move(cmd));
  }

  // Into the remote current folder, which starts at the root: the tests use
  // absolute paths below the servers' home.
  static std::string Remote(const std::string& relative) {
    return (TestServers::Get().home / relative).string();
  }

  TempFolder keys_;
  TempFolder local_;
  std::unique_ptr<WorkerHarness> h_;
};

TEST_F(SftpSafetyTest, RefusedDownloadLeavesTheLocalFileAsItWas) {
  std::ofstream(local_.Path() / "missing.txt") << "precious";
  WorkerHarness& h = Start();
  h.Post(Download({Remote("missing.txt")}));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(ReadAll(local_.Path() / "missing.txt"), "precious") << h.record().Dump();
  EXPECT_EQ(h.record().Statuses().back(), En(msg::StatusDownloadFailed));
}

// Links inside the tree are never followed into a folder (a link back up
// would never end); a link to a file brings the file; a dangling one is
// skipped; and the walk goes on to a complete download.
TEST_F(SftpSafetyTest, FolderDownloadSkipsLinksToFoldersAndGoesOn) {
  const auto& s = TestServers::Get();
  s.WriteFile("tree/a.txt", "aaa");
  s.WriteFile("tree/sub/b.txt", "bbb");
  fs::create_symlink("..", s.HomePath("tree/sub/up"));
  fs::create_symlink("a.txt", s.HomePath("tree/filelink"));
  fs::create_symlink("nowhere", s.HomePath("tree/dangling"));
  WorkerHarness& h = Start();
  ChangeToHome(h);
  h.Post(Download({}, {"tree"}));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(ReadAll(local_.Path() / "tree/a.txt"), "aaa") << h.record().Dump();
  EXPECT_EQ(ReadAll(local_.Path() / "tree/sub/b.txt"), "bbb");
  EXPECT_EQ(ReadAll(local_.Path() / "tree/filelink"), "aaa");
  EXPECT_FALSE(fs::exists(local_.Path() / "tree/sub/up"));
  EXPECT_FALSE(fs::exists(local_.Path() / "tree/dangling"));
  const auto logs = h.record().Logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.rfind("Skipped remote entry ", 0) == 0; }),
            2)
      << h.record().Dump();
  EXPECT_EQ(h.record().Statuses().back(), En(msg::StatusDownloadComplete)) << h.record().Dump();
}

TEST_F(SftpSafetyTest, LineFeedsInNamesNeverReachLocalFileNames) {
  const auto& s = TestServers::Get();
  s.WriteFile("two\nlines.txt", "one");
  s.WriteFile("folder/esc\x1b[2J.txt", "two");
  WorkerHarness& h = Start();
  h.Post(Download({Remote("two\nlines.txt")}));
  ChangeToHome(h);
  h.Post(Download({}, {"folder"}));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(ReadAll(local_.Path() / "two_lines.txt"), "one") << h.record().Dump();
  EXPECT_EQ(ReadAll(local_.Path() / "folder/esc_[2J.txt"), "two") << h.record().Dump();
}

}  // namespace
}  // namespace wendmark
