// Throughput of whole-file FTP/FTPS/SFTP transfers through the worker, driven
// by commands exactly as the window drives it: connect, then download and/or
// upload a file, each command timed from PostCommand to the worker's
// AfterCommand. Every transfer is checked (size, SHA-256 outside the timed
// part) so that a broken transfer never counts as a fast one. A measurement,
// not a test: it prints figures and exits non-zero only when a transfer
// failed its check.
//
//   FTP_PASS=... wendmark_bench --port 2121 --user NAME [options]
//   FTP_PASS=... wendmark_bench --sftp --port 2222 --user NAME [options]
//
// --op list times a folder's listing instead: connect, then change to
// --remote-dir, timed from the command to the listing event. --op first-list
// times what a user waits for after pressing Connect: the connect command and
// the listing the window asks for as soon as it hears of the connection,
// from the connect's post to that listing's event.
//
// --op download-tree and --op upload-tree move a folder of files as the
// window does: a download changes to --remote-dir and downloads its folder
// --folder into --local-out; an upload sends the folder --local-file into
// --remote-dir. Each counts the files that arrived (--expect-files).
//
// bench/run times the whole process, so it checks the files itself: it
// passes --no-hash and --keep-download, and this program then checks sizes
// only and leaves the downloaded file for it.
//
// SFTP paths are the server's real absolute paths. The SSH host key is
// stored at first contact in a known_hosts file in a temporary folder
// (below TMPDIR), removed at the end.
//
// The password comes from the environment (FTP_PASS), never from the command
// line, where every user of the machine could read it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/worker.h"
#include "engine/worker_core.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using wendmark::TFTPCmdType;
using wendmark::TFTPCommand;
using wendmark::TFTPWorker;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kCommandLimit = std::chrono::minutes(10);

struct Options {
  std::string host = "127.0.0.1";
  int port = 21;
  std::string user;
  std::string password;
  int protocol = 0;  // 0 FTP/FTPS, 1 SFTP
  int tls = 0;       // 0 none, 1 explicit, 2 implicit
  std::string caFile;
  std::string op = "both";  // download, upload, both, list, first-list, download-tree, upload-tree
  int runs = 1;
  bool hash = true;
  bool keepDownload = false;
  bool verbose = false;
  // Download: remote file and where it lands.
  std::string remoteFile;
  std::string localOut;
  // Upload: local source, remote folder, and the server's copy on disk.
  // List: the folder listed.
  std::string localFile;
  std::string remoteDir = "/";
  std::string serverCopy;
  // What every transferred file must be.
  int64_t expectSize = -1;
  std::string expectSha256;
  // How many entries a listing must have ("." and ".." not counted).
  int64_t expectEntries = -1;
  // Trees: the folder downloaded, and how many files must arrive.
  std::string folder;
  int64_t expectFiles = -1;
};

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr,
               "wendmark_bench: %s\n"
               "usage: FTP_PASS=... wendmark_bench --port N --user NAME [--host H] [--tls 0|1|2]\n"
               "         [--sftp | --protocol ftp|sftp] [--ca-file PEM]\n"
               "         [--op download|upload|both|list|first-list|download-tree|upload-tree] [--runs N]\n"
               "         [--no-hash] [--verbose] [--folder NAME] [--expect-files N]\n"
               "         [--remote-file /PATH --local-out PATH [--keep-download]]\n"
               "         [--local-file PATH --remote-dir /DIR --server-copy PATH]\n"
               "         [--expect-size BYTES] [--expect-sha256 HEX] [--expect-entries N]\n",
               problem.c_str());
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    auto number = [&]() -> int64_t {
      const std::string v = value();
      try {
        size_t used = 0;
        const long long n = std::stoll(v, &used);
        if (used != v.size()) throw std::invalid_argument(v);
        return n;
      } catch (const std::exception&) {
        Usage(a + ": not a number: " + v);
      }
    };
    if (a == "--host") {
      o.host = value();
    } else if (a == "--port") {
      o.port = static_cast<int>(number());
    } else if (a == "--user") {
      o.user = value();
    } else if (a == "--sftp") {
      o.protocol = 1;
    } else if (a == "--protocol") {
      const std::string p = value();
      if (p == "ftp") {
        o.protocol = 0;
      } else if (p == "sftp") {
        o.protocol = 1;
      } else {
        Usage("--protocol must be ftp or sftp");
      }
    } else if (a == "--tls") {
      o.tls = static_cast<int>(number());
    } else if (a == "--ca-file") {
      o.caFile = value();
    } else if (a == "--op") {
      o.op = value();
    } else if (a == "--runs") {
      o.runs = static_cast<int>(number());
    } else if (a == "--no-hash") {
      o.hash = false;
    } else if (a == "--keep-download") {
      o.keepDownload = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--remote-file") {
      o.remoteFile = value();
    } else if (a == "--local-out") {
      o.localOut = value();
    } else if (a == "--local-file") {
      o.localFile = value();
    } else if (a == "--remote-dir") {
      o.remoteDir = value();
    } else if (a == "--server-copy") {
      o.serverCopy = value();
    } else if (a == "--expect-size") {
      o.expectSize = number();
    } else if (a == "--expect-sha256") {
      o.expectSha256 = value();
    } else if (a == "--expect-entries") {
      o.expectEntries = number();
    } else if (a == "--folder") {
      o.folder = value();
    } else if (a == "--expect-files") {
      o.expectFiles = number();
    } else {
      Usage("unknown option " + a);
    }
  }
  if (const char* pass = std::getenv("FTP_PASS")) o.password = pass;
  if (o.user.empty()) Usage("--user is required");
  if (o.op != "download" && o.op != "upload" && o.op != "both" && o.op != "list" && o.op != "first-list" &&
      o.op != "download-tree" && o.op != "upload-tree")
    Usage("--op must be download, upload, both, list, first-list, download-tree or upload-tree");
  if (o.tls < 0 || o.tls > 2) Usage("--tls must be 0, 1 or 2");
  if (o.protocol == 1 && o.tls != 0) Usage("--tls does not apply to SFTP");
  if (o.runs < 1) Usage("--runs must be at least 1");
  if (o.op == "list") {
    if (o.remoteDir.empty() || o.remoteDir[0] != '/') Usage("a listing needs an absolute --remote-dir");
    return o;
  }
  if (o.op == "first-list") {
    if (o.runs != 1) Usage("--op first-list is one connect: no --runs");
    return o;
  }
  if (o.op == "download-tree") {
    if (o.remoteDir.empty() || o.folder.empty() || o.localOut.empty() || o.expectFiles < 0)
      Usage("a tree download needs --remote-dir, --folder, --local-out and --expect-files");
    return o;
  }
  if (o.op == "upload-tree") {
    if (o.remoteDir.empty() || o.localFile.empty() || o.serverCopy.empty() || o.expectFiles < 0)
      Usage("a tree upload needs --local-file, --remote-dir, --server-copy and --expect-files");
    return o;
  }
  const bool down = o.op != "upload";
  const bool up = o.op != "download";
  if (down && (o.remoteFile.empty() || o.localOut.empty()))
    Usage("a download needs --remote-file and --local-out");
  if (up && o.localFile.empty()) Usage("an upload needs --local-file");
  if (o.expectSize < 0 && o.localFile.empty()) Usage("give --expect-size or --local-file");
  return o;
}

// ---------------------------------------------------------------- checks

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// Regular files below `root`, however deep; -1 when it cannot be walked.
int64_t CountFiles(const std::string& root) {
  std::error_code ec;
  int64_t n = 0;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) ++n;
  }
  return ec ? -1 : n;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string Sha256OfFile(const std::string& path) {
  wendmark::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 init");
  std::vector<char> buffer(size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Peak resident set of this process in KiB (the worker thread included).
long PeakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string VmHwm() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      line.erase(0, 6);
      line.erase(0, line.find_first_not_of(" \t"));
      return line;
    }
  }
  return "?";
}

// A folder of our own below TMPDIR, removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      throw std::runtime_error("cannot create a folder like " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------- driver

// The owner's side of the worker: a UI dispatcher whose closures this
// (main) thread runs while it waits, as a window's event loop would, and a
// record of what the events said.
class Driver {
 public:
  Driver(const Options& o, fs::path keyFolder) : o_(o) {
    wendmark::TWorkerOptions options;
    // No opt-in: the certificate is checked for real against SSL_CERT_FILE.
    options.ReadTrustSelfSigned = [] { return false; };
    // Empty for FTP; for SFTP a fresh folder, so the host key is met for the
    // first time and stored, as at a user's first connect.
    options.KeyFolder = std::move(keyFolder);
    worker_ = std::make_unique<TFTPWorker>(
        [this](std::function<void()> f) {
          std::lock_guard lock(mutex_);
          pending_.push_back(std::move(f));
          wake_.notify_all();
        },
        std::move(options));
    // When a command ends is the engine's inside; the benchmark reads it
    // through the same seam as the tests.
    wendmark::CoreOf(*worker_).hooks.afterCommand = [this](const TFTPCommand&) {
      const auto now = SteadyClock::now();
      std::lock_guard lock(mutex_);
      finishedAt_ = now;
      ++finished_;
      wake_.notify_all();
    };
    wendmark::TFTPWorkerEvents events;
    events.OnLog = [this](const std::string& t) {
      logs_.push_back(t);
      if (o_.verbose) std::printf("  log: %s\n", t.c_str());
    };
    events.OnStatus = [this](const std::string& t) {
      if (o_.verbose) std::printf("  status: %s\n", t.c_str());
    };
    events.OnProgress = [this](int64_t done, int64_t total) {
      ++progressEvents_;
      lastProgress_ = done;
      (void)total;
    };
    events.OnConnected = [this](bool c) {
      connected_ = c;
      // What the window does on this event, from the same (owner's) thread.
      if (c && listOnConnect_) {
        auto cmd = std::make_unique<TFTPCommand>();
        cmd->CmdType = wendmark::ftpList;
        Post(std::move(cmd));
      }
    };
    events.OnFileList = [this](wendmark::TFTPListing* list) {
      // When the window would get it; counting and copying come after.
      listedAt_ = SteadyClock::now();
      ++fileLists_;
      listing_.clear();
      gotListing_ = list != nullptr;
      if (!list) return;
      for (const auto& e : *list) {
        if (e.Item) listing_.emplace_back(e.Item->RemoteName, e.Item->Size);
      }
    };
    worker_->Start(std::move(events));
  }

  ~Driver() {
    TFTPWorker::Stop(worker_, [this] { RunPending(); });
    RunPending();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Once set, every connected event posts a listing, as the window does.
  void ListOnConnect() { listOnConnect_ = true; }

  // Posts a command and runs events until the worker has carried it out, and
  // any command an event posted meanwhile; returns the seconds from the post
  // to the end of the last of them.
  double Run(std::unique_ptr<TFTPCommand> cmd) {
    logs_.clear();
    progressEvents_ = 0;
    lastProgress_ = -1;
    const auto start = SteadyClock::now();
    startedAt_ = start;
    Post(std::move(cmd));
    const auto limit = start + kCommandLimit;
    SteadyClock::time_point end;
    for (;;) {
      std::vector<std::function<void()>> run;
      {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, limit, [&] { return !pending_.empty() || finished_ >= posted_; });
        run.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
        pending_.clear();
      }
      // An event may post a command, so done is told after running them.
      for (auto& f : run) f();
      {
        std::lock_guard lock(mutex_);
        if (finished_ >= posted_ && pending_.empty()) {
          end = finishedAt_;
          break;
        }
      }
      if (SteadyClock::now() >= limit) throw std::runtime_error("the command did not finish in 10 minutes");
    }
    return std::chrono::duration<double>(end - start).count();
  }

  double Simple(TFTPCmdType type, std::string remotePath = {}) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = type;
    cmd->RemotePath = std::move(remotePath);
    return Run(std::move(cmd));
  }

  bool connected() const { return connected_; }
  // Listing events so far, and the seconds from the last Run's post to the
  // last of them.
  int fileLists() const { return fileLists_; }
  bool gotListing() const { return gotListing_; }
  double SecondsToListing() const { return std::chrono::duration<double>(listedAt_ - startedAt_).count(); }
  const std::vector<std::string>& logs() const { return logs_; }
  const std::vector<std::pair<std::string, int64_t>>& listing() const { return listing_; }
  int progressEvents() const { return progressEvents_; }
  int64_t lastProgress() const { return lastProgress_; }

  void PrintLogs() const {
    for (const auto& l : logs_) std::printf("  log: %s\n", l.c_str());
  }

 private:
  // Only the owner's thread posts, so posted_ needs no lock.
  void Post(std::unique_ptr<TFTPCommand> cmd) {
    ++posted_;
    worker_->PostCommand(std::move(cmd));
  }

  void RunPending() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mutex_);
      run.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
      pending_.clear();
    }
    for (auto& f : run) f();
  }

  const Options& o_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> pending_;
  int finished_ = 0;
  int posted_ = 0;
  SteadyClock::time_point finishedAt_;
  std::unique_ptr<TFTPWorker> worker_;

  bool connected_ = false;
  bool listOnConnect_ = false;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, int64_t>> listing_;
  int fileLists_ = 0;
  bool gotListing_ = false;
  SteadyClock::time_point startedAt_;
  SteadyClock::time_point listedAt_;
  int progressEvents_ = 0;
  int64_t lastProgress_ = -1;
};

double MegabytesPerSecond(int64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

// SECONDS sorted, not empty.
double MedianOfSorted(const std::vector<double>& seconds) {
  return seconds.size() % 2 ? seconds[seconds.size() / 2]
                            : (seconds[seconds.size() / 2 - 1] + seconds[seconds.size() / 2]) / 2;
}

void PrintSummary(const char* what, std::vector<double> seconds, int64_t bytes) {
  if (seconds.size() < 2) return;
  std::sort(seconds.begin(), seconds.end());
  const double median = MedianOfSorted(seconds);
  std::printf("%s: best %.3f s (%.1f MB/s), median %.3f s (%.1f MB/s) of %zu runs\n", what, seconds.front(),
              MegabytesPerSecond(bytes, seconds.front()), median, MegabytesPerSecond(bytes, median),
              seconds.size());
}

// Checks a transferred file; empty when it is sound, otherwise why not.
std::string CheckFile(const std::string& path, const Options& o, const std::string& sha) {
  const int64_t size = FileSize(path);
  if (size != o.expectSize) {
    return "size " + std::to_string(size) + " of " + path + ", expected " + std::to_string(o.expectSize);
  }
  if (o.hash) {
    const std::string got = Sha256OfFile(path);
    if (got != sha) return "SHA-256 " + got + " of " + path + ", expected " + sha;
  }
  return {};
}

// Counts the entries of the last listing event, if one came after BEFORE
// events; empty when it is what the options expect, otherwise what is wrong.
std::string CheckListing(const Driver& d, const Options& o, int before, int64_t& count, int64_t& dots) {
  count = 0;
  dots = 0;
  if (d.fileLists() == before) return "no listing event";
  if (!d.gotListing()) return "the listing event carried no listing";
  // The parent entry the worker adds, and any "." and ".." the server sends,
  // are not the folder's files.
  for (const auto& e : d.listing()) {
    if (e.first == "." || e.first == "..") {
      ++dots;
    } else {
      ++count;
    }
  }
  if (o.expectEntries >= 0 && count != o.expectEntries) {
    return std::to_string(count) + " entries, expected " + std::to_string(o.expectEntries);
  }
  return {};
}

int Main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  // Real verification of the test server's self-signed certificate: it is
  // trusted as a root, not waved through.
  if (!o.caFile.empty()) ::setenv("SSL_CERT_FILE", o.caFile.c_str(), 1);

  const bool list = o.op == "list";
  const bool firstList = o.op == "first-list";
  const bool tree = o.op == "download-tree" || o.op == "upload-tree";
  std::string sha = o.expectSha256;
  if (!list && !firstList && !tree) {
    if (o.expectSize < 0) o.expectSize = FileSize(o.localFile);
    if (o.expectSize < 0) Usage("cannot read " + o.localFile);
    if (o.hash && sha.empty()) {
      if (o.localFile.empty()) Usage("give --expect-sha256 or --local-file (or --no-hash)");
      sha = Sha256OfFile(o.localFile);
    }
  }
  const bool down = o.op == "download" || o.op == "both";
  const bool up = o.op == "upload" || o.op == "both";
  const bool sftp = o.protocol == 1;
  const char* mode = sftp         ? "SFTP"
                     : o.tls == 0 ? "plain FTP"
                     : o.tls == 1 ? "explicit FTPS"
                                  : "implicit FTPS";

  // Declared before the driver, so it outlives the worker that writes in it.
  std::optional<TempFolder> keys;
  if (sftp) keys.emplace("wendmark-bench-keys-");
  Driver d(o, keys ? keys->path() : fs::path());
  if (firstList) d.ListOnConnect();
  bool ok = true;
  // Peers are timed as whole processes, login included; so is ours.
  double connectSeconds = 0;
  {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = wendmark::ftpConnect;
    cmd->Server = o.host;
    cmd->Port = o.port;
    cmd->Username = o.user;
    cmd->Password = o.password;
    cmd->TLSMode = o.tls;
    cmd->Protocol = o.protocol;
    const double s = d.Run(std::move(cmd));
    connectSeconds = s;
    if (!d.connected()) {
      std::printf("connect to %s:%d (%s) FAILED\n", o.host.c_str(), o.port, mode);
      d.PrintLogs();
      return 1;
    }
    std::printf("connected to %s:%d (%s%s) in %.3f s%s\n", o.host.c_str(), o.port, mode,
                sftp    ? ", host key stored at first contact"
                : o.tls ? ", certificate verified, no self-signed opt-in"
                        : "",
                s, firstList ? ", the first listing's command included" : "");
  }

  if (firstList) {
    int64_t count = 0;
    int64_t dots = 0;
    const std::string problem = CheckListing(d, o, 0, count, dots);
    if (!problem.empty()) {
      std::printf("first listing FAILED: %s\n", problem.c_str());
      d.PrintLogs();
      ok = false;
    } else {
      const double s = d.SecondsToListing();
      std::printf("first listing: %lld entries (and %lld dot entries) %.3f s after the connect's post\n",
                  static_cast<long long>(count), static_cast<long long>(dots), s);
      std::printf("RESULT first-list %.6f %lld\n", s, static_cast<long long>(count));
    }
  }

  if (list) {
    std::vector<double> listTimes;
    int64_t entries = -1;
    for (int run = 1; run <= o.runs; ++run) {
      const int before = d.fileLists();
      const double commandSeconds = d.Simple(wendmark::ftpChangeDir, o.remoteDir);
      int64_t count = 0;
      int64_t dots = 0;
      const std::string problem = CheckListing(d, o, before, count, dots);
      if (!problem.empty()) {
        std::printf("list run %d FAILED after %.3f s: %s\n", run, commandSeconds, problem.c_str());
        d.PrintLogs();
        ok = false;
        continue;
      }
      const double s = d.SecondsToListing();
      entries = count;
      listTimes.push_back(s);
      std::printf(
          "list run %d: %lld entries (and %lld dot entries) of %s in %.3f s to the listing event, "
          "%.3f s to the end of the command\n",
          run, static_cast<long long>(count), static_cast<long long>(dots), o.remoteDir.c_str(), s,
          commandSeconds);
      std::printf("RESULT list %.6f %lld\n", s + connectSeconds, static_cast<long long>(count));
    }
    if (listTimes.size() >= 2) {
      std::sort(listTimes.begin(), listTimes.end());
      std::printf("list: best %.3f s, median %.3f s of %zu runs (%lld entries)\n", listTimes.front(),
                  MedianOfSorted(listTimes), listTimes.size(), static_cast<long long>(entries));
    }
  }

  if (tree) {
    const bool downTree = o.op == "download-tree";
    const std::string arrived = downTree ? (fs::path(o.localOut) / o.folder).string() : o.serverCopy;
    double s = 0;
    if (downTree) {
      // As the window does: the folder's parent is the current folder.
      d.Simple(wendmark::ftpChangeDir, o.remoteDir);
      auto cmd = std::make_unique<TFTPCommand>();
      cmd->CmdType = wendmark::ftpDownload;
      cmd->Folders = {o.folder};
      cmd->LocalPath = o.localOut;
      s = d.Run(std::move(cmd));
    } else {
      auto cmd = std::make_unique<TFTPCommand>();
      cmd->CmdType = wendmark::ftpUpload;
      cmd->LocalPath = o.localFile;
      cmd->RemotePath = o.remoteDir;
      s = d.Run(std::move(cmd));
    }
    const int64_t files = CountFiles(arrived);
    if (files != o.expectFiles) {
      std::printf("%s FAILED after %.3f s: %lld files in %s, expected %lld\n", o.op.c_str(), s,
                  static_cast<long long>(files), arrived.c_str(), static_cast<long long>(o.expectFiles));
      d.PrintLogs();
      ok = false;
    } else {
      std::printf("%s: %lld files in %.3f s = %.0f files/s\n", o.op.c_str(), static_cast<long long>(files), s,
                  s > 0 ? static_cast<double>(files) / s : 0.0);
      std::printf("RESULT %s %.6f %lld\n", o.op.c_str(), s + connectSeconds, static_cast<long long>(files));
    }
  }

  std::vector<double> downTimes, upTimes;
  if (down) {
    for (int run = 1; run <= o.runs; ++run) {
      // A file left there would make the worker pick "name (1)" instead.
      fs::remove(o.localOut);
      auto cmd = std::make_unique<TFTPCommand>();
      cmd->CmdType = wendmark::ftpDownload;
      cmd->RemotePath = o.remoteFile;
      cmd->LocalPath = o.localOut;
      const double s = d.Run(std::move(cmd));
      const std::string problem = CheckFile(o.localOut, o, sha);
      if (!problem.empty()) {
        std::printf("download run %d FAILED after %.3f s: %s\n", run, s, problem.c_str());
        d.PrintLogs();
        ok = false;
      } else {
        downTimes.push_back(s);
        std::printf("download run %d: %lld bytes in %.3f s = %.1f MB/s (%d progress events; size%s ok)\n",
                    run, static_cast<long long>(o.expectSize), s, MegabytesPerSecond(o.expectSize, s),
                    d.progressEvents(), o.hash ? ", SHA-256" : "");
        std::printf("RESULT download %.6f %lld\n", s + connectSeconds, static_cast<long long>(o.expectSize));
      }
      if (!o.keepDownload || run < o.runs) fs::remove(o.localOut);
    }
    PrintSummary("download", downTimes, o.expectSize);
  }

  if (up) {
    const std::string name = fs::path(o.localFile).filename().string();
    // The refresh that ends an upload then lists the target folder, which
    // shows the size the server stored.
    d.Simple(wendmark::ftpChangeDir, o.remoteDir);
    for (int run = 1; run <= o.runs; ++run) {
      if (run > 1) d.Simple(wendmark::ftpDelete, name);
      auto cmd = std::make_unique<TFTPCommand>();
      cmd->CmdType = wendmark::ftpUpload;
      cmd->LocalPath = o.localFile;
      cmd->RemotePath = o.remoteDir;
      const double s = d.Run(std::move(cmd));
      std::string problem;
      const auto& items = d.listing();
      const auto it =
          std::find_if(items.begin(), items.end(), [&](const auto& e) { return e.first == name; });
      if (it == items.end()) {
        problem = name + " missing from the listing after the upload";
      } else if (it->second != o.expectSize) {
        problem = "listed size " + std::to_string(it->second) + ", expected " + std::to_string(o.expectSize);
      } else if (!o.serverCopy.empty()) {
        problem = CheckFile(o.serverCopy, o, sha);
      }
      if (!problem.empty()) {
        std::printf("upload run %d FAILED after %.3f s: %s\n", run, s, problem.c_str());
        d.PrintLogs();
        ok = false;
      } else {
        upTimes.push_back(s);
        std::printf(
            "upload run %d: %lld bytes in %.3f s = %.1f MB/s (%d progress events; listed size%s ok)\n", run,
            static_cast<long long>(o.expectSize), s, MegabytesPerSecond(o.expectSize, s), d.progressEvents(),
            o.serverCopy.empty() ? ""
            : o.hash             ? ", server copy SHA-256"
                                 : ", server copy size");
        std::printf("RESULT upload %.6f %lld\n", s + connectSeconds, static_cast<long long>(o.expectSize));
      }
    }
    PrintSummary("upload", upTimes, o.expectSize);
  }

  d.Simple(wendmark::ftpDisconnect);
  const long peak = PeakRssKiB();
  std::printf("peak resident memory: %.1f MiB (ru_maxrss %ld KiB, VmHWM %s)\n",
              static_cast<double>(peak) / 1024, peak, VmHwm().c_str());
  std::printf("PEAK_RSS_KIB %ld\n", peak);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wendmark_bench: %s\n", e.what());
    return 1;
  }
}
