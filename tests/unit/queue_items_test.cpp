// The transfer queue's own bookkeeping, without a server: what a download
// may be called locally, the order of items and their removal, the same
// transfer added twice, and the queue file through the queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/queue/transfer_queue.h"
#include "tests/support/temp_folder.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::TestDispatcher;

// Ids in queue order, so one comparison checks both which items are there and their sequence.
std::vector<uint64_t> Ids(const TTransferQueue& q) {
  std::vector<uint64_t> ids;
  for (const auto& item : q.Items()) ids.push_back(item.Id);
  return ids;
}

TEST(QueueItemsTest, DownloadsAreNamedInsideTheLocalFolderOrRefused) {
  struct Case {
    std::string remote;
    bool folder;
    std::string local;  // below the folder; empty: refused
  };
  // The local name comes from the last part of the path. A folder may end in a slash, so
  // /pub/tree/ gives tree, while /pub/ as a file has no name left. A name of .. would lead out of
  // the local folder. The row with a NUL states its length, 13, because the literal would
  // otherwise stop after bad.
  const std::vector<Case> cases = {
      {"/pub/a.txt", false, "a.txt"},
      {"/pub/tree/", true, "tree"},
      {"/pub/tree", true, "tree"},
      {"/pub/x\x1b.txt", false, "x_.txt"},             // a control character is not written
      {"/pub/caf\xe9.txt", false, "caf\xc3\xa9.txt"},  // Latin-1 from the server
      {"/pub/..", true, ""},
      {"/pub/.", false, ""},
      {"/", true, ""},
      {"/pub/", false, ""},
      {std::string("/pub/bad\0name", 13), false, ""},
  };
  TestDispatcher dispatcher;
  TTransferQueue q(dispatcher.Dispatcher(), {});
  for (const Case& c : cases) {
    const uint64_t id = q.AddDownload(c.remote, c.folder, "/home/u/dest");
    // An id of 0 is the refusal. The queue must then hold nothing new, which the last check of the
    // test confirms.
    if (c.local.empty()) {
      EXPECT_EQ(id, 0u) << c.remote;
      continue;
    }
    ASSERT_NE(id, 0u) << c.remote;
    bool found = false;
    for (const auto& item : q.Items()) {
      if (item.Id != id) continue;
      found = true;
      EXPECT_EQ(item.LocalPath, "/home/u/dest/" + c.local) << c.remote;
      EXPECT_EQ(item.IsFolder, c.folder) << c.remote;
      EXPECT_FALSE(item.Upload);
    }
    EXPECT_TRUE(found) << c.remote;
    // Emptied after each case, so that /pub/tree cannot be taken for the transfer /pub/tree/ of
    // the row before.
    q.Remove(id);
  }
  EXPECT_TRUE(q.Items().empty());
}

TEST(QueueItemsTest, OrderRemovalAndTheSameTransferTwice) {
  TempFolder local;
  // Each file holds its own one-letter name, which makes the sizes 1 and the total at the end 3.
  for (const char* name : {"a", "b", "c"}) testing::WriteText(local.Path() / name, name);
  fs::create_directory(local.Path() / "folder");
  TestDispatcher dispatcher;
  TTransferQueue q(dispatcher.Dispatcher(), {});
  std::vector<uint64_t> removed;
  int added = 0;
  TTransferQueueEvents events;
  events.OnItemAdded = [&](const TQueueItem&) { ++added; };
  events.OnItemRemoved = [&](uint64_t id) { removed.push_back(id); };
  q.SetEvents(events);

  const uint64_t a = q.AddUpload((local.Path() / "a").string(), "/in");
  // The slash at the end makes no difference: this gives /in/b, as does the later call with /in,
  // which therefore finds the same transfer and returns its id.
  const uint64_t b = q.AddUpload((local.Path() / "b").string(), "/in/");
  const uint64_t c = q.AddUpload((local.Path() / "c").string(), "/in");
  const uint64_t f = q.AddUpload((local.Path() / "folder").string(), "/in");
  EXPECT_EQ(q.AddUpload((local.Path() / "b").string(), "/in"), b);  // waiting already
  EXPECT_EQ(Ids(q), (std::vector<uint64_t>{a, b, c, f}));
  const auto items = q.Items();
  EXPECT_EQ(items[1].RemotePath, "/in/b");
  EXPECT_EQ(items[1].Size, 1);
  EXPECT_TRUE(items[3].IsFolder);
  EXPECT_EQ(items[3].RemotePath, "/in/folder");
  // A folder has no size of its own here and stands at -1; the total of bytes below leaves it out.
  EXPECT_EQ(items[3].Size, -1);

  q.MoveToTop(c);
  EXPECT_EQ(Ids(q), (std::vector<uint64_t>{c, a, b, f}));
  q.StopItem(a);  // waiting: it will not run
  q.Remove(b);
  EXPECT_EQ(Ids(q), (std::vector<uint64_t>{c, a, f}));
  q.ClearFinished();  // nothing done yet
  EXPECT_EQ(Ids(q), (std::vector<uint64_t>{c, a, f}));
  // ClearFinished left the stopped item in place, and RetryFailed below puts it back to waiting
  // although it had not failed.
  EXPECT_EQ(q.Items()[1].State, TQueueState::Stopped);
  q.RetryFailed();
  EXPECT_EQ(q.Items()[1].State, TQueueState::Waiting);
  // Removed, it may be added again.
  const uint64_t again = q.AddUpload((local.Path() / "b").string(), "/in");
  EXPECT_NE(again, b);

  dispatcher.Drain();
  // Five are a, b, c, the folder and b once more after its removal; the repeated b in between
  // added nothing.
  EXPECT_EQ(added, 5);
  EXPECT_EQ(removed, std::vector<uint64_t>{b});
  const TQueueTotals t = q.Totals();
  EXPECT_EQ(t.Waiting, 4);
  EXPECT_EQ(t.BytesTotal, 3);
  EXPECT_FALSE(t.Active);
}

TEST(QueueItemsTest, QueueFileThroughTheQueue) {
  TempFolder data;
  TQueueOptions options;
  options.File = data.Path() / "queue.json";
  TestDispatcher dispatcher;
  {
    // The block ends this queue before the next one opens the same file, so the items the next one
    // has came from disk.
    TTransferQueue q(dispatcher.Dispatcher(), options);
    TQueueConnection connection;
    connection.Connect.Server = "127.0.0.1";
    connection.Connect.Port = 21;
    connection.Connect.Username = "u";
    connection.Connect.Password = "pw";
    q.SetConnection(connection);
    std::string error;
    ASSERT_TRUE(q.Save(&error)) << error;
    EXPECT_FALSE(fs::exists(options.File));  // nothing to keep
    q.AddDownload("/pub/a.txt", false, "/tmp/x", 7);
    ASSERT_TRUE(q.Save(&error)) << error;
  }
  {
    // The same login keeps its password; the file brings the items.
    TTransferQueue q(dispatcher.Dispatcher(), options);
    TQueueConnection connection;
    connection.Connect.Server = "127.0.0.1";
    connection.Connect.Port = 21;
    connection.Connect.Username = "u";
    connection.Connect.Password = "pw";
    // The login has to be set before Load: the file has no password to give, so the check below
    // shows that loading kept this one.
    q.SetConnection(connection);
    std::string error;
    ASSERT_TRUE(q.Load(&error)) << error;
    ASSERT_EQ(q.Items().size(), 1u);
    EXPECT_EQ(q.Items()[0].Size, 7);
    EXPECT_EQ(q.Connection().Connect.Password, "pw");
  }
  // The object is not closed, so this is a parse error and the file is moved aside.
  testing::WriteText(options.File, "{\"version\": 1, \"items\": 3");
  TTransferQueue q(dispatcher.Dispatcher(), options);
  std::string error;
  EXPECT_FALSE(q.Load(&error));
  EXPECT_NE(error.find("queue.json.damaged"), std::string::npos) << error;
  EXPECT_TRUE(q.Items().empty());
  EXPECT_TRUE(fs::exists(options.File.string() + ".damaged"));
}

}  // namespace
}  // namespace wendmark
