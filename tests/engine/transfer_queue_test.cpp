// The transfer queue against the real servers: trees up and down on
// connections of its own while the browsing worker lists and makes folders,
// a server that takes fewer connections than asked for, a file the server
// refuses and its retry, stopping one item and the whole queue, the queue
// file written and read back, and the overwrite question answered for all.
#include "engine/queue/transfer_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/commands/protocol_rules.h"
#include "lang/catalogue.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::Server;
using testing::TempFolder;
using testing::TestServers;
using testing::WorkerHarness;
using testing::WriteText;

namespace msg = lang::msg;

// Takes the expected text from the program's own catalogue, so a changed wording does not break
// the comparisons with the log.
template <typename... Args>
std::string En(int id, const Args&... args) {
  return lang::Format(lang::MessageTable(id, 0), args...);
}

enum class Kind { kFtp, kSftp };

// What the queue told its owner.
struct QueueRecord {
  std::vector<std::string> logs;
  // Each lowered limit together with the reason given for it, in the order of the reports.
  std::vector<std::pair<int32_t, std::string>> limits;
  std::vector<std::string> halted;
  // Counts finished runs and is not reset between them: a test waits for 1 after the first `Start`
  // and for 2 after the second.
  int idle = 0;
  int added = 0;
  std::map<uint64_t, TQueueItem> changed;  // the last report of each item
  std::vector<uint64_t> progressOf;
  int32_t mostConnections = 0;

  // The handlers hold a pointer to this record, so it must stay in place and outlive the queue.
  // Nothing is locked, so they have to run on the thread that reads the record. The overwrite
  // question is left without a handler; a test that expects one adds it.
  TTransferQueueEvents Events() {
    TTransferQueueEvents e;
    e.OnItemAdded = [this](const TQueueItem&) { ++added; };
    e.OnItemChanged = [this](const TQueueItem& item) { changed[item.Id] = item; };
    e.OnItemProgress = [this](uint64_t id, int64_t, int64_t, int64_t) { progressOf.push_back(id); };
    e.OnLog = [this](const std::string& text) { logs.push_back(text); };
    e.OnConnectionLimit = [this](int32_t limit, const std::string& why) { limits.emplace_back(limit, why); };
    e.OnHalted = [this](const std::string& why) { halted.push_back(why); };
    e.OnIdle = [this] { ++idle; };
    e.OnTotals = [this](const TQueueTotals& t) {
      // Connections come and go during a run and are back at 0 after it, so the highest number
      // reported is kept.
      mostConnections = std::max(mostConnections, t.Connections);
    };
    return e;
  }

  std::string Logs() const {
    std::string out;
    for (const auto& l : logs) out += "  " + l + "\n";
    return out;
  }
};

// Builds the login command that both the browsing worker and the queue are given. Port 0 picks the
// usual test server of the protocol; another port selects a special one, such as the server that
// limits its connections.
TFTPCommand ConnectTo(Kind kind, uint16_t port = 0) {
  const auto& s = TestServers::Get();
  TFTPCommand cmd;
  cmd.CmdType = ftpConnect;
  cmd.Server = "127.0.0.1";
  cmd.Username = s.user;
  cmd.Password = s.password;
  cmd.Port = port != 0 ? port : kind == Kind::kSftp ? s.sshd_port : s.Port(Server::kVsftpdPlain);
  cmd.Protocol = kind == Kind::kSftp ? 1 : 0;
  return cmd;
}

// A remote path below the servers' home as the protocol names it: FTP
// servers show the home as "/", sshd does not chroot.
std::string Remote(Kind kind, const std::string& relative) {
  // For "up" this gives the home folder's absolute path followed by "/up" over SFTP, and plain
  // "/up" over FTP.
  if (kind == Kind::kSftp) return TestServers::Get().home.string() + "/" + relative;
  return "/" + relative;
}

// A tree of `folders` folders (one level below another each third) with
// `files` small random files each; returns relative path -> content.
std::map<std::string, std::string> MakeTree(int folders, int files) {
  std::map<std::string, std::string> tree;
  for (int f = 0; f < folders; ++f) {
    // Three folders in a row share a parent: 0 is "f0", 1 is "f0/g1", 2 is "f0/g2" and 3 starts
    // "f1". Twelve folders thus give four at the top with two below each.
    const std::string folder = "f" + std::to_string(f / 3) + (f % 3 == 0 ? "" : "/g" + std::to_string(f % 3));
    for (int i = 0; i < files; ++i) {
      // Sizes run from 512 to at most 8703 bytes and vary with both numbers: folder 1, file 2 gets
      // 512 + 131 + 1954 = 2597 bytes.
      tree[folder + "/file" + std::to_string(i) + ".bin"] =
          testing::RandomData(512 + (f * 131 + i * 977) % 8192);
    }
  }
  // Two special cases on top of the folders: files directly in the root of the tree, one of them
  // with no content at all.
  tree["top.txt"] = "at the top";
  tree["empty.txt"] = "";
  return tree;
}

// The temporary folders and the record are members, so they outlive the queues, which the tests
// create as locals.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override { TestServers::Get().ClearHome(); }

  // Queues made within one test share the queue file and the key folder. That lets a second queue
  // load what the first one saved.
  TQueueOptions Options(int32_t n) {
    TQueueOptions o;
    o.Worker.KeyFolder = keys_.Path() / "sftpkeys";
    o.MaxConnections = n;
    o.File = data_.Path() / "queue.json";
    return o;
  }

  // The events are set before the connection, so no report is missed. The caller adds the items
  // and calls `Start`. The harness must outlive the queue, which posts through its dispatcher.
  std::unique_ptr<TTransferQueue> MakeQueue(WorkerHarness& h, int32_t n, const TFTPCommand& connect) {
    auto q = std::make_unique<TTransferQueue>(h.dispatcher().Dispatcher(), Options(n));
    q->SetEvents(record_.Events());
    q->SetConnection({connect, "test site"});
    return q;
  }

  // Returns a pointer into the caller's list, or null if no item has that path. Keep the list in a
  // variable and look the item up again after assigning to it.
  static const TQueueItem* ItemOf(const std::vector<TQueueItem>& items, const std::string& localPath) {
    for (const auto& item : items) {
      if (item.LocalPath == localPath) return &item;
    }
    return nullptr;
  }

  // One line for each item with its state as a number and its reason, for the failure messages.
  static std::string Describe(const std::vector<TQueueItem>& items) {
    std::string out;
    for (const auto& i : items) {
      out += "  #" + std::to_string(i.Id) + " " + (i.Upload ? "up " : "down ") + i.LocalPath + " <> " +
             i.RemotePath + " state " + std::to_string(static_cast<int>(i.State)) + " " + i.Reason + "\n";
    }
    return out;
  }

  TempFolder keys_;
  TempFolder data_;
  TempFolder local_;
  QueueRecord record_;
};

class QueueTreeTest : public QueueTest, public ::testing::WithParamInterface<Kind> {};

// Sends a tree up, checks it on the server's disk, and fetches it back into another folder. During
// the upload the browsing session has commands of its own to do, which must not wait for the
// queue.
TEST_P(QueueTreeTest, TreeGoesUpAndComesDownByteForByteWhileTheBrowsingWorkerWorks) {
  const Kind kind = GetParam();
  const auto& s = TestServers::Get();
  const auto tree = MakeTree(12, 25);  // 302 files in 12 folders
  for (const auto& [path, content] : tree) {
    fs::create_directories((local_.Path() / "tree" / path).parent_path());
    WriteText(local_.Path() / "tree" / path, content);
  }
  s.MakeFolder("up");
  s.MakeFolder("browse/inner");

  TWorkerOptions browsing;
  // The same folder that `Options` gives the queue, so the browsing worker and the queue's
  // connections work with one set of keys.
  browsing.KeyFolder = keys_.Path() / "sftpkeys";
  WorkerHarness h(browsing);
  h.Post(std::make_unique<TFTPCommand>(ConnectTo(kind)));
  // The browsing session is logged in before the queue starts, so its later commands do not
  // include the time of a login.
  ASSERT_TRUE(h.Settle()) << h.record().Dump();
  ASSERT_TRUE(h.record().Has("connected:1")) << h.record().Dump();

  auto q = MakeQueue(h, 3, ConnectTo(kind));
  const uint64_t folder = q->AddUpload((local_.Path() / "tree").string(), Remote(kind, "up"));
  // An id of 0 would mean that the item was not taken.
  ASSERT_NE(folder, 0u);
  q->Start();
  // Browsing while the queue runs: its own session answers at once.
  h.Post(ftpChangeDir, Remote(kind, "browse"));
  h.Post(ftpList);
  h.Post(ftpMakeDir, "made-while-queued");
  ASSERT_TRUE(h.Settle()) << h.record().Dump();
  // Must be read before the wait below, which lasts until the queue is idle. It is checked only
  // afterwards, so that a failure here does not cut the run short.
  const bool queueBusyWhileBrowsing = record_.idle == 0;
  ASSERT_TRUE(h.RunUntil([&] { return record_.idle == 1; }, std::chrono::minutes(3))) << record_.Logs();
  EXPECT_TRUE(queueBusyWhileBrowsing) << "the queue ended before the browsing commands did";
  // The connect and the three commands posted while the queue was running.
  ASSERT_EQ(h.record().outcomes.size(), 4u);
  for (const auto& o : h.record().outcomes) EXPECT_EQ(o.Result, TCommandResult::Done) << o.Kind;
  EXPECT_TRUE(fs::is_directory(s.HomePath("browse/made-while-queued")));
  const auto& listing = h.record().listings.back();
  EXPECT_NE(std::find(listing.begin(), listing.end(), "[Dir] inner"), listing.end());

  auto items = q->Items();
  // The folder that was added stays in the list as an item beside the files found in it: 302 + 1 =
  // 303.
  ASSERT_EQ(items.size(), tree.size() + 1) << Describe(items);
  for (const auto& item : items) EXPECT_EQ(item.State, TQueueState::Done) << Describe({item});
  for (const auto& [path, content] : tree) {
    EXPECT_EQ(s.ReadFile("up/tree/" + path), content) << path;
  }
  const TQueueTotals up = q->Totals();
  EXPECT_EQ(up.Done, static_cast<int32_t>(tree.size() + 1));
  EXPECT_EQ(up.BytesDone, up.BytesTotal);
  EXPECT_FALSE(up.Active);
  EXPECT_EQ(up.Connections, 0);  // logged out after the run
  // Three logins started (the walk's connection, then two more as files
  // turned up); how many were in by the end depends on how fast they were.
  const ProtocolRules& rules = kind == Kind::kSftp ? SftpRules() : FtpRules();
  const std::string connecting =
      En(rules.connectingMessage, "127.0.0.1", std::to_string(ConnectTo(kind).Port));
  // The log has this line once for each login that was started, whether or not it was complete in
  // time to carry a file.
  EXPECT_EQ(std::count(record_.logs.begin(), record_.logs.end(), connecting), 3) << record_.Logs();
  EXPECT_GE(record_.mostConnections, 1);
  EXPECT_LE(record_.mostConnections, 3);

  // And down again into another folder.
  q->ClearFinished();
  EXPECT_TRUE(q->Items().empty());
  fs::create_directories(local_.Path() / "back");
  // The flag says that the path is a folder. It arrives under its own name, so the files end up
  // below "back/tree".
  ASSERT_NE(q->AddDownload(Remote(kind, "up/tree"), true, (local_.Path() / "back").string()), 0u);
  q->Start();
  // The second run of the same queue; the counter still holds the 1 from the upload.
  ASSERT_TRUE(h.RunUntil([&] { return record_.idle == 2; }, std::chrono::minutes(3))) << record_.Logs();
  items = q->Items();
  ASSERT_EQ(items.size(), tree.size() + 1) << Describe(items);
  for (const auto& item : items) EXPECT_EQ(item.State, TQueueState::Done) << Describe({item});
  for (const auto& [path, content] : tree) {
    const fs::path file = local_.Path() / "back" / "tree" / path;
    ASSERT_TRUE(fs::is_regular_file(file)) << path;
    // Hashes keep a failure readable, since the contents are random bytes.
    EXPECT_EQ(testing::Sha256OfFile(file), testing::Sha256Hex(content)) << path;
    // Each file logged as a download of its own logs it.
    EXPECT_EQ(std::count(record_.logs.begin(), record_.logs.end(), En(msg::Downloaded, file.string())), 1)
        << path << record_.Logs();
  }
  // The record was not cleared in between, so these two checks cover the upload and the download.
  EXPECT_TRUE(record_.halted.empty());
  EXPECT_TRUE(record_.limits.empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, QueueTreeTest, ::testing::Values(Kind::kFtp, Kind::kSftp),
                         [](const auto& info) { return info.param == Kind::kSftp ? "SFTP" : "FTP"; });

// Asks for four connections from a server that accepts two. The refused logins must lower the
// limit and cost no file.
TEST_F(QueueTest, ServerThatTakesTwoConnectionsGetsTwoAndEverythingIsDone) {
  const auto& s = TestServers::Get();
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    // From 4096 bytes for the first file to 7996 for the last. Different sizes and contents show
    // up any mix-up between the connections.
    files["many/f" + std::to_string(i) + ".bin"] = testing::RandomData(4096 + i * 100);
    s.WriteFile("many/f" + std::to_string(i) + ".bin", files["many/f" + std::to_string(i) + ".bin"]);
  }
  WorkerHarness h;  // no browsing session: the server's two go to the queue
  auto q = MakeQueue(h, 4, ConnectTo(Kind::kFtp, s.vsftpd_limited_port));
  for (int i = 0; i < 40; ++i) {
    ASSERT_NE(q->AddDownload("/many/f" + std::to_string(i) + ".bin", false, local_.Path().string()), 0u);
  }
  q->Start();
  ASSERT_TRUE(h.RunUntil([&] { return record_.idle == 1; }, std::chrono::minutes(3))) << record_.Logs();
  for (const auto& item : q->Items()) EXPECT_EQ(item.State, TQueueState::Done) << Describe({item});
  for (const auto& [path, content] : files) {
    EXPECT_EQ(ReadText(local_.Path() / fs::path(path).filename()), content) << path;
  }
  ASSERT_FALSE(record_.limits.empty()) << record_.Logs();
  // The last report is the one that counts, since the limit may have come down in more than one
  // step.
  EXPECT_EQ(record_.limits.back().first, 2) << record_.Logs();
  // 421 is the FTP reply of a server that will not provide its service on this connection. The
  // reason passed on to the owner must still contain it.
  EXPECT_NE(record_.limits.back().second.find("421"), std::string::npos) << record_.limits.back().second;
  EXPECT_EQ(q->Totals().ConnectionLimit, 2);
  // Refused extra connections are not a failed login: the queue goes on with those it has.
  EXPECT_TRUE(record_.halted.empty());
}

TEST_F(QueueTest, RefusedFileFailsWithItsReasonAloneAndItsRetrySucceedsOnceAllowed) {
  const auto& s = TestServers::Get();
  s.MakeFolder("open");
  const fs::path closed = s.MakeFolder("closed");
  // Without the write permission the server can enter and list the folder but cannot create a file
  // in it, so the one upload into it is refused.
  ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) WriteText(local_.Path() / name, name);

  WorkerHarness h;
  auto q = MakeQueue(h, 2, ConnectTo(Kind::kFtp));
  q->AddUpload((local_.Path() / "a.txt").string(), "/open");
  // Second in the row on purpose: the items behind it must still be done after it has failed.
  q->AddUpload((local_.Path() / "b.txt").string(), "/closed");
  q->AddUpload((local_.Path() / "c.txt").string(), "/open");
  q->AddUpload((local_.Path() / "d.txt").string(), "/open");
  q->Start();
  ASSERT_TRUE(h.RunUntil([&] { return record_.idle == 1; }, std::chrono::minutes(2))) << record_.Logs();
  auto items = q->Items();
  for (const char* name : {"a.txt", "c.txt", "d.txt"}) {
    const TQueueItem* item = ItemOf(items, (local_.Path() / name).string());
    ASSERT_TRUE(item) << name;
    EXPECT_EQ(item->State, TQueueState::Done) << Describe(items);
    EXPECT_EQ(s.ReadFile(std::string("open/") + name), name);
  }
  const TQueueItem* refused = ItemOf(items, (local_.Path() / "b.txt").string());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->State, TQueueState::Failed) << Describe(items);
  // 553 is the FTP reply for a file name that is not allowed, here because the upload could not
  // create the file.
  EXPECT_NE(refused->Reason.find("553"), std::string::npos) << refused->Reason;
  // The last report of the item and the list must give the same reason. Had no report come, the
  // map would supply an empty item and the comparison would fail.
  EXPECT_EQ(record_.changed[refused->Id].Reason, refused->Reason);

  ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
  // Puts the failed item back in line; `Start` then begins a second run. The folder had to be
  // opened up first, or the retry would meet the same refusal.
  q->RetryFailed();
  q->Start();
  ASSERT_TRUE(h.RunUntil([&] { return record_.idle == 2; }, std::chrono::minutes(2))) << record_.Logs();
  items = q->Items();
  // The items from the first run are still in the list and must have stayed done.
  for (const auto& item : items) EXPECT_EQ(item.State, TQueueState::Done) << Describe(items);
  EXPECT_EQ(s.ReadFile("closed/b.txt"), "b.txt");
}

TEST_F(QueueTest, StoppingOneItemThenTheQueueLeavesTheRestForTheQueueFile) {
  const auto& s = TestServers::Get();
  for (int i = 0; i < 5; ++i)
    s.WriteFile("big/b" + std::to_string(i) + ".bin", testing::RandomData(600 << 10));
  WorkerHarness h;
  auto q = MakeQueue(h, 2, ConnectTo(Kind::kFtp));
  // Five files of 600 KiB at 200 KB a second take about 15 seconds in all, which leaves time to
  // stop things while they are moving.
  q->SetMaxSpeedKBps(200);  // for the whole queue: each file takes seconds
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(q->AddDownload("/big/b" + std::to_string(i) + ".bin", false, local_.Path().string()));
  }
  q->Start();
  // Asks for bytes already received and not just for the running state, because the test later
  // needs stopped items that are partly done.
  auto moving = [&](uint64_t id) {
    for (const auto& item : q->Items()) {
      if (item.Id == id) return item.State == TQueueState::Running && item.BytesDone > 0;
    }
    return false;
  };
  ASSERT_TRUE(h.RunUntil([&] { return moving(ids[0]) && moving(ids[1]); }, std::chrono::minutes(1)))
      << record_.Logs();
  // Stops b0 alone; b1 is on the other connection and must not notice.
  q->StopItem(ids[0]);
  // The freed connection takes the next item; the other goes on.
  ASSERT_TRUE(h.RunUntil([&] { return moving(ids[2]); }, std::chrono::minutes(1))) << Describe(q->Items());
  auto items = q->Items();
  EXPECT_EQ(ItemOf(items, (local_.Path() / "b0.bin").string())->State, TQueueState::Stopped);
  EXPECT_EQ(ItemOf(items, (local_.Path() / "b1.bin").string())->State, TQueueState::Running);

  // Ends the whole run. The two items being transferred become stopped, while those that never
  // started keep waiting, so a later start can tell them apart.
  q->Stop();
  ASSERT_TRUE(h.RunUntil([&] { return record_.idle == 1; }, std::chrono::minutes(1))) << Describe(q->Items());
  items = q->Items();
  std::map<TQueueState, int> states;
  for (const auto& item : items) ++states[item.State];
  EXPECT_EQ(states[TQueueState::Stopped], 3) << Describe(items);  // b0, b1, b2
  EXPECT_EQ(states[TQueueState::Waiting], 2) << Describe(items);  // b3, b4 never started
  // An item that never started must not leave an empty file behind either.
  EXPECT_FALSE(fs::exists(local_.Path() / "b3.bin"));

  // Kept for the next start, and offered again there as they were.
  std::string error;
  ASSERT_TRUE(q->Save(&error)) << error;
  const std::string text = ReadText(data_.Path() / "queue.json");
  // The queue file sits on the disk as plain text, so the password must not appear in it.
  EXPECT_EQ(text.find(TestServers::Get().password), std::string::npos);
  q.reset();
  // Lets the calls that the old queue had still posted run out before the next queue uses the same
  // dispatcher.
  h.dispatcher().Drain();

  QueueRecord again;
  // Stands for the next start of the program: a new queue with the same file. Its record is
  // declared before it and so outlives it.
  TTransferQueue next(h.dispatcher().Dispatcher(), Options(2));
  next.SetEvents(again.Events());
  ASSERT_TRUE(next.Load(&error)) << error;
  // A reference into the queue itself; the password is therefore added to a copy, which is then
  // handed back.
  const TQueueConnection& connection = next.Connection();
  EXPECT_EQ(connection.SiteName, "test site");
  EXPECT_EQ(connection.Connect.Port, s.Port(Server::kVsftpdPlain));
  EXPECT_EQ(connection.Connect.Username, s.user);
  // The login is restored without its password, so the owner has to supply one before the queue
  // can start.
  EXPECT_TRUE(connection.Connect.Password.empty());
  const auto loaded = next.Items();
  ASSERT_EQ(loaded.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const TQueueItem* item = ItemOf(loaded, (local_.Path() / ("b" + std::to_string(i) + ".bin")).string());
    ASSERT_TRUE(item) << i;
    EXPECT_EQ(item->State, i < 3 ? TQueueState::Stopped : TQueueState::Waiting) << i;
    if (i < 3) {
      // The progress is saved as well; it is what a stopped download can be continued from.
      EXPECT_GT(item->BytesDone, 0) << i;
    }
  }

  // Logged in again with the password, retried: the stopped ones continue.
  TQueueConnection withPassword = connection;
  withPassword.Connect.Password = s.password;
  next.SetConnection(withPassword);
  // Takes up the stopped items too, not just failed ones: otherwise b0, b1 and b2 could not be
  // done at the end.
  next.RetryFailed();
  next.Start();
  ASSERT_TRUE(h.RunUntil([&] { return again.idle == 1; }, std::chrono::minutes(2))) << again.Logs();
  for (const auto& item : next.Items()) EXPECT_EQ(item.State, TQueueState::Done) << Describe({item});
  for (int i = 0; i < 5; ++i) {
    const std::string name = "b" + std::to_string(i) + ".bin";
    // Compares the whole files, so bytes missing or repeated where a download was continued would
    // show.
    EXPECT_EQ(ReadText(local_.Path() / name), s.ReadFile("big/" + name)) << name;
  }
}

// A wrong password affects all items alike, so none of them may be marked as failed. The queue
// halts, and a new start with the right password is enough to run them.
TEST_F(QueueTest, LoginThatFailsHaltsTheQueueAndKeepsItsItemsWaiting) {
  const auto& s = TestServers::Get();
  s.WriteFile("w/x.txt", "x");
  struct Case {
    std::string name;
    Kind kind;
    // FTP servers answer a failed login with reply 530. SFTP has no such number, so there the text
    // is searched for the word.
    std::string said;  // part of the reason given
  };
  const std::vector<Case> cases = {
      {"FTP", Kind::kFtp, "530"},
      {"SFTP", Kind::kSftp, "password"},
  };
  for (const Case& c : cases) {
    // Overwrites the record in place. No queue refers to it at this point, since the one from the
    // previous pass is gone.
    record_ = QueueRecord();
    WorkerHarness h;
    TFTPCommand connect = ConnectTo(c.kind);
    connect.Password = "not the password";
    auto q = MakeQueue(h, 3, connect);
    for (const char* name : {"x.txt", "y.txt", "z.txt"}) {
      // Only x.txt is on the server in the first pass. That does not matter yet, because without a
      // login no file is asked for.
      q->AddDownload(Remote(c.kind, std::string("w/") + name), false, local_.Path().string());
    }
    q->Start();
    ASSERT_TRUE(h.RunUntil([&] { return record_.idle == 1; }, std::chrono::minutes(1))) << c.name;
    // Up to three connections may try the login, yet the owner is told once.
    ASSERT_EQ(record_.halted.size(), 1u) << c.name << record_.Logs();
    EXPECT_NE(record_.halted[0].find(c.said), std::string::npos) << c.name << ": " << record_.halted[0];
    for (const auto& item : q->Items()) EXPECT_EQ(item.State, TQueueState::Waiting) << c.name;
    EXPECT_FALSE(q->Totals().Active) << c.name;
    // A wrong password is not the server's limit.
    EXPECT_TRUE(record_.limits.empty()) << c.name;
    // Still the three asked for: had the refusals been counted as a limit, the run with the right
    // password would be slower for no reason.
    EXPECT_EQ(q->Totals().ConnectionLimit, 3) << c.name;

    // With the right password the same items run, on as many connections.
    TQueueConnection good = q->Connection();
    // Changes nothing but the password. The items were never failed, so no retry is needed before
    // the next `Start`.
    good.Connect.Password = s.password;
    q->SetConnection(good);
    s.WriteFile("w/y.txt", "y");
    s.WriteFile("w/z.txt", "z");
    q->Start();
    ASSERT_TRUE(h.RunUntil([&] { return record_.idle == 2; }, std::chrono::minutes(1))) << c.name;
    for (const auto& item : q->Items())
      EXPECT_EQ(item.State, TQueueState::Done) << c.name << " " << item.Reason;
    EXPECT_EQ(ReadText(local_.Path() / "z.txt"), "z") << c.name;
    // Both passes download to the same folder. Files left here would raise the overwrite question
    // in the second pass, and this record has no handler for it.
    fs::remove(local_.Path() / "x.txt");
    fs::remove(local_.Path() / "y.txt");
    fs::remove(local_.Path() / "z.txt");
  }
}

TEST_F(QueueTest, OverwriteAnsweredForAllIsNotAskedAgain) {
  const auto& s = TestServers::Get();
  // Three times the number of connections, so most downloads begin after the first answer and have
  // to rely on it.
  constexpr int kFiles = 9;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "o" + std::to_string(i) + ".txt";
    s.WriteFile("ow/" + name, "new " + name);
    WriteText(local_.Path() / name, "old");
  }
  WorkerHarness h;
  // Built by hand instead of with `MakeQueue`, because the handler for the question has to be in
  // the events before they are set.
  auto q = std::make_unique<TTransferQueue>(h.dispatcher().Dispatcher(), Options(3));
  TTransferQueueEvents events = record_.Events();
  std::vector<uint64_t> askedFor;
  events.OnOverwriteQuestion = [&](uint64_t id, const TOverwriteQuestion& question, TOverwriteReply reply) {
    askedFor.push_back(id);
    EXPECT_FALSE(question.Upload);
    // The local file holds "old", three bytes, which shows that the question describes the file
    // about to be replaced.
    EXPECT_EQ(question.TargetSize, 3);
    // The second value applies the answer to all further files as well.
    reply->Give({TOverwriteChoice::Overwrite, true});
  };
  q->SetEvents(events);
  q->SetConnection({ConnectTo(Kind::kFtp), ""});
  for (int i = 0; i < kFiles; ++i) {
    q->AddDownload("/ow/o" + std::to_string(i) + ".txt", false, local_.Path().string());
  }
  q->Start();
  ASSERT_TRUE(h.RunUntil([&] { return record_.idle == 1; }, std::chrono::minutes(2))) << record_.Logs();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "o" + std::to_string(i) + ".txt";
    EXPECT_EQ(ReadText(local_.Path() / name), "new " + name);
    // The name a kept-both download would get; overwriting must not leave such a copy.
    EXPECT_FALSE(fs::exists(local_.Path() / ("o" + std::to_string(i) + " (1).txt")));
  }
  // Questions asked at once by the connections before the first answer
  // came may reach the owner; no more than one per connection.
  EXPECT_GE(askedFor.size(), 1u);
  EXPECT_LE(askedFor.size(), 3u);
}

}  // namespace
}  // namespace wendmark
