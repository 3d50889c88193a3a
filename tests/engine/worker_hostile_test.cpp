// The worker against hostile or odd surroundings: links and fifos where a
// download would go, listings too large to hold, servers that trickle,
// flood or withhold replies, and control characters from the server. The
// scripted server plays the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lang/catalogue.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::ScriptedFtpServer;
using testing::WorkerHarness;

std::string En(int id, std::vector<lang::FormatArg> args = {}) {
  return lang::FormatArgs(lang::MessageTable(id, 0), args);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<TFTPCommand> Connect(uint16_t port) {
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->Server = "127.0.0.1";
  cmd->Port = port;
  cmd->Username = "alice";
  cmd->Password = "pw";
  return cmd;
}

int CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wendmark-hostile-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "target");
    fs::create_directories(dir_ / "outside");
  }
  void TearDown() override {
    if (HasFailure() && h_) std::cerr << "events:\n" << h_->record().Dump();
    // A worker stuck opening a fifo is set free by its reader.
    for (const char* fifo : {"target/c.txt"}) {
      const int fd = ::open((dir_ / fifo).c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    h_.reset();
    fs::remove_all(dir_);
  }

  WorkerHarness& Start(TWorkerOptions options = {}) {
    h_ = std::make_unique<WorkerHarness>(std::move(options));
    h_->Post(Connect(server_.port()));
    EXPECT_TRUE(h_->Settle());
    EXPECT_TRUE(h_->record().Has("connected:1")) << h_->record().Dump();
    return *h_;
  }

  ScriptedFtpServer server_;
  fs::path dir_;
  std::unique_ptr<WorkerHarness> h_;
};

// Nothing outside the target folder is written through a link, a dangling
// link is not followed into creating a file, and a fifo neither hangs the
// worker nor receives the data.
TEST_F(HostileTest, DownloadsNeverWriteThroughLinksOrIntoFifos) {
  for (const char* name : {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}) server_.SetFile(name, "new content");
  std::ofstream(dir_ / "outside/kept.txt") << "keep";
  std::ofstream(dir_ / "outside/partial.txt") << "new";
  fs::create_symlink(dir_ / "outside/kept.txt", dir_ / "target/a.txt");
  fs::create_symlink(dir_ / "outside/created.txt", dir_ / "target/b.txt");
  ASSERT_EQ(::mkfifo((dir_ / "target/c.txt").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "outside/partial.txt", dir_ / "target/d.txt");

  WorkerHarness& h = Start();
  auto many = std::make_unique<TFTPCommand>();
  many->CmdType = ftpDownload;
  many->LocalPath = (dir_ / "target").string();
  many->RemotePaths = {"a.txt", "b.txt", "c.txt"};
  h.Post(std::move(many));
  auto resume = std::make_unique<TFTPCommand>();
  resume->CmdType = ftpDownload;
  resume->RemotePath = "/d.txt";
  resume->LocalPath = (dir_ / "target/d.txt").string();
  resume->Resume = true;
  h.Post(std::move(resume));
  ASSERT_TRUE(h.Settle(std::chrono::seconds(20))) << "the worker hung";

  const auto logs = h.record().Logs();
  EXPECT_EQ(CountStartingWith(logs, En(msg::DownloadError, {std::string("")})), 4) << h.record().Dump();
  EXPECT_EQ(CountStartingWith(logs, En(msg::Downloaded, {std::string("")})), 0);
  EXPECT_EQ(CountStartingWith(logs, En(msg::DownloadedResumed, {std::string("")})), 0);
  EXPECT_EQ(ReadAll(dir_ / "outside/kept.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "outside/created.txt"));
  EXPECT_EQ(ReadAll(dir_ / "outside/partial.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "target/a.txt"));
  const auto statuses = h.record().Statuses();
  EXPECT_EQ(statuses.back(), En(msg::StatusDownloadFailed));
}

// A download the server refuses, or that finds nothing, leaves an existing
// local file of the same name as it was.
TEST_F(HostileTest, RefusedDownloadLeavesTheLocalFileAsItWas) {
  server_.SetFile("/known.txt", "12345");
  server_.On("RETR", ScriptedFtpServer::Reply(550, "Failed to open file."));
  std::ofstream(dir_ / "target/known.txt") << "precious";
  std::ofstream(dir_ / "target/missing.txt") << "also precious";
  WorkerHarness& h = Start();
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpDownload;
  cmd->LocalPath = (dir_ / "target").string();
  cmd->RemotePaths = {"known.txt", "missing.txt"};
  h.Post(std::move(cmd));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(ReadAll(dir_ / "target/known.txt"), "precious") << h.record().Dump();
  EXPECT_EQ(ReadAll(dir_ / "target/missing.txt"), "also precious");
  EXPECT_EQ(h.record().Statuses().back(), En(msg::StatusDownloadFailed));
}

// A folder download never writes through a link in the target folder that
// is named like a remote folder (or sits deeper in the tree).
TEST_F(HostileTest, FolderDownloadNeverWritesThroughALinkInTheTarget) {
  server_.SetList("/docs",
                  "drwxr-xr-x 2 0 0 0 Jan 01 10:00 deep\r\n-rw-r--r-- 1 0 0 3 Jan 01 10:00 a.txt\r\n");
  server_.SetList("/docs/deep", "-rw-r--r-- 1 0 0 3 Jan 01 10:00 b.txt\r\n");
  server_.SetList("/tools", "drwxr-xr-x 2 0 0 0 Jan 01 10:00 bin\r\n");
  server_.SetList("/tools/bin", "-rw-r--r-- 1 0 0 3 Jan 01 10:00 c.txt\r\n");
  server_.SetFile("/docs/a.txt", "aaa");
  server_.SetFile("/docs/deep/b.txt", "bbb");
  server_.SetFile("/tools/bin/c.txt", "ccc");
  fs::create_symlink(dir_ / "outside", dir_ / "target/docs");
  fs::create_directories(dir_ / "target/tools");
  fs::create_symlink(dir_ / "outside", dir_ / "target/tools/bin");
  WorkerHarness& h = Start();
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpDownload;
  cmd->LocalPath = (dir_ / "target").string();
  cmd->Folders = {"docs", "tools"};
  h.Post(std::move(cmd));
  ASSERT_TRUE(h.Settle());
  EXPECT_TRUE(fs::is_empty(dir_ / "outside")) << h.record().Dump();
  EXPECT_GE(
      CountStartingWith(h.record().Logs(), En(msg::DownloadError, {std::string("will not write through")})),
      1)
      << h.record().Dump();
}

// Line feeds and escapes in a server's names never reach local file names;
// the log shows both the name sent and the file written.
TEST_F(HostileTest, ControlCharactersNeverReachLocalFileNames) {
  server_.SetList("/d",
                  "-rw-r--r-- 1 0 0 3 Jan 01 10:00 tab\there\x7f.txt\r\n"
                  "-rw-r--r-- 1 0 0 3 Jan 01 10:00 esc\x1b[2J.txt\r\n");
  server_.SetFile("/d/tab\there\x7f.txt", "one");
  server_.SetFile("/d/esc\x1b[2J.txt", "two");
  server_.SetFile("/bell\x07.txt", "three");
  WorkerHarness& h = Start();
  auto folder = std::make_unique<TFTPCommand>();
  folder->CmdType = ftpDownload;
  folder->LocalPath = (dir_ / "target").string();
  folder->Folders = {"d"};
  h.Post(std::move(folder));
  auto files = std::make_unique<TFTPCommand>();
  files->CmdType = ftpDownload;
  files->LocalPath = (dir_ / "target").string();
  files->RemotePaths = {"bell\x07.txt"};
  h.Post(std::move(files));
  ASSERT_TRUE(h.Settle());
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "target"))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bell_.txt", "d", "esc_[2J.txt", "tab_here_.txt"}))
      << h.record().Dump();
  EXPECT_EQ(ReadAll(dir_ / "target/d/tab_here_.txt"), "one");
  EXPECT_TRUE(h.record().Has("log:" + En(msg::DownloadingFromTo, {std::string("/d/esc\\x1b[2J.txt"),
                                                                  (dir_ / "target/d/esc_[2J.txt").string()})))
      << h.record().Dump();
}

// A server that sends more than the size it gave: the file changed, it is
// not reported as incomplete (resume would only make it worse).
TEST_F(HostileTest, MoreThanTheGivenSizeIsAChangedFile) {
  server_.SetFile("/grown.bin", std::string(50000, 'g'));
  server_.On("SIZE", ScriptedFtpServer::Reply(213, "5"));
  WorkerHarness& h = Start();
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpDownload;
  cmd->LocalPath = (dir_ / "target").string();
  cmd->RemotePaths = {"grown.bin"};
  h.Post(std::move(cmd));
  ASSERT_TRUE(h.Settle());
  const auto logs = h.record().Logs();
  EXPECT_EQ(CountStartingWith(logs, En(msg::DownloadError, {std::string("the file changed on the server")})),
            1)
      << h.record().Dump();
  EXPECT_EQ(CountStartingWith(logs, En(msg::DownloadIncomplete, {std::string("")})), 0);
  EXPECT_EQ(h.record().Statuses().back(), En(msg::StatusDownloadFailed));
}

// A local file that shrinks while it is sent fails the upload rather than
// send a mix of old and new contents as complete.
TEST_F(HostileTest, LocalFileChangedDuringUploadFailsIt) {
  const fs::path file = dir_ / "target/shrinks.bin";
  std::ofstream(file, std::ios::binary) << std::string(4 << 20, 'o');
  server_.On("STOR", [file](ScriptedFtpServer::Session& s, const std::string& arg) {
    fs::resize_file(file, 1000);  // the user saves a shorter version meanwhile
    s.RunDefault("STOR", arg);
  });
  WorkerHarness& h = Start();
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpUpload;
  cmd->LocalPaths = {file.string()};
  cmd->RemotePaths = {"/"};
  h.Post(std::move(cmd));
  ASSERT_TRUE(h.Settle());
  const auto logs = h.record().Logs();
  EXPECT_EQ(CountStartingWith(logs, En(msg::UploadCompleteFile, {std::string("")})), 0) << h.record().Dump();
  EXPECT_EQ(CountStartingWith(logs, En(msg::UploadError, {std::string("the local file")})), 1)
      << h.record().Dump();
  EXPECT_TRUE(h.record().Has("status:" + En(msg::StatusUploadFailed)));
}

// A Disconnect posted while a listing trickles ends the listing at once.
TEST_F(HostileTest, DisconnectEndsAListingInProgress) {
  server_.On("LIST", [](ScriptedFtpServer::Session& s, const std::string&) {
    s.Reply(150, "Here comes the directory listing.");
    s.TrickleData(std::string(2000, 'x'), std::chrono::milliseconds(20));
    s.Reply(226, "Transfer complete.");
  });
  WorkerHarness& h = Start();
  h.Post(ftpList);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  h.Post(ftpDisconnect);
  ASSERT_TRUE(h.Settle());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << h.record().Dump();
  EXPECT_EQ(h.record().Count("connected:0"), 1) << h.record().Dump();
  EXPECT_EQ(h.record().Statuses().back(), En(msg::Disconnected));
}

// A server that accepts and never greets: Stop ends the connect at once.
TEST_F(HostileTest, StopEndsAConnectToASilentServer) {
  server_.On(ScriptedFtpServer::kGreeting,
             [](ScriptedFtpServer::Session& s, const std::string&) { s.HoldUntilTheEnd(); });
  WorkerHarness h;
  h.Post(Connect(server_.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  h.worker().SetCancelRequested(true);
  ASSERT_TRUE(h.Settle());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << h.record().Dump();
  EXPECT_EQ(h.record().Count("connected:0"), 1) << h.record().Dump();
}

// A listing is bounded by its entries, not only its bytes.
TEST_F(HostileTest, ListingWithTooManyEntriesIsRefused) {
  std::string listing;
  listing.reserve(32u << 20);
  for (int i = 0; i <= 1'000'000; ++i)
    listing += "-rw-r--r-- 1 0 0 1 Jan 01 10:00 f" + std::to_string(i) + "\r\n";
  server_.SetList("/", std::move(listing));
  WorkerHarness& h = Start();
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(h.record().Count("list:"), 0) << "a listing was handed over";
  const auto logs = h.record().Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().rfind(En(msg::ListFailed, {std::string("")}), 0), 0u) << logs.back();
  EXPECT_NE(logs.back().find("entries"), std::string::npos) << logs.back();
}

// A server that hands LIST's argument to ls, split at blanks, answers a
// folder with a blank in its name with error texts as the listing. The
// folder is entered and listed without an argument; error texts as a
// listing are a failure, never an empty folder.
TEST_F(HostileTest, ListingOnAServerThatSplitsTheArgumentAtBlanks) {
  server_.SetList("/dir with space", "-rw-r--r-- 1 0 0 3 Jan 01 10:00 inside.txt\r\n");
  server_.SetFile("/dir with space/inside.txt", "abc");
  server_.On("LIST", [](ScriptedFtpServer::Session& s, const std::string& arg) {
    if (arg.empty()) return s.RunDefault("LIST", arg);
    s.Reply(150, "Here comes the directory listing.");
    s.SendData(arg + ": No such file or directory\r\n");
    s.Reply(226, "Transfer complete.");
  });
  WorkerHarness& h = Start();
  auto download = std::make_unique<TFTPCommand>();
  download->CmdType = ftpDownload;
  download->LocalPath = (dir_ / "target").string();
  download->Folders = {"dir with space"};
  h.Post(std::move(download));
  h.Post(ftpChangeDir, "dir with space");
  ASSERT_TRUE(h.Settle());
  ASSERT_EQ(h.record().listings.size(), 1u) << h.record().Dump();
  EXPECT_EQ(h.record().listings[0].size(), 2u) << h.record().Dump();
  EXPECT_EQ(ReadAll(dir_ / "target/dir with space/inside.txt"), "abc") << h.record().Dump();
  for (const auto& connection : server_.AllCommands()) {
    for (const auto& line : connection) EXPECT_NE(line.rfind("LIST ", 0), 0u) << line;
  }
}

TEST_F(HostileTest, ErrorTextAsAListingIsAFailure) {
  server_.SetList("/", "ls: cannot open directory '.': Permission denied\r\n");
  WorkerHarness& h = Start();
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(h.record().Count("list:"), 0) << h.record().Dump();
  const auto logs = h.record().Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().rfind(En(msg::ListFailed, {std::string("")}), 0), 0u) << logs.back();
  EXPECT_NE(logs.back().find("Permission denied"), std::string::npos) << logs.back();
}

// A listing that trickles (each byte well within the read time-out) is
// given up by its progress, and the session stays usable.
TEST_F(HostileTest, TricklingListingIsGivenUp) {
  server_.On("LIST", [](ScriptedFtpServer::Session& s, const std::string&) {
    s.Reply(150, "Here comes the directory listing.");
    s.TrickleData(std::string(200, 'x'), std::chrono::milliseconds(50));
    s.Reply(226, "Transfer complete.");
  });
  TWorkerOptions options;
  options.ListingStallMs = 600;
  WorkerHarness& h = Start(std::move(options));
  h.Post(ftpList);
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(h.record().Count("list:"), 0) << h.record().Dump();
  const auto logs = h.record().Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find("less than 1 KiB"), std::string::npos) << logs.back();
}

// A server that answers a command with preliminary replies for ever.
TEST_F(HostileTest, FloodOfPreliminaryRepliesEndsTheCommand) {
  server_.AddFolder("/x");
  server_.On("CWD", [](ScriptedFtpServer::Session& s, const std::string&) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < end) {
      s.SendRaw("150 Still working.\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.Reply(250, "Directory successfully changed.");
  });
  TWorkerOptions options;
  options.FtpReadTimeoutMs = 1000;
  WorkerHarness& h = Start(std::move(options));
  h.Post(ftpChangeDir, "x");
  ASSERT_TRUE(h.Settle());
  const auto logs = h.record().Logs();
  EXPECT_EQ(CountStartingWith(logs, En(msg::ChangeDirError, {std::string("")})), 1) << h.record().Dump();
  EXPECT_FALSE(h.record().Has("dir:/x"));
}

// A server that sends its reply one byte at a time, each just within the
// read time-out, is held to a deadline for the whole reply.
TEST_F(HostileTest, TricklingReplyIsHeldToADeadline) {
  server_.AddFolder("/x");
  server_.On("CWD", [](ScriptedFtpServer::Session& s, const std::string&) {
    const std::string reply = "250 Changed, slowly.\r\n";
    for (char c : reply) {
      s.SendRaw(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  TWorkerOptions options;
  options.FtpReadTimeoutMs = 1000;
  WorkerHarness& h = Start(std::move(options));
  h.Post(ftpChangeDir, "x");
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(CountStartingWith(h.record().Logs(), En(msg::ChangeDirError, {std::string("")})), 1)
      << h.record().Dump();
  EXPECT_FALSE(h.record().Has("dir:/x"));
}

// Stop ends a transfer command's wait for a reply the server withholds, not
// only its waits for data. The reply may still come, so the session ends.
TEST_F(HostileTest, StopWhileTheServerWithholdsAReply) {
  server_.SetFile("/f.bin", "content");
  server_.On("SIZE", [](ScriptedFtpServer::Session& s, const std::string&) {
    s.HoldUntilTheEnd();
    s.Reply(213, "7");
  });
  TWorkerOptions options;
  options.FtpReadTimeoutMs = 60000;
  WorkerHarness& h = Start(std::move(options));
  auto download = std::make_unique<TFTPCommand>();
  download->CmdType = ftpDownload;
  download->RemotePath = "/f.bin";
  download->LocalPath = (dir_ / "target/f.bin").string();
  h.Post(std::move(download));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  h.worker().SetCancelRequested(true);
  ASSERT_TRUE(h.Settle());
  EXPECT_FALSE(h.record().Has("log:" + En(msg::Downloaded, {(dir_ / "target/f.bin").string()})))
      << h.record().Dump();
  EXPECT_TRUE(h.record().Has("log:" + En(msg::DownloadStoppedByUser))) << h.record().Dump();
  EXPECT_TRUE(h.record().Has("status:" + En(msg::StatusDownloadStopped)));
  EXPECT_TRUE(h.record().Has("connected:0")) << "the session is out of step and must end";
}

// Escape sequences from the server are shown, never passed to a terminal or
// a text control.
TEST_F(HostileTest, ControlCharactersFromTheServerAreShownEscaped) {
  server_.SetList("/", "-rw-r--r-- 1 0 0 3 Jan 01 10:00 evil\x1b[31mred.txt\r\n");
  server_.On("MKD", ScriptedFtpServer::Reply(550, "No\x1b[2J way."));
  WorkerHarness& h = Start();
  h.Post(ftpList);
  h.Post(ftpMakeDir, "new");
  ASSERT_TRUE(h.Settle());
  ASSERT_EQ(h.record().listings.size(), 1u) << h.record().Dump();
  EXPECT_EQ(h.record().listings[0][1], "evil\\x1b[31mred.txt (3B)");
  EXPECT_EQ(h.record().names[0][1], "evil\x1b[31mred.txt") << "commands keep the bytes";
  EXPECT_TRUE(h.record().Has("log:" + En(msg::CommandError, {std::string("550 No\\x1b[2J way.")})))
      << h.record().Dump();
  for (const auto& e : h.record().events) EXPECT_EQ(e.find('\x1b'), std::string::npos) << e;
}

}  // namespace
}  // namespace wendmark
