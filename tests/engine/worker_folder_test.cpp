// Whole remote folders downloaded through the worker's commands, over vsftpd
// (plain and explicit TLS) and sshd; hostile listings from the scripted FTP
// server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lang/catalogue.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::ScriptedFtpServer;
using testing::Server;
using testing::TempFolder;
using testing::TestServers;
using testing::WorkerHarness;

// Formats message `id` from table 0 of the catalogue, so expected lines follow the catalogue's
// wording instead of repeating it. Many checks below put "log:" or "status:" in front, the way the
// harness records events.
template <typename... Args>
std::string En(int id, const Args&... args) {
  return lang::Format(lang::MessageTable(id, 0), args...);
}

// Parameter of the FolderTest suite. KindName turns it into the test name suffix, which must be
// unique and hold nothing but letters, digits or underscores for googletest.
enum class Kind { kFtp, kFtps, kSftp };

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kFtp:
      return "FTP";
    case Kind::kFtps:
      return "FTPS";
    default:
      return "SFTP";
  }
}

// The servers are shared through TestServers::Get(), so each test clears their home and then
// writes the remote files it needs. The local side lives in temp folders owned by the fixture.
class FolderTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { TestServers::Get().ClearHome(); }

  TWorkerOptions Options() {
    TWorkerOptions o;
    // The key folder sits in the test's own temp folder, so stored keys are not shared between
    // tests.
    o.KeyFolder = keys_.Path() / "sftpkeys";
    o.ReadTrustSelfSigned = [] { return true; };
    return o;
  }

  // Calls GetParam(), so it works in TEST_P bodies but not in the TEST_F ones further down, which
  // fill in their connect commands by hand. Plain FTP leaves TLSMode and Protocol at their
  // defaults; each of the other kinds changes one of them.
  std::unique_ptr<TFTPCommand> Connect() const {
    const auto& s = TestServers::Get();
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpConnect;
    cmd->Server = "127.0.0.1";
    cmd->Username = s.user;
    cmd->Password = s.password;
    switch (GetParam()) {
      case Kind::kFtp:
        cmd->Port = s.Port(Server::kVsftpdPlain);
        break;
      case Kind::kFtps:
        cmd->Port = s.Port(Server::kVsftpdExplicit);
        cmd->TLSMode = 1;
        break;
      case Kind::kSftp:
        cmd->Port = s.sshd_port;
        cmd->Protocol = 1;
        break;
    }
    return cmd;
  }

  // The remote path of a folder below the servers' home, as this protocol
  // names it (FTP servers show the home as "/").
  std::string Remote(const std::string& relative) const {
    // Remote("here") is "/here" over FTP and the home path plus "/here" over SFTP. An empty
    // argument gives "/" or the bare home path, without a trailing slash.
    if (GetParam() == Kind::kSftp) {
      const std::string home = TestServers::Get().home.string();
      return relative.empty() ? home : home + "/" + relative;
    }
    return "/" + relative;
  }

  static std::unique_ptr<TFTPCommand> ChangeDir(const std::string& dir) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpChangeDir;
    cmd->RemotePath = dir;
    return cmd;
  }

  // The folder and file names are passed on as given, so relative ones depend on the session's
  // working folder when the command runs. Everything lands below local_.
  std::unique_ptr<TFTPCommand> Download(std::vector<std::string> folders,
                                        std::vector<std::string> files = {}) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpDownload;
    cmd->Folders = std::move(folders);
    cmd->RemotePaths = std::move(files);
    cmd->LocalPath = local_.Path().string();
    return cmd;
  }

  // As fixture members, both folders outlive the WorkerHarness, a local of each test body, so the
  // paths stay valid while the worker shuts down.
  TempFolder keys_;
  TempFolder local_;
};

TEST_P(FolderTest, TreeIsCopiedDownToTwentyLevelsAndSiblingsGoOn) {
  const auto& s = TestServers::Get();
  std::string path = "chain";
  // levels[i] is the folder i steps below the top: levels[0] is "chain", levels[2] is
  // "chain/d1/d2", and the last is levels[24].
  std::vector<std::string> levels{path};
  for (int i = 1; i <= 24; ++i) {
    path += "/d" + std::to_string(i);
    levels.push_back(path);
  }
  // Each file holds its own folder's path, so a file copied to the wrong depth shows up by its
  // content.
  for (const auto& level : levels) s.WriteFile(level + "/f.txt", level);
  // A sibling of d2, outside the branch that gets cut off; it must arrive even though that branch
  // goes too deep.
  s.WriteFile("chain/d1/side/s.txt", "side");

  WorkerHarness h(Options());
  h.Post(Connect());
  // The download names "chain" relative to the working folder. FTP sessions already start in the
  // home, while the SFTP session is moved there first.
  if (GetParam() == Kind::kSftp) h.Post(ChangeDir(Remote("")));
  h.Post(Download({"chain"}));
  ASSERT_TRUE(h.Settle(std::chrono::minutes(3)));
  for (int i = 0; i <= 20; ++i) {
    EXPECT_EQ(testing::ReadText(local_.Path() / levels[i] / "f.txt"), levels[i])
        << "level " << i << h.record().Dump();
  }
  // The folder past the limit is not even created locally, so the depth is checked before anything
  // is made on disk.
  EXPECT_FALSE(fs::exists(local_.Path() / levels[21]));
  EXPECT_EQ(testing::ReadText(local_.Path() / "chain/d1/side/s.txt"), "side");
  const std::string tooDeep = "log:" + En(msg::ListCannotOpenDir, Remote(levels[21]) + " (max depth)");
  // Exactly one line: the walk stops at levels[21], so levels[22] to levels[24] are not reached
  // and not reported.
  EXPECT_EQ(h.record().Count(tooDeep), 1) << h.record().Dump();
  // With an empty name and the last character dropped, this is the part of the message shared by
  // all folders. A count of 1 shows that no other folder failed to open.
  std::string anyFolder = "log:" + En(msg::ListCannotOpenDir, "");
  anyFolder.pop_back();  // the closing bracket
  EXPECT_EQ(h.record().Count(anyFolder), 1);
  // Reaching the depth limit does not turn the download into a failure.
  EXPECT_EQ(h.record().Statuses().back(), En(msg::StatusDownloadComplete));
}

TEST_P(FolderTest, FilesAlreadyThereGetNumberedCopiesAndFilesFollowTheFolders) {
  const auto& s = TestServers::Get();
  s.WriteFile("top/a.txt", "aaaa");
  s.WriteFile("top/in/b.txt", "bb");
  s.WriteFile("loose.txt", "loose");
  fs::create_directories(local_.Path() / "top");
  // Both texts are four bytes long and differ in case, so the size matches while the content still
  // tells the two copies apart.
  testing::WriteText(local_.Path() / "top" / "a.txt", "AAAA");   // the remote size: kept, a copy is made
  testing::WriteText(local_.Path() / "loose.txt", "different");  // another size: replaced

  WorkerHarness h(Options());
  h.Post(Connect());
  if (GetParam() == Kind::kSftp) h.Post(ChangeDir(Remote("")));
  // Settling here puts the events of connecting and changing folder before `before`, and keeps the
  // worker from adding events while the count is read.
  ASSERT_TRUE(h.Settle());
  const size_t before = h.record().events.size();
  h.Post(Download({"top"}, {"loose.txt"}));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(testing::ReadText(local_.Path() / "top" / "a.txt"), "AAAA") << h.record().Dump();
  EXPECT_EQ(testing::ReadText(local_.Path() / "top" / "a (1).txt"), "aaaa");
  EXPECT_EQ(testing::ReadText(local_.Path() / "top" / "in" / "b.txt"), "bb");
  EXPECT_EQ(testing::ReadText(local_.Path() / "loose.txt"), "loose");

  // One final status, the files' own, after the file's lines.
  std::vector<std::string> finals;
  // looseAt keeps the first event naming loose.txt and lastFolderFileAt the last one naming b.txt.
  // Zero can stand for "not seen" because connecting has already recorded events, so the loop
  // starts above it.
  size_t looseAt = 0, lastFolderFileAt = 0;
  const auto& ev = h.record().events;
  for (size_t i = before; i < ev.size(); ++i) {
    // Collects every kind of final status, so a separate one for the folder part would make the
    // list longer than the single entry expected.
    if (ev[i] == "status:" + En(msg::StatusDownloadComplete) ||
        ev[i] == "status:" + En(msg::StatusDownloadFailed) ||
        ev[i] == "status:" + En(msg::StatusDownloadStopped)) {
      finals.push_back(ev[i]);
    }
    if (ev[i].find("loose.txt") != std::string::npos && looseAt == 0) looseAt = i;
    if (ev[i].find("b.txt") != std::string::npos) lastFolderFileAt = i;
  }
  EXPECT_EQ(finals, std::vector<std::string>{"status:" + En(msg::StatusDownloadComplete)})
      << h.record().Dump();
  EXPECT_LT(lastFolderFileAt, looseAt);
}

// The walk goes two folders down, to sub/deeper. The session must be back in "here" afterwards, or
// later commands with relative names would act on the wrong folder.
TEST_P(FolderTest, WorkingFolderIsTheCurrentOneAfterTheWalk) {
  const auto& s = TestServers::Get();
  s.WriteFile("here/sub/deeper/x.txt", "x");
  s.WriteFile("here/mark.txt", "m");
  WorkerHarness h(Options());
  h.Post(Connect());
  h.Post(ChangeDir(Remote("here")));
  h.Post(Download({"sub"}));
  // No path is set, so this lists whatever folder the session is in once the download is over.
  auto list = std::make_unique<TFTPCommand>();
  list->CmdType = ftpList;
  h.Post(std::move(list));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(testing::ReadText(local_.Path() / "sub/deeper/x.txt"), "x") << h.record().Dump();
  // One listing comes from the change of folder and one from the list command. Those the walk
  // reads for itself are not handed over.
  ASSERT_EQ(h.record().listings.size(), 2u) << h.record().Dump();
  const auto& last = h.record().listings.back();
  // mark.txt exists in "here" alone, so finding it proves which folder was listed. Its content "m"
  // gives the size of 1B.
  EXPECT_NE(std::find(last.begin(), last.end(), "mark.txt (1B)"), last.end()) << h.record().Dump();
  EXPECT_EQ(h.record().events.back().rfind("list:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, FolderTest, ::testing::Values(Kind::kFtp, Kind::kFtps, Kind::kSftp),
                         [](const auto& info) { return KindName(info.param); });

// ---------------------------------------------------------------- failures

class FolderFailureTest : public FolderTest {};

TEST_F(FolderFailureTest, OnlyFoldersWithoutASessionSayNotConnectedOnce) {
  WorkerHarness h(Options());
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpDownload;
  cmd->Folders = {"a", "b"};
  cmd->LocalPath = local_.Path().string();
  h.Post(std::move(cmd));
  ASSERT_TRUE(h.Settle());
  // Comparing the whole event list also rules out a second line for folder "b" and any status
  // event.
  EXPECT_EQ(h.record().events, std::vector<std::string>{"log:" + En(msg::ErrNotConnected)});
}

TEST_F(FolderFailureTest, SftpFolderThatCannotBeOpenedIsSkippedAndAFailingFileEndsThePart) {
  const auto& s = TestServers::Get();
  const std::string home = s.home.string();
  s.WriteFile("t/a/closed/x.txt", "x");
  s.WriteFile("t/a/open/y.txt", "y");
  // Mode bits do not bind root, so this test needs sshd to serve the files under an ordinary
  // account.
  fs::permissions(s.HomePath("t/a/closed"), fs::perms::none);
  s.WriteFile("u/locked.txt", "secret");
  fs::permissions(s.HomePath("u/locked.txt"), fs::perms::none);

  TWorkerOptions o;
  o.KeyFolder = keys_.Path() / "sftpkeys";
  WorkerHarness h(o);
  auto connect = std::make_unique<TFTPCommand>();
  connect->CmdType = ftpConnect;
  connect->Protocol = 1;
  connect->Server = "127.0.0.1";
  connect->Port = s.sshd_port;
  connect->Username = s.user;
  connect->Password = s.password;
  h.Post(std::move(connect));
  auto cd = std::make_unique<TFTPCommand>();
  cd->CmdType = ftpChangeDir;
  cd->RemotePath = home;
  h.Post(std::move(cd));
  ASSERT_TRUE(h.Settle());
  auto first = std::make_unique<TFTPCommand>();
  first->CmdType = ftpDownload;
  first->Folders = {"t"};
  first->LocalPath = local_.Path().string();
  h.Post(std::move(first));
  ASSERT_TRUE(h.Settle());
  // Access is given back so that a later clearing of the home can enter the folder and delete
  // x.txt.
  fs::permissions(s.HomePath("t/a/closed"), fs::perms::owner_all);
  EXPECT_TRUE(h.record().Has("log:" + En(msg::ListCannotOpenDir, home + "/t/a/closed"))) << h.record().Dump();
  EXPECT_EQ(testing::ReadText(local_.Path() / "t/a/open/y.txt"), "y");
  EXPECT_EQ(h.record().Statuses().back(), En(msg::StatusDownloadComplete));

  // Events from this index on belong to the second download.
  const size_t middle = h.record().events.size();
  auto second = std::make_unique<TFTPCommand>();
  second->CmdType = ftpDownload;
  second->Folders = {"u"};
  second->LocalPath = local_.Path().string();
  h.Post(std::move(second));
  ASSERT_TRUE(h.Settle());
  fs::permissions(s.HomePath("u/locked.txt"), fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::string> tail(h.record().events.begin() + static_cast<long>(middle),
                                      h.record().events.end());
  // Must be a fatal check: with fewer than two events, the index size() - 2 below would wrap
  // around.
  ASSERT_GE(tail.size(), 2u) << h.record().Dump();
  // The text stops before the reason for the failure, which is left unchecked; the line is
  // compared by its beginning.
  const std::string diagnostic = "log:SFTP DownloadFile [" + home + "/u/locked.txt -> " +
                                 (local_.Path() / "u" / "locked.txt").string() + "]: ";
  EXPECT_EQ(tail[tail.size() - 2].rfind(diagnostic, 0), 0u) << h.record().Dump();
  // The error line is the very last event, so no final status follows it. The folder that could
  // not be opened above was skipped instead, and that download ended as complete.
  EXPECT_EQ(tail.back().rfind("log:" + En(msg::DownloadError, ""), 0), 0u);
}

TEST_F(FolderFailureTest, HostileListingWritesNothingOutsideTheTarget) {
  ScriptedFtpServer fake;
  fake.SetList("/", "drwxr-xr-x 2 ftp ftp 4096 Jan 01 10:00 evil\r\n");
  fake.SetList("/evil",
               "-rw-r--r-- 1 ftp ftp 3 Jan 01 10:00 ../x.txt\r\n"
               "-rw-r--r-- 1 ftp ftp 3 Jan 01 10:00 a/b.txt\r\n"
               "-rw-r--r-- 1 ftp ftp 3 Jan 01 10:00 a\\c.txt\r\n"
               "drwxr-xr-x 2 ftp ftp 4096 Jan 01 10:00 ..\r\n"
               "drwxr-xr-x 2 ftp ftp 4096 Jan 01 10:00 .\r\n"
               "-rw-r--r-- 1 ftp ftp 2 Jan 01 10:00 ok.txt\r\n");
  fake.SetFile("/evil/ok.txt", "ok");
  // The bad files are served under both the raw and the resolved path. An entry that was not
  // skipped would thus be fetched and written, and the check of written files would see it.
  fake.SetFile("/evil/../x.txt", "bad");
  fake.SetFile("/x.txt", "bad");
  fake.SetFile("/evil/a/b.txt", "bad");

  // The target lies one level below local_, so "../escape" would land in local_/escape and
  // "../x.txt" from evil in target/x.txt. The recursive walk over local_ finds both.
  const fs::path target = local_.Path() / "target";
  fs::create_directories(target);
  WorkerHarness h(Options());
  auto connect = std::make_unique<TFTPCommand>();
  connect->CmdType = ftpConnect;
  connect->Server = "127.0.0.1";
  connect->Port = fake.port();
  connect->Username = "u";
  connect->Password = "p";
  h.Post(std::move(connect));
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpDownload;
  // The second name comes from the command rather than from a listing, and is held to the same
  // rule.
  cmd->Folders = {"evil", "../escape"};
  cmd->LocalPath = target.string();
  h.Post(std::move(cmd));
  ASSERT_TRUE(h.Settle());
  EXPECT_EQ(testing::ReadText(target / "evil" / "ok.txt"), "ok") << h.record().Dump();
  // Only the one good file was written, and nothing beside the target.
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(local_.Path())) {
    if (e.is_regular_file()) written.push_back(fs::relative(e.path(), local_.Path()).string());
  }
  EXPECT_EQ(written, std::vector<std::string>{"target/evil/ok.txt"});
  // The listing reader already drops names with a slash; the rest are
  // skipped here, each with its line.
  EXPECT_TRUE(
      h.record().Has("log:Skipped remote entry \"a\\c.txt\" in /evil: its name holds a path separator"))
      << h.record().Dump();
  // No change of folder was sent, so the requested name is reported as an entry of "/".
  EXPECT_TRUE(h.record().Has("log:Skipped remote entry \"../escape\" in /: its name holds a path separator"));
  // Skipped entries do not count as failures; the download still ends as complete.
  EXPECT_EQ(h.record().Statuses().back(), En(msg::StatusDownloadComplete));
}

}  // namespace
}  // namespace wendmark
