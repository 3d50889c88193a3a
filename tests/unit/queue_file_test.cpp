// The queue file: what a queue had left is written without any password,
// private to the user and whole or not at all, and read back as it was,
// names that are not UTF-8 included; a damaged file is set aside and said
// so, never read half or crashed on.
#include "engine/queue/queue_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempFolder;
using testing::WriteText;

// The three items differ in what has to survive the file: a waiting upload, a stopped download
// with 1200 of 5000 bytes done and Resume set, and a failed folder with its reason. Item fields
// left unset here keep their defaults.
QueueFileContent Sample() {
  QueueFileContent c;
  c.connection.Connect.CmdType = ftpConnect;
  c.connection.Connect.Server = "files.example";
  c.connection.Connect.Port = 2222;
  c.connection.Connect.Username = "anna";
  // This text occurs nowhere else in the sample, so finding it in the file can only mean that the
  // password was written.
  c.connection.Connect.Password = "s3cret-pass";
  c.connection.Connect.Protocol = 1;
  c.connection.Connect.KeyFile = "~/.ssh/id_ed25519";
  c.connection.Connect.KeyPassphrase = "key-phrase";
  c.connection.SiteName = "Work";
  TQueueItem up;
  up.Upload = true;
  up.LocalPath = "/home/anna/a.txt";
  up.RemotePath = "/in/a.txt";
  up.Size = 10;
  up.State = TQueueState::Waiting;
  TQueueItem down;
  down.LocalPath = "/home/anna/d/caf\xc3\xa9.bin";
  // Here \xe9 has no continuation byte, so the name is not valid UTF-8 and JSON text cannot hold
  // it as it stands. It has to come back with the same single byte.
  down.RemotePath = std::string("/pub/caf\xe9.bin");  // Latin-1 on the server
  down.Size = 5000;
  down.BytesDone = 1200;
  down.State = TQueueState::Stopped;
  down.Resume = true;
  TQueueItem folder;
  folder.IsFolder = true;
  folder.LocalPath = "/home/anna/tree";
  folder.RemotePath = "/pub/tree";
  folder.State = TQueueState::Failed;
  folder.Reason = "550 Failed to open directory.";
  c.items = {up, down, folder};
  return c;
}

TEST(QueueFileTest, WrittenPrivatelyWithoutSecretsAndReadBackAsItWas) {
  TempFolder dir;
  const fs::path file = dir.Path() / "queue.json";
  WriteQueueFile(file, Sample());

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadText(file);
  EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
  EXPECT_EQ(text.find("key-phrase"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  std::string why;
  const auto read = ReadQueueFile(file, &why);
  ASSERT_TRUE(read) << why;
  const QueueFileContent expected = Sample();
  const TFTPCommand& c = read->connection.Connect;
  EXPECT_EQ(c.Server, "files.example");
  EXPECT_EQ(c.Port, 2222);
  EXPECT_EQ(c.Username, "anna");
  EXPECT_EQ(c.Protocol, 1);
  EXPECT_EQ(c.KeyFile, "~/.ssh/id_ed25519");
  // The passwords do not survive the round trip, so whoever loads the file has to supply them
  // again.
  EXPECT_TRUE(c.Password.empty());
  EXPECT_TRUE(c.KeyPassphrase.empty());
  EXPECT_EQ(read->connection.SiteName, "Work");
  ASSERT_EQ(read->items.size(), expected.items.size());
  for (size_t i = 0; i < expected.items.size(); ++i) {
    const TQueueItem& a = read->items[i];
    const TQueueItem& b = expected.items[i];
    EXPECT_EQ(a.Upload, b.Upload) << i;
    EXPECT_EQ(a.IsFolder, b.IsFolder) << i;
    EXPECT_EQ(a.LocalPath, b.LocalPath) << i;
    EXPECT_EQ(a.RemotePath, b.RemotePath) << i;
    EXPECT_EQ(a.Size, b.Size) << i;
    EXPECT_EQ(a.BytesDone, b.BytesDone) << i;
    EXPECT_EQ(a.State, b.State) << i;
    EXPECT_EQ(a.Reason, b.Reason) << i;
    EXPECT_EQ(a.Resume, b.Resume) << i;
  }
}

TEST(QueueFileTest, AnEmptyQueueRemovesTheFileAndNoFileIsNoError) {
  TempFolder dir;
  const fs::path file = dir.Path() / "queue.json";
  WriteQueueFile(file, Sample());
  // The connection stays filled in: the items alone decide whether there is a file.
  QueueFileContent empty = Sample();
  empty.items.clear();
  WriteQueueFile(file, empty);
  EXPECT_FALSE(fs::exists(file));
  // A missing file gives nothing, just as a damaged one does, but it leaves why alone. That is how
  // a caller can tell the two apart.
  std::string why = "unchanged";
  EXPECT_FALSE(ReadQueueFile(file, &why));
  EXPECT_EQ(why, "unchanged");
}

TEST(QueueFileTest, DamagedFilesAreSetAsideAndNamed) {
  const std::string good = QueueFileText(Sample());
  // Reports a text that the file format no longer contains and then returns the good text
  // unchanged, since replace would throw at npos.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string said;  // part of the reason given
  };
  // The zz goes in front of the hex digits and adds two, so their count stays even or odd as it
  // was and the digits themselves are at fault. 70000 is over the largest port, 65535. The binary
  // row gives its length because its first byte is a NUL, which would end a C string at once.
  const std::vector<Case> cases = {
      {"cut off", good.substr(0, good.size() / 2), "parse error"},
      {"empty", "", "parse error"},
      {"not an object", "[1, 2]", "not a JSON object"},
      {"another version", replaced("\"version\": 1", "\"version\": 7"), "version"},
      {"unknown state", replaced("\"stopped\"", "\"running\""), "running"},
      {"a number where text goes", replaced("\"local\": \"/home/anna/a.txt\"", "\"local\": 5"), "type"},
      {"bad hex", replaced("\"remoteHex\": \"", "\"remoteHex\": \"zz"), "hex"},
      {"no items", replaced("\"items\"", "\"things\""), "items"},
      {"a port out of range", replaced("2222", "70000"), "port"},
      {"binary", std::string("\x00\x01\xff", 3), "parse error"},
  };
  for (const Case& c : cases) {
    // A folder per case, so a queue.json.damaged left by one cannot satisfy the checks of the
    // next.
    TempFolder dir;
    const fs::path file = dir.Path() / "queue.json";
    WriteText(file, c.text);
    std::string why;
    EXPECT_FALSE(ReadQueueFile(file, &why)) << c.name;
    EXPECT_NE(why.find(c.said), std::string::npos) << c.name << ": " << why;
    EXPECT_NE(why.find("queue.json.damaged"), std::string::npos) << c.name << ": " << why;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_EQ(ReadText(dir.Path() / "queue.json.damaged"), c.text) << c.name;
  }
}

TEST(QueueFileTest, SomethingElseInTheFilesPlaceIsRefusedAndSetAside) {
  TempFolder dir;
  const fs::path file = dir.Path() / "queue.json";
  // A folder cannot be read as the queue file, yet it must be moved aside in the same way, or it
  // would stay in the place of the next write.
  fs::create_directory(file);
  std::string why;
  EXPECT_FALSE(ReadQueueFile(file, &why));
  EXPECT_NE(why.find("moved to"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_directory(dir.Path() / "queue.json.damaged"));
}

}  // namespace
}  // namespace wendmark
