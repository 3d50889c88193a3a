// The client as built, crashed while it shows a stored password, by a user
// who raised the core dump limit before starting it: no core dump is written,
// and no file left in its working folder holds the password.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"
#include "platform/unique_fd.h"
#include "settings/data_locations.h"
#include "settings/password.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"

namespace fs = std::filesystem;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;
using wendmark::testing::WriteText;

namespace {

// The password as a QString holds it (UTF-16LE); ASCII only.
std::string Utf16(const std::string& ascii) {
  // Each ASCII character becomes its own byte followed by a zero byte: "pw" turns into 70 00 77
  // 00.
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// True when the writable memory of process `pid` holds `needle` now.
bool MemoryHolds(pid_t pid, const std::string& needle) {
  // Walks the regions listed in maps and reads the writable ones through mem, where a file offset
  // is an address in the process. A mem file that cannot be opened gives false, the same answer as
  // a needle not found.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  wendmark::platform::UniqueFd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY));
  if (!mem) return false;
  std::string line;
  std::vector<char> chunk(1 << 20);
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    // A line such as "1000-3000 rw-p ..." gives start 0x1000, end 0x3000 and perms "rw-p", whose
    // second character tells whether the region is writable.
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3 || perms[1] != 'w') continue;
    std::string tail;
    for (unsigned long long at = start; at < end;) {
      const size_t want = static_cast<size_t>(std::min<unsigned long long>(chunk.size(), end - at));
      const ssize_t got = ::pread(mem.Get(), chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      std::string window = tail + std::string(chunk.data(), static_cast<size_t>(got));
      if (window.find(needle) != std::string::npos) return true;
      // Carries the last needle.size() bytes into the next window, so a match cut by a chunk
      // border is still found: with a 26-byte needle split 10 and 16, the tail holds the first 10
      // and the next chunk the other 16.
      tail = window.substr(window.size() - std::min(window.size(), needle.size()));
      at += static_cast<unsigned long long>(got);
    }
  }
  return false;
}

// Raises this process's core dump limit to its hard limit while it lives, so
// that the programs it starts begin with core dumps enabled.
class CoreDumpsEnabled {
 public:
  // A process may raise its soft limit up to the hard one without privileges. With a hard limit of
  // 0 nothing is gained, and the control run in the test then finds no dump and skips.
  CoreDumpsEnabled() {
    ::getrlimit(RLIMIT_CORE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_CORE, &raised);
  }
  ~CoreDumpsEnabled() { ::setrlimit(RLIMIT_CORE, &saved_); }

 private:
  rlimit saved_{};
};

struct Crash {
  bool ready = false;  // `ready` said so before the crash
  bool dumped = false;
  bool passwordInAFile = false;
};

// Starts `program` in `folder`, waits until `ready` says so, crashes it.
Crash StartAndCrash(const fs::path& program, const fs::path& folder, const std::vector<std::string>& env,
                    const std::vector<std::string>& arguments, const std::function<bool(pid_t)>& ready,
                    const std::vector<std::string>& secrets) {
  Crash crash;
  pid_t pid = -1;
  {
    // Lives only across Spawn: the child keeps the raised limit it inherited, while this process
    // gets its old one back at the closing brace.
    CoreDumpsEnabled enabled;
    wendmark::platform::SpawnRequest request;
    request.program = program;
    request.arguments = arguments;
    request.workingFolder = folder;
    request.environment = env;
    pid = wendmark::platform::Spawn(request);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(crash.ready = ready(pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGABRT);
  // The kernel finishes a core file before the wait reports the death, so the search of the folder
  // below must come after this.
  const int status = wendmark::platform::WaitForChild(pid);
  // WCOREDUMP means something only for a process ended by a signal, so WIFSIGNALED is tested
  // first.
  crash.dumped = WIFSIGNALED(status) && WCOREDUMP(status);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string content = ReadText(entry.path());
    for (const std::string& secret : secrets) {
      if (content.find(secret) != std::string::npos) crash.passwordInAFile = true;
    }
  }
  return crash;
}

}  // namespace

class ClientCoreDumpTest : public QObject {
  Q_OBJECT

 private slots:
  void ACrashLeavesNoCoreWithThePassword() {
    TempFolder root;
    const fs::path app = root.Path() / "app";
    // The client's working folder, empty at the start and apart from app, so the search for the
    // password covers only what the run leaves there.
    const fs::path cores = root.Path() / "cores";
    fs::create_directories(app);
    fs::create_directories(cores);

    // Does this machine write core dumps at all when the limit allows them?
    TempFolder control;
    // sleep counts as ready at once and has no secrets to look for; only its dumped flag matters.
    // If even this process leaves no dump, a missing dump of the client would prove nothing.
    const Crash plain = StartAndCrash("/bin/sleep", control.Path(), wendmark::platform::CurrentEnvironment(),
                                      {"600"}, [](pid_t) { return true; }, {});
    if (!plain.dumped) QSKIP("this machine writes no core dumps even when the limit allows them");

    const fs::path client = app / "Wendmark";
    fs::copy_file(WENDMARK_CLIENT, client);
    fs::permissions(client, static_cast<fs::perms>(0755));
    wendmark::settings::DataLocations locations;
    locations.programFolder = app;
    locations.homeFolder = root.Path() / "home";
    locations.dataHome = root.Path() / "data";
    locations.configHome = root.Path() / "config";
    fs::create_directories(locations.homeFolder);
    const std::string password = "pw-" + std::to_string(::getpid()) + "-Kx7q";
    // Protected with the key file that locations leads to. The HOME and XDG entries set below must
    // name the same folders, or the client would look for its data elsewhere.
    const std::string stored =
        wendmark::settings::ProtectPassword(password, wendmark::settings::ProtectionKeyFile(locations));
    WriteText(app / "settings.ini",
              "[Connection]\nServer=127.0.0.1\nUser=alice\nPassDPAPI=" + stored + "\nProtocol=0\n");

    std::vector<std::string> env = wendmark::platform::CurrentEnvironment();
    wendmark::platform::SetEnvironmentEntry(env, "QT_QPA_PLATFORM", "offscreen");
    wendmark::platform::SetEnvironmentEntry(env, "HOME", locations.homeFolder.string());
    wendmark::platform::SetEnvironmentEntry(env, "XDG_DATA_HOME", locations.dataHome.string());
    wendmark::platform::SetEnvironmentEntry(env, "XDG_CONFIG_HOME", locations.configHome.string());
    const std::string shown = Utf16(password);
    // The memory is searched for the QString form only, the files for both forms, since a dump
    // could hold either.
    const Crash crash = StartAndCrash(client, cores, env, {},
                                      [&](pid_t pid) { return MemoryHolds(pid, shown); }, {password, shown});
    // Checked first: if the password never got into memory, the other two checks could pass
    // without having tested anything.
    QVERIFY2(crash.ready, "the password never appeared in the client's memory");
    QVERIFY2(!crash.dumped, "the kernel wrote a core dump of the client");
    QVERIFY2(!crash.passwordInAFile, "a file in the client's working folder holds the password");
  }
};

QTEST_MAIN(ClientCoreDumpTest)
#include "client_core_dump_test.moc"
