// A transfer whose target exists asks its owner, and does what the answer
// says: overwrite, resume, keep both, skip, the same for all; Stop ends the
// wait. Against the scripted FTP server, whose files the test reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lang/catalogue.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/worker_harness.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::ScriptedFtpServer;
using testing::TempFolder;
using testing::WorkerHarness;

// A file that cannot be opened reads as an empty string, so callers that must tell a missing file
// from an empty one check for it separately.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// file is complete before the worker looks at it.
void Write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A worker whose owner answers every overwrite question with `answer`,
// writing the questions down.
class QuestionTest : public ::testing::Test {
 protected:
  // The worker is started by hand so that the recorder's events can be given a question handler
  // before any command runs. Calling this again replaces the harness, and with it the worker, but
  // leaves questions_ as it is; tests that count questions clear it first.
  void Start(std::function<std::optional<TOverwriteAnswer>(const TOverwriteQuestion&)> answer) {
    h_ = std::make_unique<WorkerHarness>(TWorkerOptions{}, std::function<void(WorkerCore&)>{}, false);
    TFTPWorkerEvents events = h_->record().Events();
    events.OnOverwriteQuestion = [this, answer](const TOverwriteQuestion& q, TOverwriteReply reply) {
      questions_.push_back(q);
      // An empty answer gives no reply at all, which leaves the question open.
      if (auto a = answer(q)) reply->Give(*a);
    };
    h_->worker().Start(std::move(events));
    auto connect = std::make_unique<TFTPCommand>();
    connect->Server = "127.0.0.1";
    connect->Port = server_.port();
    connect->Username = "alice";
    connect->Password = "pw";
    h_->Post(std::move(connect));
    ASSERT_TRUE(h_->Settle());
  }

  // Waits for the command to end, so the files and the record can be checked right after it. The
  // answer given to Start must therefore reply if a question can come up.
  void Download(std::vector<std::string> names, bool resume = false) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpDownload;
    cmd->LocalPath = local_.Path().string();
    cmd->RemotePaths = std::move(names);
    cmd->Resume = resume;
    h_->Post(std::move(cmd));
    ASSERT_TRUE(h_->Settle());
  }

  void Upload(const std::string& name, bool resume = false) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpUpload;
    cmd->LocalPaths = {(local_.Path() / name).string()};
    cmd->RemotePaths = {"/"};
    cmd->Resume = resume;
    h_->Post(std::move(cmd));
    ASSERT_TRUE(h_->Settle());
  }

  // The choice is captured by value because the returned function is used long after this call has
  // returned.
  static std::function<std::optional<TOverwriteAnswer>(const TOverwriteQuestion&)> Always(
      TOverwriteChoice c, bool forAll = false) {
    return [c, forAll](const TOverwriteQuestion&) { return TOverwriteAnswer{c, forAll}; };
  }

  // Counts over all connections since the server started, so a caller has to compare before and
  // after. The 9 is the length of "the local", the partial file in the upload's Resume case.
  int RestsSent() const {
    int n = 0;
    for (const auto& connection : server_.AllCommands())
      n += std::count(connection.begin(), connection.end(), "REST 9");
    return n;
  }

  // The server and the local folder are declared before h_, so the worker is destroyed while both
  // still exist.
  ScriptedFtpServer server_;
  TempFolder local_;
  std::unique_ptr<WorkerHarness> h_;
  std::vector<TOverwriteQuestion> questions_;
};

TEST_F(QuestionTest, DownloadDoesWhatTheAnswerSays) {
  const std::string content = "the server's version of the file";
  server_.SetFile("/f.txt", content);
  const struct {
    TOverwriteChoice choice;
    std::string before;
    std::string after;          // of f.txt
    std::string numberedAfter;  // of "f (1).txt", empty: absent
  } cases[] = {
      {TOverwriteChoice::Overwrite, "an older, longer local version of it", content, ""},
      {TOverwriteChoice::Resume, "the server's", content, ""},  // a piece of the same file
      {TOverwriteChoice::KeepBoth, "mine", "mine", content},
      {TOverwriteChoice::Skip, "mine", "mine", ""},
  };
  for (const auto& c : cases) {
    // Clears away what the KeepBoth case leaves, as the Skip case after it expects no numbered
    // file.
    fs::remove(local_.Path() / "f (1).txt");
    Write(local_.Path() / "f.txt", c.before);
    questions_.clear();
    Start(Always(c.choice));
    Download({"f.txt"});
    EXPECT_EQ(ReadAll(local_.Path() / "f.txt"), c.after) << static_cast<int>(c.choice) << h_->record().Dump();
    EXPECT_EQ(fs::exists(local_.Path() / "f (1).txt") ? ReadAll(local_.Path() / "f (1).txt") : "",
              c.numberedAfter);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_FALSE(questions_[0].Upload);
    EXPECT_EQ(questions_[0].TargetSize, static_cast<int64_t>(c.before.size()));
    EXPECT_EQ(questions_[0].SourceSize, static_cast<int64_t>(content.size()));
    // The content is 32 bytes. The Overwrite case starts with 36, so there is nothing to resume,
    // and any tail left from the longer file would show in the comparison. The others start with
    // 12 or 4 bytes and can be resumed, whichever answer is then given.
    EXPECT_EQ(questions_[0].CanResume, c.before.size() < content.size());
    const auto& outcome = h_->record().outcomes.back();
    // A skipped file is counted, but the command still ends as Done, not as Failed or Stopped.
    EXPECT_EQ(outcome.ItemsSkipped, c.choice == TOverwriteChoice::Skip ? 1 : 0);
    EXPECT_EQ(outcome.Result, TCommandResult::Done);
  }
}

TEST_F(QuestionTest, UploadDoesWhatTheAnswerSays) {
  const std::string content = "the local version of the file";
  Write(local_.Path() / "u.txt", content);
  const struct {
    TOverwriteChoice choice;
    std::string before;
    std::string after;
    std::string numberedAfter;
  } cases[] = {
      {TOverwriteChoice::Overwrite, "an older, longer remote version of it", content, ""},
      {TOverwriteChoice::Resume, "the local", content, ""},
      {TOverwriteChoice::Skip, "theirs", "theirs", ""},
      {TOverwriteChoice::KeepBoth, "theirs", "theirs", content},  // last: the numbered file stays
  };
  for (const auto& c : cases) {
    server_.SetFile("/u.txt", c.before);
    // The server lives through all the cases and keeps its command log, so only the difference
    // belongs to this one.
    const int restsBefore = RestsSent();
    questions_.clear();
    Start(Always(c.choice));
    Upload("u.txt");
    // The "(none)" keeps a missing file from passing as an empty one. For the numbered file below,
    // missing is what an empty numberedAfter means.
    EXPECT_EQ(server_.File("/u.txt").value_or("(none)"), c.after) << h_->record().Dump();
    EXPECT_EQ(server_.File("/u (1).txt").value_or(""), c.numberedAfter);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_TRUE(questions_[0].Upload);
    EXPECT_EQ(questions_[0].Target, "/u.txt");
    EXPECT_EQ(questions_[0].TargetSize, static_cast<int64_t>(c.before.size()));
    // Resuming must continue after the 9 bytes already there, with a single REST 9. The other
    // answers must not send it.
    EXPECT_EQ(RestsSent() - restsBefore, c.choice == TOverwriteChoice::Resume ? 1 : 0);
  }
}

// "For all" answers once for the rest of the command; a file with no local
// copy asks nothing.
TEST_F(QuestionTest, OneAnswerForAllTheRest) {
  // The server has d.txt but the local folder does not, so the Skip given for all must not reach
  // it.
  for (const char* name : {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}) server_.SetFile(name, "new");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) Write(local_.Path() / name, "old");
  Start(Always(TOverwriteChoice::Skip, true));
  Download({"a.txt", "b.txt", "c.txt", "d.txt"});
  EXPECT_EQ(questions_.size(), 1u);
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    EXPECT_EQ(ReadAll(local_.Path() / name), "old") << name;
  EXPECT_EQ(ReadAll(local_.Path() / "d.txt"), "new");
  // One question, three skips: b.txt and c.txt count as skipped although they were never asked
  // about.
  EXPECT_EQ(h_->record().outcomes.back().ItemsSkipped, 3);
  EXPECT_EQ(h_->record().outcomes.back().ItemsDone, 1);
  // The next command asks again.
  Download({"a.txt"});
  EXPECT_EQ(questions_.size(), 2u);
}

// Resume is offered first when the box is ticked, and after a download that
// was left incomplete; otherwise Overwrite.
TEST_F(QuestionTest, ResumeIsOfferedFirstWhereItIsMeant) {
  server_.SetFile("/big.bin", std::string(100000, 'b'));
  // Ten bytes of 100000, so resuming is possible in both downloads and only the Resume flag
  // differs between them.
  std::ofstream(local_.Path() / "big.bin", std::ios::binary) << std::string(10, 'b');
  Start([](const TOverwriteQuestion&) { return TOverwriteAnswer{TOverwriteChoice::Skip, false}; });
  Download({"big.bin"}, false);
  Download({"big.bin"}, true);
  ASSERT_EQ(questions_.size(), 2u);
  EXPECT_EQ(questions_[0].Suggested, TOverwriteChoice::Overwrite);
  EXPECT_EQ(questions_[1].Suggested, TOverwriteChoice::Resume);
  EXPECT_TRUE(questions_[1].CanResume);

  // A download the server cut short: the next question suggests Resume even
  // with the box unticked.
  server_.On("RETR", [](ScriptedFtpServer::Session& s, const std::string&) {
    s.Reply(150, "Opening BINARY mode data connection.");
    s.SendData(std::string(500, 'b'));
    s.Reply(226, "Transfer complete.");
  });
  // The old worker goes before its questions are cleared, and the next Start connects a new one.
  h_.reset();
  questions_.clear();
  // With no local copy the first download asks nothing, so the single question counted at the end
  // belongs to the second.
  fs::remove(local_.Path() / "big.bin");
  Start([](const TOverwriteQuestion&) { return TOverwriteAnswer{TOverwriteChoice::Skip, false}; });
  Download({"big.bin"});
  const std::string incomplete =
      lang::Format(lang::MessageTable(msg::DownloadIncomplete, 0),
                   std::string("500/100000 bytes, click Download again to resume"));
  EXPECT_TRUE(h_->record().Has("log:" + incomplete)) << h_->record().Dump();
  Download({"big.bin"});
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0].Suggested, TOverwriteChoice::Resume);
}

// Stop while the question waits ends the command; nothing is transferred.
TEST_F(QuestionTest, StopEndsTheWaitForAnAnswer) {
  server_.SetFile("/f.txt", "new");
  Write(local_.Path() / "f.txt", "old");
  Start([](const TOverwriteQuestion&) { return std::optional<TOverwriteAnswer>{}; });  // never answered
  auto cmd = std::make_unique<TFTPCommand>();
  cmd->CmdType = ftpDownload;
  cmd->LocalPath = local_.Path().string();
  cmd->RemotePaths = {"f.txt"};
  // Posted by hand, because Download() would go straight on to Settle and the stop has to come
  // while the question is open.
  h_->Post(std::move(cmd));
  // Waits until the question has been asked; a stop set earlier would not test the wait.
  ASSERT_TRUE(h_->RunUntil([&] { return !questions_.empty(); }));
  h_->worker().SetCancelRequested(true);
  ASSERT_TRUE(h_->Settle());
  EXPECT_EQ(ReadAll(local_.Path() / "f.txt"), "old");
  EXPECT_EQ(h_->record().outcomes.back().Result, TCommandResult::Stopped) << h_->record().Dump();
  const auto commands = server_.Commands(0);
  // The old content alone would not show that the transfer never began, so the server's log must
  // hold no RETR for the file either.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "RETR f.txt"), 0);
}

}  // namespace
}  // namespace wendmark
