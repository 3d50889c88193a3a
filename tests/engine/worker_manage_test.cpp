// Renaming, permissions and deleting whole folders through the worker's
// commands, over vsftpd (plain and explicit TLS) and sshd: a rename onto a
// name that exists is refused unless the owner asked to replace a file
// (never a folder); a tree with a link to a folder outside it goes, the
// outside stays; what the server will not delete is reported and the rest
// goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/commands/commands.h"
#include "engine/worker_core.h"
#include "lang/catalogue.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::Server;
using testing::TempFolder;
using testing::TestServers;
using testing::WorkerHarness;

// Builds the expected text from the message catalogue itself, so rewording a message does not
// break the checks. Calls can nest: the refused rename below is RenameFailed with
// RenameTargetExists formatted into it. Counts are passed as strings, such as "6".
template <typename... Args>
std::string En(int id, const Args&... args) {
  return lang::Format(lang::MessageTable(id, 0), args...);
}

enum class Kind { kFtp, kFtps, kSftp };

class ManageTest : public ::testing::TestWithParam<Kind> {
 protected:
  // The servers are shared by all the tests through TestServers::Get(), so the home is emptied
  // before the worker connects; one test counts what is left in it. An ASSERT that fails here
  // keeps the test body from running on a session that never connected.
  void SetUp() override {
    TestServers::Get().ClearHome();
    TWorkerOptions o;
    o.KeyFolder = keys_.Path() / "sftpkeys";
    o.ReadTrustSelfSigned = [] { return true; };
    h_ = std::make_unique<WorkerHarness>(std::move(o));
    h_->Post(Connect());
    ASSERT_TRUE(h_->Settle());
    ASSERT_EQ(h_->record().Count("connected:1"), 1) << h_->record().Dump();
    // SFTP sessions start at "/": names below are the home's.
    if (GetParam() == Kind::kSftp) {
      h_->Post(Named(ftpChangeDir, TestServers::Get().home.string()));
      ASSERT_TRUE(h_->Settle());
    }
  }
  void TearDown() override {
    // A folder the test made unwritable is given back, so the home can be
    // cleared.
    const fs::path locked = TestServers::Get().HomePath("t/locked");
    // The check is needed because fs::permissions throws on a path that does not exist, and only
    // one test makes this folder.
    if (fs::exists(locked)) fs::permissions(locked, fs::perms::owner_all);
  }

  // CmdType is not set, so this relies on a default-built command being the connect one. TLSMode
  // and Protocol also keep their defaults unless the case changes them: plain FTP sets only the
  // port.
  std::unique_ptr<TFTPCommand> Connect() const {
    const auto& s = TestServers::Get();
    auto cmd = std::make_unique<TFTPCommand>();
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

  // Runs one command and says how it ended.
  TCommandResult Run(std::unique_ptr<TFTPCommand> cmd) {
    // Exactly one new outcome must follow the post, and of the same kind, or the result read would
    // be that of an earlier command.
    const size_t before = h_->record().outcomes.size();
    // Read now, because cmd is empty once it has been moved into Post.
    const TFTPCmdType kind = cmd->CmdType;
    h_->Post(std::move(cmd));
    EXPECT_TRUE(h_->Settle());
    const auto& outcomes = h_->record().outcomes;
    if (outcomes.size() != before + 1 || outcomes.back().Kind != kind) {
      ADD_FAILURE() << "no outcome of the command\n" << h_->record().Dump();
      // No caller expects Stopped, so the comparison at the call fails as well, beside the failure
      // added here.
      return TCommandResult::Stopped;
    }
    return outcomes.back().Result;
  }

  // Both paths go into the command as given. The tests use names relative to the session's current
  // folder, which SetUp makes the home for SFTP too.
  static std::unique_ptr<TFTPCommand> Rename(const std::string& from, const std::string& to,
                                             bool replace = false) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpRename;
    cmd->RemotePath = from;
    cmd->NewPath = to;
    cmd->Replace = replace;
    return cmd;
  }

  static std::unique_ptr<TFTPCommand> Named(TFTPCmdType type, const std::string& name) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = type;
    cmd->RemotePath = name;
    return cmd;
  }

  // Declared before h_ and so destroyed after it: the folder that holds the worker's key path
  // outlives the worker.
  TempFolder keys_;
  std::unique_ptr<WorkerHarness> h_;
};

TEST_P(ManageTest, RenamesFilesAndFoldersAndMovesThemIntoAnotherFolder) {
  const auto& s = TestServers::Get();
  s.WriteFile("a.txt", "alpha");
  s.WriteFile("d/inner.txt", "inner");
  EXPECT_EQ(Run(Rename("a.txt", "b.txt")), TCommandResult::Done) << h_->record().Dump();
  // The folder has to become "e" before the next step, which moves b.txt into it.
  EXPECT_EQ(Run(Rename("d", "e")), TCommandResult::Done) << h_->record().Dump();
  // Into another folder, by a path relative to the current one.
  EXPECT_EQ(Run(Rename("b.txt", "e/b.txt")), TCommandResult::Done) << h_->record().Dump();
  EXPECT_FALSE(fs::exists(s.HomePath("a.txt")));
  EXPECT_FALSE(fs::exists(s.HomePath("d")));
  EXPECT_EQ(s.ReadFile("e/b.txt"), "alpha");
  EXPECT_EQ(s.ReadFile("e/inner.txt"), "inner");
  // The log names both items as the command gave them, not as full paths.
  EXPECT_TRUE(h_->record().Has("log:" + En(msg::RenamedItem, "a.txt", "b.txt"))) << h_->record().Dump();
}

TEST_P(ManageTest, ARenameOntoAnExistingNameIsRefusedUnlessAFileIsToBeReplaced) {
  const auto& s = TestServers::Get();
  s.WriteFile("new.txt", "new");
  s.WriteFile("old.txt", "old");
  s.WriteFile("folder/keep.txt", "keep");
  // Replace is left false, so the rename must fail and both files must keep their own content.
  EXPECT_EQ(Run(Rename("new.txt", "old.txt")), TCommandResult::Failed);
  EXPECT_EQ(s.ReadFile("old.txt"), "old");
  EXPECT_EQ(s.ReadFile("new.txt"), "new");
  EXPECT_TRUE(
      h_->record().Has("log:" + En(msg::RenameFailed, "new.txt", En(msg::RenameTargetExists, "old.txt"))))
      << h_->record().Dump();
  // A folder is never replaced, even when asked.
  EXPECT_EQ(Run(Rename("new.txt", "folder", true)), TCommandResult::Failed);
  EXPECT_EQ(s.ReadFile("folder/keep.txt"), "keep");
  EXPECT_EQ(s.ReadFile("new.txt"), "new");
  // Asked: the file is replaced, and nothing set aside is left.
  EXPECT_EQ(Run(Rename("new.txt", "old.txt", true)), TCommandResult::Done) << h_->record().Dump();
  EXPECT_EQ(s.ReadFile("old.txt"), "new");
  EXPECT_FALSE(fs::exists(s.HomePath("new.txt")));
  // The two entries are old.txt and folder. A copy of the old file left behind under some other
  // name would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.home), fs::directory_iterator()), 2);
}

TEST_P(ManageTest, PermissionsAreSetAsAsked) {
  const auto& s = TestServers::Get();
  const fs::path file = s.WriteFile("p.txt", "x");
  // Two different modes, so at least one differs from the mode the file was created with, and a
  // command that changed nothing could not pass both rounds.
  for (int mode : {0600, 0754}) {
    SCOPED_TRACE(mode);
    auto cmd = Named(ftpSetPermissions, "p.txt");
    cmd->Permissions = mode;
    EXPECT_EQ(Run(std::move(cmd)), TCommandResult::Done) << h_->record().Dump();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits: a
    // regular file with st_mode 0100754 gives 0754.
    EXPECT_EQ(st.st_mode & 07777, static_cast<unsigned>(mode));
  }
  auto bad = Named(ftpSetPermissions, "p.txt");
  // One above 07777, the highest value the permission bits can hold. It must be refused; masked to
  // twelve bits it would become 0 and take away all access.
  bad->Permissions = 010000;
  EXPECT_EQ(Run(std::move(bad)), TCommandResult::Failed);
}

TEST_P(ManageTest, AFolderGoesWithEverythingInItButNotWhatALinkPointsTo) {
  const auto& s = TestServers::Get();
  s.WriteFile("keep/precious.txt", "precious");
  for (const char* file : {"t/1.txt", "t/a/2.txt", "t/a/b/3.txt", "t/a/b/c/4.txt", "t/a/b/c/5.txt"}) {
    s.WriteFile(file, file);
  }
  s.MakeFolder("t/empty");
  fs::create_directory_symlink("../keep", s.HomePath("t/a/outside"));
  EXPECT_EQ(Run(Named(ftpDeleteTree, "t")), TCommandResult::Done) << h_->record().Dump();
  EXPECT_FALSE(fs::exists(s.HomePath("t")));
  EXPECT_EQ(s.ReadFile("keep/precious.txt"), "precious");
  // The 6 is the five files and the link, which counts as a file. The 5 is the folders: t, t/a,
  // t/a/b, t/a/b/c and t/empty.
  EXPECT_TRUE(h_->record().Has("log:" + En(msg::DeletedTree, "t", "6", "5"))) << h_->record().Dump();
}

TEST_P(ManageTest, WhatTheServerWillNotDeleteIsReportedAndTheRestGoes) {
  const auto& s = TestServers::Get();
  s.WriteFile("t/gone.txt", "gone");
  s.WriteFile("t/locked/stays.txt", "stays");
  s.WriteFile("t/z/gone-too.txt", "gone");
  // Read and execute let the folder be listed and entered, but removing stays.txt needs write
  // permission on the folder that holds it.
  fs::permissions(s.HomePath("t/locked"), fs::perms::owner_read | fs::perms::owner_exec);
  // A skip returns from the test body with t/locked still unwritable; TearDown runs all the same
  // and gives the permissions back.
  if (::geteuid() != 0 && ::getuid() == TestServers::Get().uid) GTEST_SKIP() << "the server runs as the test";
  EXPECT_EQ(Run(Named(ftpDeleteTree, "t")), TCommandResult::Failed) << h_->record().Dump();
  EXPECT_EQ(s.ReadFile("t/locked/stays.txt"), "stays");
  EXPECT_FALSE(fs::exists(s.HomePath("t/gone.txt")));
  EXPECT_FALSE(fs::exists(s.HomePath("t/z")));
  // The file and its folder.
  EXPECT_TRUE(h_->record().Has("log:" + En(msg::DeleteTreeIncomplete, "t", "2"))) << h_->record().Dump();
}

// Runs each ManageTest once per protocol. The lambda gives the runs readable names in place of
// index numbers; gtest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Protocols, ManageTest, ::testing::Values(Kind::kFtp, Kind::kFtps, Kind::kSftp),
                         [](const auto& info) {
                           return info.param == Kind::kFtp    ? std::string("FTP")
                                  : info.param == Kind::kFtps ? std::string("FTPS")
                                                              : std::string("SFTP");
                         });

// A server's tree in memory, for what a real server cannot be made to do on
// cue: stop after a set number of deletes, and list names that lead out of
// the folder.
class TreeSession final : public RemoteSession {
 public:
  // Listings by absolute path. Deleting does not change them, so a test sees only what the walk
  // asked for and in which order.
  std::map<std::string, std::vector<RemoteEntry>> folders;
  std::vector<std::string> deleted;
  // Called after the path has been added to deleted, so a hook that looks at the size already
  // counts the current delete. May be left empty.
  std::function<void()> afterDelete;

  void Open() override {}
  bool Active() const override { return true; }
  void Disconnect() override {}
  void Close() noexcept override {}
  void KeepAlive() override {}
  std::string CurrentDir() override { return "/"; }
  void ChangeDir(const std::string&) override {}
  std::vector<RemoteEntry> List(const std::string& path) override { return folders[path]; }
  // A path without a listing gives nullopt, with openFailed set to false when the caller passed
  // it. List differs: its operator[] adds an empty listing for an unknown path.
  std::optional<std::vector<RemoteEntry>> ReadFolder(const std::string& path, bool* openFailed) override {
    if (openFailed) *openFailed = false;
    const auto found = folders.find(path);
    if (found == folders.end()) return std::nullopt;
    return found->second;
  }
  void MakeDir(const std::string&) override {}
  void RemoveDir(const std::string& path) override { Gone(path); }
  void Delete(const std::string& path) override { Gone(path); }
  void Rename(const std::string&, const std::string&) override {}
  void SetPermissions(const std::string&, int) override {}
  int64_t Size(const std::string&) override { return -1; }
  void Upload(DataSource&, const std::string&, int64_t, int64_t, TransferObserver&) override {}
  void Download(const std::string&, DataSink&, int64_t, TransferObserver&) override {}
  void Abort() override {}

 private:
  // Files and folders go into one list, which lets the test check their order against each other.
  void Gone(const std::string& path) {
    deleted.push_back(path);
    if (afterDelete) afterDelete();
  }
};

RemoteEntry Entry(const std::string& name, bool folder, bool link = false) {
  RemoteEntry e;
  e.name = name;
  e.isDirectory = folder;
  e.isLink = link;
  return e;
}

TEST(DeleteTreeTest, NamesThatLeadOutOfTheFolderAreNeverDeletedAndStopEndsTheWalk) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    // Does not own the session: the hook hands that over as a unique_ptr and keeps the raw
    // pointer, used only while h is alive.
    TreeSession* session = nullptr;
    // The hook is written while h is still being constructed, so it reaches the harness through
    // this pointer, which is set before the first command is posted.
    WorkerHarness* harness = nullptr;
    WorkerHarness h({}, [&](WorkerCore& core) {
      core.hooks.newSession = [&](const commands::Connect&) {
        auto made = std::make_unique<TreeSession>();
        // Only f1, sub and f2 are plain names. The dot entries, the two names with a slash and the
        // empty name must be neither deleted nor entered.
        made->folders["/t"] = {Entry(".", true),   Entry("..", true), Entry("../../etc", false),
                               Entry("a/b", true), Entry("", false),  Entry("f1", false),
                               Entry("sub", true), Entry("f2", false)};
        // The entry "up" is marked both folder and link. It must be removed as a link without its
        // contents being read.
        made->folders["/t/sub"] = {Entry("f3", false), Entry("up", true, true)};
        if (stop) {
          // The user's stop after the second delete.
          made->afterDelete = [&] {
            if (session->deleted.size() == 2) harness->worker().SetCancelRequested(true);
          };
        }
        session = made.get();
        return made;
      };
    });
    harness = &h;
    h.Post(ftpConnect);
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpDeleteTree;
    // A relative name: with CurrentDir answering "/", it becomes "/t", the key of the listing
    // above.
    cmd->RemotePath = "t";
    h.Post(std::move(cmd));
    ASSERT_TRUE(h.Settle());
    ASSERT_NE(session, nullptr);
    // Depth first, in listing order: what a folder holds goes before the folder itself, so /t/sub
    // follows f3 and up, and /t comes last.
    const std::vector<std::string> all = {"/t/f1", "/t/sub/f3", "/t/sub/up", "/t/sub", "/t/f2", "/t"};
    if (stop) {
      EXPECT_EQ(session->deleted, std::vector<std::string>(all.begin(), all.begin() + 2));
      ASSERT_FALSE(h.record().outcomes.empty());
      EXPECT_EQ(h.record().outcomes.back().Result, TCommandResult::Stopped);
      // The two deletes were the files f1 and f3. No folder was finished, as /t/sub still held
      // "up", hence the 0.
      EXPECT_TRUE(h.record().Has("log:" + En(msg::DeleteTreeStopped, "t", "2", "0"))) << h.record().Dump();
    } else {
      EXPECT_EQ(session->deleted, all) << h.record().Dump();
      // Four files, with the link "up" among f1, f3 and f2, and two folders, /t/sub and /t.
      EXPECT_TRUE(h.record().Has("log:" + En(msg::DeletedTree, "t", "4", "2"))) << h.record().Dump();
    }
  }
}

}  // namespace
}  // namespace wendmark
