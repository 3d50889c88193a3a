// Uploads and downloads through the worker's commands against vsftpd (plain
// and explicit TLS) and, for servers that refuse SIZE or a transfer, the
// scripted FTP server. Files are checked on the server's disk and by SHA-256.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/worker.h"
#include "engine/worker_core.h"
#include "lang/catalogue.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/support/test_servers.h"

namespace wendmark {
namespace {

namespace fs = std::filesystem;
namespace msg = lang::msg;
using testing::RandomData;
using testing::ScriptedFtpServer;
using testing::Server;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TestServers;

// The 64-bit type matters: 5 * kGiB is 5368709120, which does not fit in 32 bits, and
// ResumeAbove4GiB computes file offsets from it.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

// The English text of a catalogue message with its arguments.
template <typename... Args>
std::string En(int id, const Args&... args) {
  // Table 0 holds the English texts. Expected strings come from the same catalogue as the
  // worker's, so a reworded message does not break a test. With "" as the last argument the result
  // serves as a prefix for Count() and With(), which works when the argument stands at the end of
  // the message.
  return lang::Format(lang::MessageTable(id, 0), args...);
}

// Time stands still unless the worker sleeps; a sleep can run a hook (the
// user pressing Stop meanwhile). So progress events come only with a
// transfer's first report and the speed limiter never waits for real.
class HookClock final : public IClock {
 public:
  // Does not move by itself: two calls without a Sleep between them return the same value, however
  // long the transfer really takes.
  uint32_t Ticks() override { return now_.load(); }
  void Sleep(uint32_t ms) override {
    // Time moves before the hook runs, so a hook sees the sleep as already over. A Sleep(500) at
    // 5000 sets the clock to 5500 and returns without a real wait.
    now_ += ms;
    if (onSleep) onSleep();
  }
  std::function<void()> onSleep;  // set before the worker starts

 private:
  std::atomic<uint32_t> now_{5000};
};

// A started worker whose events run at once on the worker thread (so a hook
// can react to an event before the worker goes on), recorded in order:
// "log:...", "status:...", "progress:done/total", "begin", "end", "list",
// "dir:...", "connected:1".
class WorkerRun {
 public:
  // The clock exists from construction, so clock() can be used before Start(). worker()
  // dereferences a pointer that stays null until Start() has run.
  WorkerRun() : clock_(std::make_shared<HookClock>()) {}
  ~WorkerRun() {
    if (worker_) {
      worker_->Terminate();
      worker_->PostCommand(std::make_unique<TFTPCommand>());
      // The thread has to end here, in the destructor's body. mutex_, cv_ and events_ are declared
      // after worker_ and are therefore destroyed before it, and a worker still running by then
      // would record events into dead members.
      worker_.reset();  // joins the thread
    }
  }

  HookClock& clock() { return *clock_; }
  TFTPWorker& worker() { return *worker_; }

  // Runs on the worker thread after each recorded event.
  std::function<void(const std::string& event)> onEvent;

  // Builds the worker with the test clock and real network time limits, connects every callback to
  // Record(), then starts the thread. Connecting to a server is left to the caller, through a
  // ConnectCmd.
  void Start() {
    TWorkerOptions options;
    options.Clock = clock_;
    options.QueueWaitMs = 20;
    options.ReadTrustSelfSigned = [] { return true; };  // the servers' certificate is self-signed
    options.FtpConnectTimeoutMs = 10000;
    options.FtpReadTimeoutMs = 30000;
    // The dispatcher calls the function in place instead of queueing it for another thread. The
    // stop tests depend on this: a hook that sets the cancel flag on "begin" has finished before
    // the worker sends or reads on.
    worker_ = std::make_unique<TFTPWorker>([](std::function<void()> f) { f(); }, std::move(options));
    // Counts finished commands for Do(). It is installed before Start(), so that not even the
    // first command can finish uncounted, and it runs for commands that fail as well.
    CoreOf(*worker_).hooks.afterCommand = [this](const TFTPCommand&) {
      std::lock_guard lock(mutex_);
      ++done_;
      cv_.notify_all();
    };
    TFTPWorkerEvents w;
    w.OnLog = [this](const std::string& t) { Record("log:" + t); };
    w.OnStatus = [this](const std::string& t) { Record("status:" + t); };
    w.OnProgress = [this](int64_t d, int64_t t) {
      Record("progress:" + std::to_string(d) + "/" + std::to_string(t));
    };
    // Only the fact that a listing arrived is recorded; its content is not looked at.
    w.OnFileList = [this](TFTPListing*) { Record("list"); };
    w.OnDirectory = [this](const std::string& d) { Record("dir:" + d); };
    w.OnConnected = [this](bool c) { Record(std::string("connected:") + (c ? "1" : "0")); };
    w.OnTransferBegin = [this] { Record("begin"); };
    w.OnTransferEnd = [this] { Record("end"); };
    worker_->Start(std::move(w));
  }

  // Posts the command and waits until it has been carried out.
  bool Do(std::unique_ptr<TFTPCommand> cmd) {
    // The command's number is taken before it is posted, and the wait tests the counter first, so
    // a command that finishes at once is not missed. For the third command target is 3 and the
    // wait ends when done_ reaches 3. The lock is released while posting because the worker needs
    // it to record events.
    std::unique_lock lock(mutex_);
    const int target = ++posted_;
    lock.unlock();
    worker_->PostCommand(std::move(cmd));
    lock.lock();
    // The limit is 180 real seconds, not time of the HookClock. The result is false on a timeout
    // and true for a command that ran and failed, so tests look for success in the events.
    return cv_.wait_for(lock, std::chrono::seconds(180), [&] { return done_ >= target; });
  }

  // Returns a copy made under the lock, so callers can walk through it while the worker records
  // more.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Forgets the events but leaves posted_ and done_ alone; resetting those would upset the
  // numbering Do() waits on.
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // The events that start with the prefix, in the order they were recorded.
  std::vector<std::string> With(const std::string& prefix) {
    std::vector<std::string> out;
    // rfind with position 0 can match at the start of the string only, so this is a "starts with"
    // test that does not search the rest of the text.
    for (const auto& e : Events())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  int Count(const std::string& prefix) { return static_cast<int>(With(prefix).size()); }
  // Compares whole events, so every argument of the message must be exact. For a text with an
  // unpredictable end use Count() with a prefix.
  bool Has(const std::string& event) {
    const auto all = Events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  // The first event after "begin", or "" when none.
  std::string AfterBegin() {
    const auto all = Events();
    auto it = std::find(all.begin(), all.end(), "begin");
    // The test for end() comes first because std::next must not be applied to the end iterator.
    return it == all.end() || std::next(it) == all.end() ? std::string() : *std::next(it);
  }
  std::string Dump() {
    std::string out;
    for (const auto& e : Events()) out += "  " + e + "\n";
    return out;
  }

 private:
  // The event is stored first and the lock released before onEvent runs. A hook may then call
  // Events() or Count(), which take the same mutex; std::mutex is not recursive, so calling them
  // with the lock held would hang.
  void Record(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    if (onEvent) onEvent(event);
  }

  // Shared with the worker through its options; the tests keep their own hold on it to set
  // onSleep.
  std::shared_ptr<HookClock> clock_;
  std::unique_ptr<TFTPWorker> worker_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  // Commands posted by Do() so far. Together with done_ it is guarded by mutex_, as the test
  // thread and the worker thread both use these counters.
  int posted_ = 0;
  int done_ = 0;
};

// ---------------------------------------------------------------- commands

std::unique_ptr<TFTPCommand> ConnectCmd(uint16_t port, int tlsMode, const std::string& user,
                                        const std::string& password) {
  auto c = std::make_unique<TFTPCommand>();
  c->CmdType = ftpConnect;
  c->Server = "127.0.0.1";
  c->Port = port;
  c->Username = user;
  c->Password = password;
  // 0 connects without TLS and 1 with explicit TLS, the values the ServerCase table passes in.
  c->TLSMode = tlsMode;
  return c;
}

// remoteDir is a folder, not the target file: the uploaded file keeps its local name, so "f.bin"
// sent to "/up" becomes "/up/f.bin". The local path may also be a folder, which is then uploaded
// as a tree.
std::unique_ptr<TFTPCommand> UploadCmd(const std::string& local, const std::string& remoteDir, bool resume) {
  auto c = std::make_unique<TFTPCommand>();
  c->CmdType = ftpUpload;
  c->LocalPath = local;
  c->RemotePath = remoteDir;
  c->Resume = resume;
  return c;
}

// The lists run in parallel: remotes[i] is the folder that receives locals[i], so callers repeat
// the folder for each file. Resume keeps the default of TFTPCommand.
std::unique_ptr<TFTPCommand> UploadManyCmd(std::vector<std::string> locals,
                                           std::vector<std::string> remotes) {
  auto c = std::make_unique<TFTPCommand>();
  c->CmdType = ftpUpload;
  c->LocalPaths = std::move(locals);
  c->RemotePaths = std::move(remotes);
  return c;
}

// Unlike in UploadCmd, the local side is the full path of the file to write. The worker may still
// save under a numbered name, see DownloadResumeRules.
std::unique_ptr<TFTPCommand> DownloadCmd(const std::string& remote, const std::string& local, bool resume) {
  auto c = std::make_unique<TFTPCommand>();
  c->CmdType = ftpDownload;
  c->RemotePath = remote;
  c->LocalPath = local;
  c->Resume = resume;
  return c;
}

// Here LocalPath is a folder and the files keep their names in it. The tests pass bare names such
// as "a.bin" and therefore post a ChangeDirCmd first, so that they resolve in the server's test
// folder.
std::unique_ptr<TFTPCommand> DownloadManyCmd(std::vector<std::string> remotes, const std::string& folder,
                                             bool resume = false) {
  auto c = std::make_unique<TFTPCommand>();
  c->CmdType = ftpDownload;
  c->RemotePaths = std::move(remotes);
  c->LocalPath = folder;
  c->Resume = resume;
  return c;
}

std::unique_ptr<TFTPCommand> ChangeDirCmd(const std::string& dir) {
  auto c = std::make_unique<TFTPCommand>();
  c->CmdType = ftpChangeDir;
  c->RemotePath = dir;
  return c;
}

// ---------------------------------------------------------------- files

void WriteLocal(const fs::path& path, const std::string& content) {
  // An ofstream does not create missing folders, so the parent has to exist before the file is
  // opened.
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is flushed before
  // a command can read the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Tests for which
// the difference matters check fs::exists as well.
std::string ReadLocal(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sparse file of SIZE bytes whose bytes from OFFSET on are DATA.
void WriteSparse(const fs::path& path, int64_t size, int64_t offset, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT returns from this helper only; the calling test goes on and fails in its own
  // checks.
  ASSERT_GE(fd, 0) << path;
  // Setting the length first leaves a hole that reads as zeros, so 5 GiB need little disk space
  // where the file system supports holes. The data must end at or before size, or the write would
  // make the file longer than asked.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// Returns fewer than size bytes when the file ends early and nothing when it cannot be opened or
// read. A comparison with the expected bytes then simply fails.
std::string ReadAt(const fs::path& path, int64_t offset, size_t size) {
  std::string out(size, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  const ssize_t n = ::pread(fd, out.data(), size, offset);
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Names directly inside the folder, without descending. The set removes the unspecified order of
// directory_iterator, so results can be compared with a literal. A missing folder throws.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Gives each test its own folder under the system's temporary directory. It has to be called while
// a test is running, since current_test_info() is null otherwise.
fs::path NewLocalFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("wendmark-xfer-") + info->test_suite_name() + "-" + info->name();
  // Names of parameterised tests contain slashes, which would turn into subfolders.
  // "Servers/VsftpdTransfer" and "UploadResumeRules/Plain" give
  // "wendmark-xfer-Servers_VsftpdTransfer-UploadResumeRules_Plain".
  std::replace(name.begin(), name.end(), '/', '_');
  const fs::path dir = fs::temp_directory_path() / name;
  // Clears what an aborted run may have left, since the name is the same in every run and an old
  // file would change the resume decisions under test.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---------------------------------------------------------------- vsftpd

struct ServerCase {
  // Becomes the last part of the test's name, so it may hold only characters that googletest
  // accepts there: letters, digits and underscores.
  const char* name;
  Server server;
  int tlsMode;
};

// Found by googletest through argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

// Gives each test an empty folder on the server, an empty local folder and a worker that is
// already connected. Commands name files as the FTP server sees them, while the checks read the
// same files directly from the server's disk, so a mistake in the client cannot hide itself.
class VsftpdTransfer : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override {
    servers_ = &TestServers::Get();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::string("xfer_") + info->name();
    std::replace(folder_.begin(), folder_.end(), '/', '_');
    // Removed and created anew, because a file left from an earlier run would look like a partial
    // upload to resume.
    fs::remove_all(servers_->HomePath(folder_));
    servers_->MakeFolder(folder_);
    local_ = NewLocalFolder();
    // run_.onEvent is set once, before the worker starts, and passes events on to hook_. Tests can
    // so set, replace or clear hook_ between commands, while the worker has nothing to do.
    run_.onEvent = [this](const std::string& e) {
      if (hook_) hook_(e);
    };
    run_.Start();
    // A fatal failure in SetUp skips the test body, but TearDown still runs, which is why it
    // checks what has been set up.
    ASSERT_TRUE(run_.Do(ConnectCmd(servers_->Port(GetParam().server), GetParam().tlsMode, servers_->user,
                                   servers_->password)));
    // Do() succeeding says just that the command was carried out; the event shows whether the
    // connection came about.
    ASSERT_TRUE(run_.Has("connected:1")) << run_.Dump() << servers_->LogTail(GetParam().server);
    // Drops the events of connecting, so tests can compare the whole list with what their own
    // commands caused.
    run_.Clear();
  }

  void TearDown() override {
    if (!local_.empty()) fs::remove_all(local_);
    if (!servers_) return;  // not started: SetUp said why
    if (HasFailure()) {
      std::cerr << "events:\n" << run_.Dump() << servers_->LogTail(GetParam().server) << "\n";
    }
    fs::remove_all(servers_->HomePath(folder_));
  }

  // The path within the FTP session. Remote() and OnServer() name the same file from two sides:
  // Remote() for commands, OnServer() for the disk.
  std::string RemoteDir() const { return "/" + folder_; }
  std::string Remote(const std::string& name) const { return RemoteDir() + "/" + name; }
  fs::path OnServer(const std::string& name) const { return servers_->HomePath(folder_ + "/" + name); }
  void PutRemote(const std::string& name, const std::string& content) const {
    servers_->WriteFile(folder_ + "/" + name, content);
  }
  // An empty optional means the file does not exist, which keeps it apart from an existing file
  // with no content.
  std::optional<std::string> GetRemote(const std::string& name) const {
    return servers_->ReadFile(folder_ + "/" + name);
  }
  // A sparse file in the server's folder that the server's user may write.
  void PutRemoteSparse(const std::string& name, int64_t size, int64_t offset, const std::string& data) const {
    WriteSparse(OnServer(name), size, offset, data);
    // WriteSparse creates the file with mode 0644 under the test process's own user, so the
    // server's user could read but not extend it. A resumed upload needs the owner changed.
    ASSERT_EQ(::chown(OnServer(name).c_str(), servers_->uid, servers_->gid), 0);
  }
  std::string Local(const std::string& name) const { return (local_ / name).string(); }

  const TestServers* servers_ = nullptr;
  std::string folder_;
  fs::path local_;
  WorkerRun run_;
  std::function<void(const std::string&)> hook_;  // on the worker thread
};

// Runs each TEST_P once per server, under names like
// "Servers/VsftpdTransfer.UploadResumeRules/ExplicitTls".
INSTANTIATE_TEST_SUITE_P(Servers, VsftpdTransfer,
                         ::testing::Values(ServerCase{"Plain", Server::kVsftpdPlain, 0},
                                           ServerCase{"ExplicitTls", Server::kVsftpdExplicit, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Remote state before an upload and what the upload must then do.
struct UploadRow {
  const char* name;
  bool resume;
  // What lies on the server beforehand: kPrefix is the true beginning of the local file, kLarger
  // the whole file with extra bytes, kSameSizeOther and kOther are unrelated random data, the
  // latter shorter than the file.
  enum Remote { kNone, kEmpty, kPrefix, kSameSizeOther, kLarger, kOther } remote;
  bool resumes;  // "Resuming upload from" logged and only the rest sent
};

TEST_P(VsftpdTransfer, UploadResumeRules) {
  const size_t size = 3 * kMiB + 4321;  // several blocks of the client
  const size_t prefix = 1'234'567;
  // An upload resumes only if resume is on and the remote file is neither empty nor as long as the
  // local one or longer. In the other rows the whole file is sent and has to replace what was
  // there.
  const std::vector<UploadRow> rows = {
      {"off_replaces", false, UploadRow::kOther, false},
      {"on_missing", true, UploadRow::kNone, false},
      {"on_empty", true, UploadRow::kEmpty, false},
      {"on_partial", true, UploadRow::kPrefix, true},
      {"on_same_size_sent_again", true, UploadRow::kSameSizeOther, false},
      {"on_remote_larger_replaced", true, UploadRow::kLarger, false},
  };
  for (const UploadRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string(row.name) + ".bin";
    const std::string content = RandomData(size);
    WriteLocal(Local(name), content);
    switch (row.remote) {
      case UploadRow::kNone:
        break;
      case UploadRow::kEmpty:
        PutRemote(name, "");
        break;
      case UploadRow::kPrefix:
        PutRemote(name, content.substr(0, prefix));
        break;
      case UploadRow::kSameSizeOther:
        // Same length but other content: if the upload were skipped because the sizes agree, the
        // hash check below would fail.
        PutRemote(name, RandomData(size));
        break;
      case UploadRow::kLarger:
        // The old file is longer than the new one, so the size check shows whether the replaced
        // file was really cut to the new length.
        PutRemote(name, content + "trailing bytes the local file does not have");
        break;
      case UploadRow::kOther:
        PutRemote(name, RandomData(5000));
        break;
    }
    // Each row starts with an empty list, so the counts of "begin" and "end" below belong to one
    // upload.
    run_.Clear();
    ASSERT_TRUE(run_.Do(UploadCmd(Local(name), RemoteDir(), row.resume)));

    const std::optional<std::string> remote = GetRemote(name);
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->size(), size);
    EXPECT_EQ(Sha256Hex(*remote), Sha256OfFile(Local(name)));
    // Checks both directions: the message with the exact offset must be there for the partial file
    // and absent in the other rows.
    EXPECT_EQ(run_.Has("log:" + En(msg::ResumingUploadFrom, std::to_string(prefix))), row.resumes);
    // The client announces the bytes it will send.
    const size_t sent = row.resumes ? size - prefix : size;
    // Upload progress counts the bytes of this transfer and not the position in the file. The file
    // has 3150049 bytes, so the resumed row starts at "progress:0/1915482" and the others at
    // "progress:0/3150049".
    EXPECT_EQ(run_.AfterBegin(), "progress:0/" + std::to_string(sent));
    EXPECT_TRUE(run_.Has("log:" + En(msg::UploadCompleteFile, Remote(name)))) << run_.Dump();
    EXPECT_EQ(run_.Count("begin"), 1);
    EXPECT_EQ(run_.Count("end"), 1);
  }
}

// Local state before a download and what the download must then do.
struct DownloadRow {
  const char* name;
  bool resume;
  // What lies at the local target beforehand. kEmpty is a file of zero bytes and kNone is no file;
  // kPrefix, kComplete and kLarger begin with the remote content, the other two are unrelated
  // data.
  enum Local { kNone, kEmpty, kPrefix, kComplete, kLarger, kOtherSize, kSameSizeOther } local;
  std::vector<int> messages;  // in this order, among the logs
  bool numbered;              // saved as "name (1).bin"
};

TEST_P(VsftpdTransfer, DownloadResumeRules) {
  const size_t size = 3 * kMiB + 777;
  const size_t prefix = 1'000'003;
  // With resume off, a local file of another size is overwritten, but one of the same size is kept
  // and the download goes to a numbered name. With resume on, the local size decides: equal is
  // skipped, larger starts again from zero, smaller and not empty is continued.
  const std::vector<DownloadRow> rows = {
      {"off_no_local", false, DownloadRow::kNone, {msg::Downloaded}, false},
      {"off_other_size_overwritten", false, DownloadRow::kOtherSize, {msg::Downloaded}, false},
      {"off_same_size_numbered", false, DownloadRow::kSameSizeOther, {msg::Downloaded}, true},
      {"on_no_local", true, DownloadRow::kNone, {msg::Downloaded}, false},
      {"on_empty_local", true, DownloadRow::kEmpty, {msg::Downloaded}, false},
      {"on_complete_skipped", true, DownloadRow::kComplete, {msg::LocalAlreadyComplete}, false},
      {"on_local_larger", true, DownloadRow::kLarger, {msg::LocalLargerRestarting, msg::Downloaded}, false},
      {"on_partial", true, DownloadRow::kPrefix, {msg::ResumingDownloadFrom, msg::DownloadedResumed}, false},
  };
  for (const DownloadRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = std::string(row.name) + ".bin";
    const std::string content = RandomData(size);
    PutRemote(name, content);
    std::string before;
    switch (row.local) {
      case DownloadRow::kNone:
        break;
      case DownloadRow::kEmpty:
        break;
      case DownloadRow::kPrefix:
        before = content.substr(0, prefix);
        break;
      case DownloadRow::kComplete:
        before = content;
        break;
      case DownloadRow::kLarger:
        // 1000 bytes more than the remote file: there is no position to resume from, so the
        // download must start over and cut off the surplus.
        before = content + RandomData(1000);
        break;
      case DownloadRow::kOtherSize:
        before = RandomData(10);
        break;
      case DownloadRow::kSameSizeOther:
        before = RandomData(size);
        break;
    }
    // For kEmpty the string is still empty but the file gets created, which is what sets that row
    // apart from kNone.
    if (row.local != DownloadRow::kNone) WriteLocal(Local(name), before);

    run_.Clear();
    ASSERT_TRUE(run_.Do(DownloadCmd(Remote(name), Local(name), row.resume)));

    const std::string target = row.numbered ? Local(std::string(row.name) + " (1).bin") : Local(name);
    // Holds for the skipped row too, since its local file was the complete content from the start.
    EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
    if (row.numbered) {
      // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
      EXPECT_TRUE(ReadLocal(Local(name)) == before) << "the local copy was replaced";
    }
    // The complete list of log lines is compared, so an additional message or a changed order
    // fails as well.
    std::vector<std::string> logs = run_.With("log:");
    std::vector<std::string> expected = {"log:" + En(msg::DownloadingFromTo, Remote(name), target)};
    for (int id : row.messages) {
      // Messages take different arguments. For the skipped file the text ends in "
      // (3146505/3146505 bytes)", for a resumed one it is the offset 1000003, and for a finished
      // one the path.
      if (id == msg::LocalAlreadyComplete) {
        expected.push_back(
            "log:" + En(id, target + " (" + std::to_string(size) + "/" + std::to_string(size) + " bytes)"));
      } else if (id == msg::ResumingDownloadFrom) {
        expected.push_back("log:" + En(id, std::to_string(prefix)));
      } else if (id == msg::Downloaded || id == msg::DownloadedResumed) {
        expected.push_back("log:" + En(id, target));
      } else {
        expected.push_back("log:" + En(id));
      }
    }
    EXPECT_EQ(logs, expected);
    // A file that is already complete opens no transfer, so neither "begin" nor "end" may appear.
    const bool moved = row.local != DownloadRow::kComplete;
    EXPECT_EQ(run_.Count("begin"), moved ? 1 : 0);
    EXPECT_EQ(run_.Count("end"), moved ? 1 : 0);
    if (row.local == DownloadRow::kPrefix) {
      // The bar starts where the local file ended.
      EXPECT_EQ(run_.AfterBegin(), "progress:" + std::to_string(prefix) + "/" + std::to_string(size));
    }
    // One status and no more, in the skipped row too: a single download adds no closing status
    // when it succeeds.
    EXPECT_TRUE(run_.With("status:") == std::vector<std::string>{"status:" + En(msg::StatusDownloading)});
  }
}

TEST_P(VsftpdTransfer, EmptyFilesBothWays) {
  WriteLocal(Local("empty-up.txt"), "");
  ASSERT_TRUE(run_.Do(UploadCmd(Local("empty-up.txt"), RemoteDir(), false)));
  // Compared with an optional holding "", so a file that was not created at all fails the check.
  EXPECT_EQ(GetRemote("empty-up.txt"), std::optional<std::string>(""));
  EXPECT_TRUE(run_.Has("log:" + En(msg::UploadCompleteFile, Remote("empty-up.txt")))) << run_.Dump();

  PutRemote("empty-down.txt", "");
  run_.Clear();
  ASSERT_TRUE(run_.Do(DownloadCmd(Remote("empty-down.txt"), Local("empty-down.txt"), false)));
  // Asserted before the size is read, because fs::file_size throws on a missing file.
  ASSERT_TRUE(fs::exists(Local("empty-down.txt")));
  EXPECT_EQ(fs::file_size(Local("empty-down.txt")), 0u);
  EXPECT_TRUE(run_.Has("log:" + En(msg::Downloaded, Local("empty-down.txt")))) << run_.Dump();
  EXPECT_EQ(run_.Count("log:" + En(msg::DownloadError, "")), 0);

  // With resume on, a known size of 0 and an empty local file: a whole
  // (empty) download.
  run_.Clear();
  ASSERT_TRUE(run_.Do(DownloadCmd(Remote("empty-down.txt"), Local("empty-down.txt"), true)));
  EXPECT_TRUE(run_.Has("log:" + En(msg::Downloaded, Local("empty-down.txt")))) << run_.Dump();
}

// Above 4 GiB: a sparse file of 5 GiB whose last 8 MiB are data, of which
// the first 5 MiB are already on the other side; only 3 MiB move.
TEST_P(VsftpdTransfer, ResumeAbove4GiB) {
  // The numbers are size 5368709120, tailStart 5360320512 and have 5365563392. All lie above
  // 4294967296, so an offset or size cut to 32 bits anywhere on the way would show up.
  const int64_t size = 5 * kGiB;
  const int64_t tailStart = size - 8 * kMiB;
  const int64_t have = size - 3 * kMiB;
  const std::string tail = RandomData(8 * kMiB);
  // The first 5 MiB of the tail, the part both sides share. Written at tailStart it ends exactly
  // at `have`, so the partial file gets the right length.
  const std::string head = tail.substr(0, static_cast<size_t>(have - tailStart));

  // Upload: the server holds the first `have` bytes.
  WriteSparse(Local("big-up.bin"), size, tailStart, tail);
  PutRemoteSparse("big-up.bin", have, tailStart, head);
  ASSERT_TRUE(run_.Do(UploadCmd(Local("big-up.bin"), RemoteDir(), true)));
  EXPECT_TRUE(run_.Has("log:" + En(msg::ResumingUploadFrom, std::to_string(have)))) << run_.Dump();
  EXPECT_EQ(run_.AfterBegin(), "progress:0/" + std::to_string(size - have));
  EXPECT_EQ(fs::file_size(OnServer("big-up.bin")), static_cast<uintmax_t>(size));
  // Compares the last 8 MiB only, which covers the join at `have` and the 3 MiB that moved.
  // Hashing 5 GiB of zeros would add time and little else.
  EXPECT_TRUE(ReadAt(OnServer("big-up.bin"), tailStart, tail.size()) == tail) << "tail differs on the server";

  // Download: the local file holds the first `have` bytes.
  PutRemoteSparse("big-down.bin", size, tailStart, tail);
  WriteSparse(Local("big-down.bin"), have, tailStart, head);
  run_.Clear();
  ASSERT_TRUE(run_.Do(DownloadCmd(Remote("big-down.bin"), Local("big-down.bin"), true)));
  EXPECT_TRUE(run_.Has("log:" + En(msg::ResumingDownloadFrom, std::to_string(have)))) << run_.Dump();
  EXPECT_TRUE(run_.Has("log:" + En(msg::DownloadedResumed, Local("big-down.bin")))) << run_.Dump();
  // The download counts from the local size to the full size, while the upload above counted just
  // the 3145728 bytes still to send.
  EXPECT_EQ(run_.AfterBegin(), "progress:" + std::to_string(have) + "/" + std::to_string(size));
  EXPECT_EQ(fs::file_size(Local("big-down.bin")), static_cast<uintmax_t>(size));
  EXPECT_TRUE(ReadAt(Local("big-down.bin"), tailStart, tail.size()) == tail) << "tail differs locally";
}

// A stop pressed while data moves ends the transfer at the client's next
// block: one end event, no progress after it, the client's cancellation
// logged as a command error, and the file never reported as done.
TEST_P(VsftpdTransfer, StopDuringTransferEndsItAtTheNextBlock) {
  // Large enough that much data is still to come when the stop takes effect; with a file of one
  // block the transfer might be finished already.
  const std::string content = RandomData(12 * kMiB);
  // Runs on the worker thread as "begin" is reported, so the flag is set before the transfer goes
  // on. The tests do not clear it themselves: the resumed commands below rely on a new command not
  // inheriting the stop.
  hook_ = [this](const std::string& e) {
    if (e == "begin") run_.worker().SetCancelRequested(true);
  };

  WriteLocal(Local("up.bin"), content);
  ASSERT_TRUE(run_.Do(UploadCmd(Local("up.bin"), RemoteDir(), false)));
  // Checks shared by the upload and the download; just the final message differs. Were "end"
  // missing, the range searched for progress would be empty and pass, so the count of "end" is
  // needed beside it.
  auto checkStopped = [&](const std::string& stoppedLog) {
    const auto events = run_.Events();
    EXPECT_EQ(run_.Count("end"), 1);
    const auto end = std::find(events.begin(), events.end(), "end");
    EXPECT_TRUE(std::none_of(end, events.end(), [](const std::string& e) {
      return e.rfind("progress:", 0) == 0;
    })) << "progress after the end";
    EXPECT_EQ(run_.Count("log:" + En(msg::CommandError, "-1 Transfer cancelled by user")), 1) << run_.Dump();
    EXPECT_TRUE(run_.Has("log:" + stoppedLog)) << run_.Dump();
  };
  checkStopped(En(msg::UploadStoppedByUser));
  EXPECT_FALSE(run_.Has("log:" + En(msg::UploadCompleteFile, Remote("up.bin"))));
  ASSERT_TRUE(GetRemote("up.bin").has_value());
  // How much reached the server depends on timing, so the test reads the size from disk and does
  // not expect a fixed number.
  const size_t partial = GetRemote("up.bin")->size();
  EXPECT_LT(partial, content.size());

  // The partial file stays and a resumed upload completes it.
  hook_ = nullptr;
  run_.Clear();
  ASSERT_TRUE(run_.Do(UploadCmd(Local("up.bin"), RemoteDir(), true)));
  // The stop may come before a single byte is stored. An empty remote file is not resumed, as
  // UploadResumeRules shows, so no message is expected then.
  if (partial > 0) {
    EXPECT_TRUE(run_.Has("log:" + En(msg::ResumingUploadFrom, std::to_string(partial)))) << run_.Dump();
  }
  EXPECT_EQ(Sha256Hex(GetRemote("up.bin").value_or("")), Sha256Hex(content));

  // Download, size known: the cut file is reported incomplete.
  PutRemote("down.bin", content);
  hook_ = [this](const std::string& e) {
    if (e == "begin") run_.worker().SetCancelRequested(true);
  };
  run_.Clear();
  ASSERT_TRUE(run_.Do(DownloadCmd(Remote("down.bin"), Local("down.bin"), false)));
  const int64_t got = static_cast<int64_t>(fs::file_size(Local("down.bin")));
  EXPECT_LT(got, static_cast<int64_t>(content.size()));
  // The size on disk must agree with the numbers in the message. Had 1048576 bytes arrived, it
  // would read "1048576/12582912 bytes, click Download again to resume".
  checkStopped(En(msg::DownloadIncomplete, std::to_string(got) + "/" + std::to_string(content.size()) +
                                               " bytes, click Download again to resume"));
  EXPECT_FALSE(run_.Has("log:" + En(msg::Downloaded, Local("down.bin"))));
  EXPECT_EQ(run_.With("status:").back(), "status:" + En(msg::StatusDownloadStopped)) << run_.Dump();

  hook_ = nullptr;
  run_.Clear();
  ASSERT_TRUE(run_.Do(DownloadCmd(Remote("down.bin"), Local("down.bin"), true)));
  EXPECT_TRUE(run_.Has("log:" + En(msg::DownloadedResumed, Local("down.bin")))) << run_.Dump();
  EXPECT_EQ(Sha256OfFile(Local("down.bin")), Sha256Hex(content));
}

// A stop while the speed limiter sleeps takes effect when the sleep ends.
TEST_P(VsftpdTransfer, StopWhileTheLimiterSleeps) {
  const std::string content = RandomData(6 * kMiB);
  // At this limit 6 MiB would take about a minute, so the limiter has to sleep; the HookClock
  // makes those sleeps instant.
  run_.worker().SetMaxSpeedKBps(100);
  // Stays installed for both transfers, so the download below is stopped by its own first sleep.
  run_.clock().onSleep = [this] { run_.worker().SetCancelRequested(true); };

  WriteLocal(Local("up.bin"), content);
  ASSERT_TRUE(run_.Do(UploadCmd(Local("up.bin"), RemoteDir(), false)));
  EXPECT_EQ(run_.Count("log:" + En(msg::CommandError, "-1 Transfer cancelled by user")), 1) << run_.Dump();
  EXPECT_TRUE(run_.Has("log:" + En(msg::UploadStoppedByUser))) << run_.Dump();
  EXPECT_FALSE(run_.Has("log:" + En(msg::UploadCompleteFile, Remote("up.bin"))));
  EXPECT_EQ(run_.Count("end"), 1);

  PutRemote("down.bin", content);
  run_.Clear();
  ASSERT_TRUE(run_.Do(DownloadCmd(Remote("down.bin"), Local("down.bin"), false)));
  EXPECT_EQ(run_.Count("log:" + En(msg::CommandError, "-1 Transfer cancelled by user")), 1) << run_.Dump();
  // Matched by prefix, since the number of bytes that follows in the text varies from run to run.
  EXPECT_EQ(run_.Count("log:" + En(msg::DownloadIncomplete, "")), 1)
      << "known size: the cut file is incomplete";
  EXPECT_FALSE(run_.Has("log:" + En(msg::Downloaded, Local("down.bin"))));
  EXPECT_LT(fs::file_size(Local("down.bin")), content.size());
  EXPECT_EQ(run_.Count("end"), 1);
  EXPECT_EQ(run_.With("status:").back(), "status:" + En(msg::StatusDownloadStopped)) << run_.Dump();
}

// A stop during a command of several items lets the running file end and
// skips the rest.
TEST_P(VsftpdTransfer, StopDuringMultiItemCommandSkipsTheRest) {
  std::vector<std::string> locals;
  for (const char* n : {"a.bin", "b.bin", "c.bin"}) {
    WriteLocal(Local(n), RandomData(4 * kMiB));
    locals.push_back(Local(n));
  }
  // "begin" comes once per command, during the first file, so the stop falls into a.bin and b.bin
  // must not be started.
  hook_ = [this](const std::string& e) {
    if (e == "begin") run_.worker().SetCancelRequested(true);
  };
  ASSERT_TRUE(run_.Do(UploadManyCmd(locals, {RemoteDir(), RemoteDir(), RemoteDir()})));
  EXPECT_TRUE(run_.Has("status:" + En(msg::UploadingNOfM, 1, 3, Remote("a.bin"))));
  EXPECT_EQ(run_.Count("status:" + En(msg::UploadingNOfM, 2, 3, Remote("b.bin"))), 0) << run_.Dump();
  EXPECT_FALSE(GetRemote("b.bin").has_value());
  EXPECT_FALSE(GetRemote("c.bin").has_value());
  const auto statuses = run_.With("status:");
  // Needed before indexing the last two statuses: the subtraction is unsigned and would wrap on a
  // shorter list.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2], "status:" + En(msg::StatusUploadStopped));
  EXPECT_EQ(statuses.back(), "status:" + En(msg::RefreshingFileList));
  EXPECT_TRUE(run_.Has("list")) << "the listing is refreshed after a stop too";
  EXPECT_EQ(run_.Count("end"), 1);

  // Puts known files of full size on the server, as the stopped upload left at most a.bin there.
  for (const char* n : {"a.bin", "b.bin", "c.bin"}) PutRemote(n, RandomData(4 * kMiB));
  run_.Clear();
  ASSERT_TRUE(run_.Do(ChangeDirCmd(RemoteDir())));
  run_.Clear();
  // Not created by the test, so the download command has to create its target folder.
  const fs::path into = local_ / "into";
  ASSERT_TRUE(run_.Do(DownloadManyCmd({"a.bin", "b.bin", "c.bin"}, into.string())));
  EXPECT_TRUE(run_.Has("status:" + En(msg::DownloadingNOfM, 1, 3, "a.bin")));
  EXPECT_EQ(run_.Count("status:" + En(msg::DownloadingNOfM, 2, 3, "b.bin")), 0) << run_.Dump();
  EXPECT_EQ(run_.With("status:").back(), "status:" + En(msg::StatusDownloadStopped));
  // No b.bin or c.bin, not even empty ones: skipped items must leave no files behind. The content
  // of a.bin is not checked, since a stop can cut it short.
  EXPECT_EQ(Entries(into), std::set<std::string>{"a.bin"});
  EXPECT_EQ(run_.Count("end"), 1);
}

// The position of the first report is the size of the client's first
// block, which depends on how the bytes arrive.
std::vector<std::string> WithFirstBlock(std::vector<std::string> events, size_t index) {
  // Only a progress event at this index is replaced. If the order changes and something else
  // stands there, it stays as it is and the comparison still fails.
  if (index < events.size() && events[index].rfind("progress:", 0) == 0)
    events[index] = "progress:<first block>";
  return events;
}

TEST_P(VsftpdTransfer, EventOrderOfSingleFileCommands) {
  const std::string content = RandomData(3 * kMiB);
  const std::string total = std::to_string(content.size());
  WriteLocal(Local("one.bin"), content);
  ASSERT_TRUE(run_.Do(UploadCmd(Local("one.bin"), RemoteDir(), false)));
  // The complete list can be predicted because the clock stands still: after the two reports of 0
  // no further upload progress is due. The listing is refreshed before "end", so the transfer
  // counts as running until then.
  EXPECT_EQ(run_.Events(), (std::vector<std::string>{
                               "status:" + En(msg::StatusUploading),
                               "log:" + En(msg::UploadingLocalFile, "one.bin"),
                               "begin",
                               "progress:0/" + total,
                               "progress:0/" + total,
                               "log:" + En(msg::UploadCompleteFile, Remote("one.bin")),
                               "status:" + En(msg::RefreshingFileList),
                               "list",
                               "end",
                           }));

  run_.Clear();
  ASSERT_TRUE(run_.Do(DownloadCmd(Remote("one.bin"), Local("back.bin"), false)));
  // Index 5 is the sixth event, the first report after data arrived. The report of the full size
  // at the end comes even though no time has passed.
  EXPECT_EQ(WithFirstBlock(run_.Events(), 5),
            (std::vector<std::string>{
                "status:" + En(msg::StatusDownloading),
                "progress:0/" + total,
                "log:" + En(msg::DownloadingFromTo, Remote("one.bin"), Local("back.bin")),
                "begin",
                "progress:0/" + total,
                "progress:<first block>",
                "progress:" + total + "/" + total,
                "log:" + En(msg::Downloaded, Local("back.bin")),
                "end",
            }));
  EXPECT_EQ(Sha256OfFile(Local("back.bin")), Sha256Hex(content));
}

TEST_P(VsftpdTransfer, EventOrderOfMultiFileCommands) {
  // Each larger than one block of the client, so no first report is also
  // the last.
  const std::string a = RandomData(kMiB + kMiB / 2);
  // The sizes differ, 1572864 and 1398101 bytes, so a progress event with the other file's total
  // would be noticed.
  const std::string b = RandomData(kMiB + kMiB / 3);
  WriteLocal(Local("a.bin"), a);
  WriteLocal(Local("b.bin"), b);
  ASSERT_TRUE(run_.Do(UploadManyCmd({Local("a.bin"), Local("b.bin")}, {RemoteDir(), RemoteDir()})));
  const std::string ta = std::to_string(a.size());
  // "begin" and "end" enclose the whole command, not each file. The second upload shows no
  // progress of its own, as no time has passed since the last report.
  EXPECT_EQ(run_.Events(), (std::vector<std::string>{
                               "status:" + En(msg::UploadingNOfM, 1, 2, Remote("a.bin")),
                               "log:" + En(msg::UploadingLocalFile, "a.bin"),
                               "begin",
                               "progress:0/" + ta,
                               "progress:0/" + ta,
                               "log:" + En(msg::UploadCompleteFile, Remote("a.bin")),
                               "status:" + En(msg::UploadingNOfM, 2, 2, Remote("b.bin")),
                               "log:" + En(msg::UploadingLocalFile, "b.bin"),
                               "log:" + En(msg::UploadCompleteFile, Remote("b.bin")),
                               "status:" + En(msg::StatusUploadComplete),
                               "status:" + En(msg::RefreshingFileList),
                               "list",
                               "end",
                           }));

  // The download names below are relative, so the session must be in the test's folder. The
  // Clear() after it drops these events together with those of the upload.
  ASSERT_TRUE(run_.Do(ChangeDirCmd(RemoteDir())));
  run_.Clear();
  const fs::path into = local_ / "into";
  ASSERT_TRUE(run_.Do(DownloadManyCmd({"a.bin", "b.bin"}, into.string())));
  const std::string tb = std::to_string(b.size());
  const std::string pa = (into / "a.bin").string();
  const std::string pb = (into / "b.bin").string();
  // For the second file just the start at 0 and the full size are reported, because the clock has
  // not moved since the first file's reports. The placeholder is therefore needed at index 5
  // alone.
  EXPECT_EQ(WithFirstBlock(run_.Events(), 5), (std::vector<std::string>{
                                                  "status:" + En(msg::DownloadingNOfM, 1, 2, "a.bin"),
                                                  "progress:0/" + ta,
                                                  "log:" + En(msg::DownloadingFromTo, "a.bin", pa),
                                                  "begin",
                                                  "progress:0/" + ta,
                                                  "progress:<first block>",
                                                  "progress:" + ta + "/" + ta,
                                                  "log:" + En(msg::Downloaded, pa),
                                                  "status:" + En(msg::DownloadingNOfM, 2, 2, "b.bin"),
                                                  "progress:0/" + tb,
                                                  "log:" + En(msg::DownloadingFromTo, "b.bin", pb),
                                                  "progress:" + tb + "/" + tb,
                                                  "log:" + En(msg::Downloaded, pb),
                                                  "status:" + En(msg::StatusDownloadComplete),
                                                  "end",
                                              }));
  EXPECT_EQ(Sha256OfFile(pa), Sha256Hex(a));
  EXPECT_EQ(Sha256OfFile(pb), Sha256Hex(b));
}

// Names from the server that would leave the target folder are refused;
// nothing is written outside it.
TEST_P(VsftpdTransfer, HostileNamesInMultiFileDownload) {
  PutRemote("good.txt", "good");
  servers_->MakeFolder(folder_ + "/sub");
  ASSERT_TRUE(run_.Do(ChangeDirCmd(RemoteDir())));
  // Two levels below local_, so a name that climbs out with ".." would land in "in" or in local_,
  // and both are listed afterwards.
  const fs::path into = local_ / "in" / "target";
  fs::create_directories(into);
  run_.Clear();
  // Pairs of remote name and expected reason. The last part of the path is what counts, so
  // "sub/.." is refused as "..". The explicit length 17 (8 + 1 + 8) keeps the NUL and the text
  // behind it, where a plain literal would end after "good.txt".
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"..", "remote name \"..\" is not a file name"},
      {".", "remote name \".\" is not a file name"},
      {"sub/..", "remote name \"..\" is not a file name"},
      {"sub/", "remote name has no file name part"},
      {"", "remote name has no file name part"},
      {std::string("good.txt\0/../../x", 17), "remote file name contains a NUL character"},
  };
  std::vector<std::string> remotes;
  for (const auto& [name, why] : hostile) remotes.push_back(name);
  // Comes last to show that refused names do not end the command: the remaining file is still
  // downloaded.
  remotes.push_back("good.txt");
  ASSERT_TRUE(run_.Do(DownloadManyCmd(remotes, into.string())));

  for (const auto& [name, why] : hostile) {
    EXPECT_TRUE(run_.Has("log:" + En(msg::DownloadError, why))) << why << "\n" << run_.Dump();
  }
  // Exactly one error per refused name, so good.txt has caused none.
  EXPECT_EQ(run_.Count("log:" + En(msg::DownloadError, "")), static_cast<int>(hostile.size())) << run_.Dump();
  EXPECT_EQ(Entries(local_), std::set<std::string>{"in"});
  EXPECT_EQ(Entries(local_ / "in"), std::set<std::string>{"target"});
  EXPECT_EQ(Entries(into), std::set<std::string>{"good.txt"});
  EXPECT_EQ(ReadLocal(into / "good.txt"), "good");
  // One refused name is enough for the whole command to end as failed, although good.txt was
  // saved.
  EXPECT_EQ(run_.With("status:").back(), "status:" + En(msg::StatusDownloadFailed));
}

// A refused transfer is a failure, not "complete".
TEST_P(VsftpdTransfer, RefusedTransfersAreNotReportedAsDone) {
  WriteLocal(Local("x.txt"), "data");
  // The folder does not exist on the server, which answers the upload with 553. Both the file's
  // error and the logged command error must carry that code.
  ASSERT_TRUE(run_.Do(UploadCmd(Local("x.txt"), RemoteDir() + "/no/such/folder", false)));
  const auto errors = run_.With("log:" + En(msg::UploadError, ""));
  // Fatal, because errors[0] is read next.
  ASSERT_EQ(errors.size(), 1u) << run_.Dump();
  EXPECT_NE(errors[0].find("553"), std::string::npos) << errors[0];
  EXPECT_EQ(run_.Count("log:" + En(msg::CommandError, "553")), 1) << run_.Dump();
  EXPECT_EQ(run_.Count("log:" + En(msg::UploadCompleteFile, "")), 0);

  run_.Clear();
  ASSERT_TRUE(run_.Do(DownloadCmd(Remote("missing.txt"), Local("missing.txt"), false)));
  EXPECT_TRUE(run_.Has("log:" + En(msg::DownloadError, "remote file not found or transfer failed")))
      << run_.Dump();
  EXPECT_TRUE(run_.Has("status:" + En(msg::StatusDownloadFailed)));
  // The server refused before data could move, so the transfer must not be announced as begun.
  EXPECT_EQ(run_.Count("begin"), 0);
}

TEST_P(VsftpdTransfer, FolderTreeUpload) {
  const fs::path tree = local_ / "data";
  WriteLocal(tree / "top.txt", "top");
  WriteLocal(tree / "sub" / "mid.txt", "mid");
  WriteLocal(tree / "sub" / "deeper" / "low.txt", "low");
  fs::create_directories(tree / "empty");
  // Points back to "data", so following it would lead through data/sub/loop/sub/loop and so on.
  // The checks below expect the link to be left out altogether.
  fs::create_directory_symlink("..", tree / "sub" / "loop");  // would never end if followed
  // The trailing slash must not change the target: the tree still arrives as "data", just as in
  // the second upload, which is given without one.
  ASSERT_TRUE(run_.Do(UploadCmd(tree.string() + "/", RemoteDir(), false)));
  EXPECT_EQ(GetRemote("data/top.txt"), std::optional<std::string>("top"));
  EXPECT_EQ(GetRemote("data/sub/mid.txt"), std::optional<std::string>("mid"));
  EXPECT_EQ(GetRemote("data/sub/deeper/low.txt"), std::optional<std::string>("low"));
  EXPECT_TRUE(fs::is_directory(OnServer("data/empty")));
  EXPECT_FALSE(fs::exists(OnServer("data/sub/loop")));
  // One status for each of the three files; folders do not add any.
  EXPECT_EQ(run_.Count("status:" + En(msg::StatusUploading)), 3);
  EXPECT_EQ(run_.Count("begin"), 1);
  EXPECT_EQ(run_.Count("end"), 1);
  // Folders that are already there are not errors.
  EXPECT_EQ(run_.Count("log:" + En(msg::CommandError, "")), 0) << run_.Dump();
  EXPECT_EQ(run_.Count("log:" + En(msg::UploadError, "")), 0) << run_.Dump();

  run_.Clear();
  // The same tree again, now with all folders present on the server. Creating them must not log
  // errors, and with resume off the three files are sent once more.
  ASSERT_TRUE(run_.Do(UploadCmd(tree.string(), RemoteDir(), false)));
  EXPECT_EQ(run_.Count("log:" + En(msg::CommandError, "")), 0) << run_.Dump();
  EXPECT_EQ(run_.Count("log:" + En(msg::UploadCompleteFile, "")), 3) << run_.Dump();
}

// Folders in a download command are not dropped without a word.
TEST_P(VsftpdTransfer, FolderInADownloadCommandIsDownloaded) {
  servers_->WriteFile(folder_ + "/sub/f.txt", "in the folder");
  ASSERT_TRUE(run_.Do(ChangeDirCmd(RemoteDir())));
  run_.Clear();
  // No single files, just a folder: a command with an empty file list still has work to do.
  auto cmd = DownloadManyCmd({}, local_.string());
  cmd->Folders = {"sub"};
  ASSERT_TRUE(run_.Do(std::move(cmd)));
  EXPECT_EQ(ReadLocal(local_ / "sub" / "f.txt"), "in the folder") << run_.Dump();
  EXPECT_TRUE(run_.With("log:" + En(msg::DownloadError, "")).empty()) << run_.Dump();
  ASSERT_FALSE(run_.With("status:").empty()) << run_.Dump();
  EXPECT_EQ(run_.With("status:").back(), "status:" + En(msg::StatusDownloadComplete));
}

TEST(WorkerTransfer, WithoutSessionNothingMoves) {
  WorkerRun run;
  run.Start();
  // The local path does not exist either, but the missing connection is reported first. Do()
  // returns because refused commands are counted as carried out too.
  ASSERT_TRUE(run.Do(UploadCmd("/nonexistent", "/", false)));
  ASSERT_TRUE(run.Do(DownloadCmd("/x", "/nonexistent", false)));
  EXPECT_EQ(run.Events(),
            (std::vector<std::string>{"log:" + En(msg::ErrNotConnected), "log:" + En(msg::ErrNotConnected)}));
}

// ---------------------------------------------------------------- scripted

// A server that does not answer SIZE: no size comparison, resume from the
// local size.
class SizeUnknown : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the worker connects, so the answer holds for the whole session.
    server_.On("SIZE", ScriptedFtpServer::Reply(502, "SIZE not implemented."));
    local_ = NewLocalFolder();
    run_.Start();
    ASSERT_TRUE(run_.Do(ConnectCmd(server_.port(), 0, "user", "secret")));
    ASSERT_TRUE(run_.Has("connected:1")) << run_.Dump();
    run_.Clear();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "events:\n" << run_.Dump();
    fs::remove_all(local_);
  }
  std::string Local(const std::string& name) const { return (local_ / name).string(); }

  ScriptedFtpServer server_;
  fs::path local_;
  // Declared after server_ and so destroyed before it: the worker thread has ended by the time the
  // server goes away.
  WorkerRun run_;
};

TEST_F(SizeUnknown, UploadSendsTheWholeFile) {
  const std::string content = RandomData(2 * kMiB + 5);
  // A true beginning of the file that would be resumed if its size were known. Without SIZE the
  // worker cannot tell where to continue, so all 2097157 bytes must be sent despite resume being
  // on.
  server_.SetFile("/up/f.bin", content.substr(0, 1000));
  WriteLocal(Local("f.bin"), content);
  ASSERT_TRUE(run_.Do(UploadCmd(Local("f.bin"), "/up", true)));
  EXPECT_EQ(run_.Count("log:" + En(msg::ResumingUploadFrom, "")), 0);
  EXPECT_EQ(Sha256Hex(server_.File("/up/f.bin").value_or("")), Sha256Hex(content));
  EXPECT_TRUE(run_.Has("log:" + En(msg::UploadCompleteFile, "/up/f.bin"))) << run_.Dump();
}

TEST_F(SizeUnknown, DownloadResumesFromTheLocalSize) {
  const std::string content = RandomData(2 * kMiB + 5);
  // The download can resume here because the position comes from the local file; the remote size
  // is not needed for that.
  const size_t have = 700'001;
  server_.SetFile("/f.bin", content);
  WriteLocal(Local("f.bin"), content.substr(0, have));
  ASSERT_TRUE(run_.Do(DownloadCmd("/f.bin", Local("f.bin"), true)));
  EXPECT_EQ(run_.With("log:"), (std::vector<std::string>{
                                   "log:" + En(msg::DownloadingFromTo, "/f.bin", Local("f.bin")),
                                   "log:" + En(msg::ResumingDownloadFrom, std::to_string(have)),
                                   "log:" + En(msg::DownloadedResumed, Local("f.bin")),
                               }));
  EXPECT_EQ(Sha256OfFile(Local("f.bin")), Sha256Hex(content));
  // No size: no progress total of the download's own.
  EXPECT_EQ(run_.With("progress:").front(), "progress:" + std::to_string(have) + "/0");
}

TEST_F(SizeUnknown, DownloadWithoutResumeAndEmptyRemoteFile) {
  const std::string content = RandomData(kMiB + 3);
  server_.SetFile("/f.bin", content);
  // With no remote size to compare, the local file is overwritten under its own name and not
  // numbered.
  WriteLocal(Local("f.bin"), "old");
  ASSERT_TRUE(run_.Do(DownloadCmd("/f.bin", Local("f.bin"), false)));
  EXPECT_TRUE(run_.Has("log:" + En(msg::Downloaded, Local("f.bin")))) << run_.Dump();
  EXPECT_EQ(Sha256OfFile(Local("f.bin")), Sha256Hex(content));

  // An empty file whose size cannot be known looks like a failed transfer.
  server_.SetFile("/empty.bin", "");
  run_.Clear();
  // In EmptyFilesBothWays the server reports a size of 0 and the same download counts as done.
  // Here nothing tells an empty file from a transfer that brought no data, so failure is expected.
  ASSERT_TRUE(run_.Do(DownloadCmd("/empty.bin", Local("empty.bin"), false)));
  EXPECT_TRUE(run_.Has("log:" + En(msg::DownloadError, "remote file not found or transfer failed")))
      << run_.Dump();
  EXPECT_TRUE(run_.Has("status:" + En(msg::StatusDownloadFailed)));
  // The target was opened before the result was known, so an empty local file remains.
  ASSERT_TRUE(fs::exists(Local("empty.bin")));
  EXPECT_EQ(fs::file_size(Local("empty.bin")), 0u);
}

TEST_F(SizeUnknown, RefusedRetrIsAFailureNotAResume) {
  server_.SetFile("/f.bin", "whatever");
  server_.On("RETR", ScriptedFtpServer::Reply(550, "Permission denied."));
  // These four bytes must not make the refused transfer look like a resumed one, and they have to
  // survive it, as the last check shows.
  WriteLocal(Local("f.bin"), "part");
  ASSERT_TRUE(run_.Do(DownloadCmd("/f.bin", Local("f.bin"), true)));
  EXPECT_TRUE(run_.Has("log:" + En(msg::DownloadError, "550 Permission denied."))) << run_.Dump();
  EXPECT_EQ(run_.Count("log:" + En(msg::DownloadedResumed, "")), 0);
  EXPECT_TRUE(run_.Has("status:" + En(msg::StatusDownloadFailed)));
  EXPECT_EQ(ReadLocal(Local("f.bin")), "part");
}

// A transfer the server ends with 426 short of the file's size is a failed
// file, and a command of such files never ends "complete".
TEST(WorkerTransfer, ShortTransferEndingIn426IsAFailure) {
  ScriptedFtpServer server;
  server.SetFile("/a.bin", RandomData(kMiB));
  server.SetFile("/b.bin", RandomData(kMiB));
  // Replaces the normal file transfer for both files: 1000 of 1048576 bytes arrive, then the
  // server reports the failure in its closing reply.
  server.On("RETR", [](ScriptedFtpServer::Session& s, const std::string&) {
    s.Reply(150, "Opening BINARY mode data connection.");
    s.SendData(std::string(1000, 'x'));
    s.Reply(426, "Failure writing network stream.");
  });
  const fs::path local = NewLocalFolder();
  WorkerRun run;
  run.Start();
  ASSERT_TRUE(run.Do(ConnectCmd(server.port(), 0, "user", "secret")));
  run.Clear();
  ASSERT_TRUE(run.Do(DownloadManyCmd({"a.bin", "b.bin"}, local.string())));
  // Two, one for each file: the first failure does not end the command. The text is matched up to
  // the byte counts, "1000/1048576".
  EXPECT_EQ(run.Count("log:" + En(msg::DownloadIncomplete, "1000/" + std::to_string(kMiB))), 2) << run.Dump();
  EXPECT_EQ(run.Count("log:" + En(msg::CommandError, "426 Failure writing network stream.")), 2)
      << run.Dump();
  ASSERT_FALSE(run.With("status:").empty());
  // The last status covers the whole command and must be the failed one, as no file arrived
  // complete.
  EXPECT_EQ(run.With("status:").back(), "status:" + En(msg::StatusDownloadFailed)) << run.Dump();
  // Not reached when an ASSERT fails; NewLocalFolder() then clears the folder at the next run.
  fs::remove_all(local);
}

}  // namespace
}  // namespace wendmark
