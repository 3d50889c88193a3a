// The default replies follow vsftpd's wording; RFC 959 (commands), RFC 2428
// (EPSV), RFC 3659 (SIZE, REST, MLSD).
#include "tests/support/scripted_ftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace wendmark::testing {
namespace {

using std::chrono::milliseconds;

// How long a data connection or transfer may keep the server waiting before
// it gives up: generous, since machines are noisy.
constexpr int kDataWaitMs = 10'000;
// Checked before more is read, so the buffer can exceed it by at most one chunk. A client that
// sends this much without a line end loses its connection.
constexpr std::size_t kMaxLine = 64 * 1024;

// Sole owner of a descriptor, where -1 means none. A move leaves -1 behind, so each descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check a move onto itself would close the descriptor it is meant to keep.
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads errno, so it must be called directly after the failing call, before anything else can
// change it.
[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A listener on 127.0.0.1 with an ephemeral port.
Fd ListenLoopback(uint16_t* port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) ThrowErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, so servers in parallel tests don't collide.
  // getsockname below finds out which it was.
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ThrowErrno("bind");
  if (::listen(fd.get(), 16) != 0) ThrowErrno("listen");
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) ThrowErrno("getsockname");
  *port = ntohs(address.sin_port);
  return fd;
}

std::string Upper(std::string text) {
  // The parameter is unsigned because toupper is undefined for negative values, which bytes above
  // 127 would be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// ARGUMENT resolved against CWD, with "." and ".." applied; always absolute.
std::string ResolvePath(const std::string& cwd, const std::string& argument) {
  // With "/a/b" as the current folder, "../c" is joined to "/a/b/../c" and comes out as "/a/c". An
  // empty argument gives the current folder itself.
  const std::string joined = !argument.empty() && argument[0] == '/' ? argument : cwd + "/" + argument;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    const std::size_t slash = std::min(joined.find('/', pos), joined.size());
    const std::string part = joined.substr(pos, slash - pos);
    if (part == "..") {
      // At the root there is nothing to remove, so "/.." stays "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string path;
  for (const auto& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/". Loops that climb the tree therefore stop at
// the root.
std::string Parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

struct ScriptedFtpServer::Impl {
  // Guards the state shared by the test's thread, the acceptor and the workers. It isn't
  // recursive, and it isn't held while replies or file data are sent, so a slow client can't block
  // the accessors.
  mutable std::mutex mutex;
  // Signalled when a connection ends or a command line arrives.
  mutable std::condition_variable changed;
  bool stopping = false;
  Fd listener;
  uint16_t port = 0;
  // Written once at shutdown and never drained: every poll() sees it.
  Fd wake_read;
  Fd wake_write;
  std::thread acceptor;
  std::vector<std::thread> workers;
  // Raised by the acceptor before the worker starts and lowered by the worker as its last act.
  std::size_t live_connections = 0;
  // Sockets a blocked thread may be waiting on; shut down at stop so sends
  // blocked on a client that stopped reading return too.
  std::set<int> live_fds;
  // Each live control connection's socket, by its index.
  std::map<std::size_t, int> control_fds;

  std::vector<std::string> features{"EPSV", "PASV", "SIZE", "REST STREAM", "UTF8"};
  std::map<std::string, std::string> lists;
  std::map<std::string, std::string> mlsds;
  std::map<std::string, std::string> files;
  // The root is there from the start, so CWD to "/" and MKD directly below it work on an empty
  // server.
  std::set<std::string> folders{"/"};
  std::map<std::string, Handler> handlers;
  // Zero means no limit.
  std::size_t max_logins = 0;
  int login_refusal = 530;
  // Logins held by live connections, by user name. A connection gives its own back when it ends.
  std::map<std::string, std::size_t> logins;
  // One list per accepted connection, and the position is the connection's index. Lists are kept
  // after a connection ends, so tests can still read them and indexes don't shift.
  std::vector<std::vector<std::string>> commands;

  void AcceptLoop();
  void Serve(Fd control, std::size_t index);

  // True when FD is readable; false at stop or after TIMEOUT_MS (-1: none).
  bool WaitReadable(int fd, int timeout_ms) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, timeout_ms);
      // A signal restarts the wait with the full timeout.
      if (n < 0 && errno == EINTR) continue;
      // Stopping wins over data that is ready at the same moment, so a busy client can't delay
      // shutdown.
      if (n <= 0 || (fds[1].revents & POLLIN) != 0) return false;
      // A hang-up or error counts as readable, so the caller goes on to its socket call and learns
      // of it there instead of waiting longer.
      return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
  }

  void AddFolderLocked(const std::string& path) {
    // Adds the folder and then its parents, up to the first one already known: "/a/b/c" on an
    // empty server adds "/a/b/c", "/a/b" and "/a", then stops at "/". The caller must hold the
    // mutex.
    for (std::string folder = path; folders.insert(folder).second && folder != "/";) folder = Parent(folder);
  }
};

namespace {

// A socket known to the server while it lives, so shutdown can unblock it.
class TrackedFd {
 public:
  TrackedFd(ScriptedFtpServer::Impl& server, Fd fd) : server_(server), fd_(std::move(fd)) {
    std::lock_guard lock(server_.mutex);
    // The destructor shuts down only the sockets it finds in live_fds. One registered after that
    // would be missed, so it is shut down here, under the same lock.
    if (server_.stopping) ::shutdown(fd_.get(), SHUT_RDWR);
    server_.live_fds.insert(fd_.get());
  }
  ~TrackedFd() {
    std::lock_guard lock(server_.mutex);
    // The entry goes before the member fd_ closes the descriptor. In the other order the system
    // could reuse the number and a shutdown would hit an unrelated socket.
    server_.live_fds.erase(fd_.get());
  }
  TrackedFd(const TrackedFd&) = delete;
  TrackedFd& operator=(const TrackedFd&) = delete;
  int get() const { return fd_.get(); }

 private:
  ScriptedFtpServer::Impl& server_;
  Fd fd_;
};

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error return. Otherwise SIGPIPE
    // would end the whole test program.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One client's session, created and run on its own worker thread. Its own members need no lock
// because only that thread uses them, while everything reached through server_ is shared and does.
// Run reads the lines, Dispatch picks a scripted handler or RunDefault, and both answer through
// the Session methods.
class Connection final : public ScriptedFtpServer::Session {
 public:
  Connection(ScriptedFtpServer::Impl& server, Fd control, std::size_t index)
      : server_(server), control_(server, std::move(control)), index_(index) {
    // Turns off the kernel's delay for small writes, so the pieces of SendChunks leave separately
    // rather than being held back until earlier ones are acknowledged.
    const int on = 1;
    ::setsockopt(control_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(server_.mutex);
    server_.control_fds[index_] = control_.get();
  }

  ~Connection() {
    {
      std::lock_guard lock(server_.mutex);
      // Done before control_ closes its socket, so Drop can't reach a descriptor number that has
      // been reused.
      server_.control_fds.erase(index_);
    }
    // Empty unless a PASS succeeded, so refused connections give back nothing.
    if (!logged_in_user_.empty()) {
      std::lock_guard lock(server_.mutex);
      --server_.logins[logged_in_user_];
    }
  }

  void Run() {
    // The greeting takes the same route as a command, so a test can script it too. It isn't
    // recorded among the commands.
    Dispatch(ScriptedFtpServer::kGreeting, "");
    std::string line;
    while (!closing_ && ReadLine(&line)) {
      {
        std::lock_guard lock(server_.mutex);
        // Recorded before it is answered, so WaitForCommand can return while the handler is still
        // running or holding back its reply.
        server_.commands[index_].push_back(line);
      }
      server_.changed.notify_all();
      const std::size_t space = line.find(' ');
      // A line without a space is all verb, since substr accepts npos as a length. Only the verb
      // is upper-cased; the argument keeps its case and any further spaces.
      const std::string verb = Upper(line.substr(0, space));
      const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
      Dispatch(verb, argument);
    }
  }

  std::size_t index() const override { return index_; }

  void Reply(int code, std::string_view text) override {
    SendRaw(std::to_string(code) + " " + std::string(text) + "\r\n");
  }

  void ReplyLines(int code, const std::vector<std::string>& lines) override {
    // The multi-line form needs separate first and last lines, so one line, or none, becomes an
    // ordinary reply.
    if (lines.size() < 2) {
      Reply(code, lines.empty() ? "" : lines.front());
      return;
    }
    // The hyphen after the code opens a multi-line reply and the space in the last line closes it:
    // "211-Features:", " SIZE", "211 End". Lines between go out as given, without the code.
    std::string text = std::to_string(code) + "-" + lines.front() + "\r\n";
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) text += lines[i] + "\r\n";
    text += std::to_string(code) + " " + lines.back() + "\r\n";
    SendRaw(text);
  }

  void SendRaw(std::string_view bytes) override { SendAll(control_.get(), bytes); }

  void SendChunks(const std::vector<std::string>& chunks, milliseconds pause) override {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // The pause falls between chunks, so neither the first nor the end of the call is delayed.
      if (i > 0) std::this_thread::sleep_for(pause);
      SendRaw(chunks[i]);
    }
  }

  // Only sets a flag: the running handler finishes, then Run leaves its loop and the socket closes
  // with the connection. Lines already buffered are not answered.
  void Close() override { closing_ = true; }

  uint16_t OpenPassive() override {
    uint16_t port = 0;
    // Replaces any listener still pending, so only the port named last can be used.
    passive_ = std::make_unique<TrackedFd>(server_, ListenLoopback(&port));
    return port;
  }

  bool SendData(std::string_view bytes) override {
    auto data = AcceptData();
    // The data connection closes on return, which is how FTP's stream mode marks the end of a
    // file. A caller that sends 226 afterwards therefore does so with the data already ended.
    return data && SendAll(data->get(), bytes);
  }

  bool TrickleData(std::string_view bytes, milliseconds pause) override {
    auto data = AcceptData();
    if (!data) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(pause);
      // Fails as soon as the client is gone, instead of pausing for each remaining byte.
      if (!SendAll(data->get(), bytes.substr(i, 1))) return false;
    }
    return true;
  }

  void HoldUntilTheEnd() override {
    std::unique_lock lock(server_.mutex);
    // The time limit frees the worker even if the server isn't stopped. The condition is only
    // `stopping`, so commands arriving on other connections don't end the wait.
    server_.changed.wait_for(lock, std::chrono::seconds(60), [this] { return server_.stopping; });
  }

  std::optional<std::string> ReceiveData() override {
    auto data = AcceptData();
    if (!data) return std::nullopt;
    std::string received;
    char buffer[64 * 1024];
    for (;;) {
      // The limit applies to each wait, not to the whole upload, so a slow client is fine as long
      // as it keeps sending.
      if (!server_.WaitReadable(data->get(), kDataWaitMs)) return std::nullopt;
      const ssize_t n = ::recv(data->get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      // Only an orderly close by the client counts as a complete upload. A timeout, an error or
      // the server stopping gives no value, even if some bytes have arrived.
      if (n == 0) return received;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void RunDefault(const std::string& verb, const std::string& argument) override;

 private:
  void Dispatch(const std::string& verb, const std::string& argument) {
    ScriptedFtpServer::Handler handler;
    {
      std::lock_guard lock(server_.mutex);
      const auto it = server_.handlers.find(verb);
      // The handler is copied, so On may replace the entry while this copy is running.
      if (it != server_.handlers.end()) handler = it->second;
    }
    // Called without the lock: a handler may use the server's accessors.
    if (handler) {
      handler(*this, argument);
    } else {
      RunDefault(verb, argument);
    }
  }

  bool ReadLine(std::string* line) {
    for (;;) {
      // Looks at the buffer before the socket: a client may send several commands at once, and the
      // ones after the first are already here.
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buffer_.erase(0, end + 1);
        return true;
      }
      if (buffer_.size() > kMaxLine || !server_.WaitReadable(control_.get(), -1)) return false;
      char chunk[4096];
      const ssize_t n = ::recv(control_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The data connection of the pending passive listener, which is used up.
  std::unique_ptr<TrackedFd> AcceptData() {
    // Taking the listener into a local closes it on every way out. Each EPSV or PASV thus serves
    // one data connection, and a second transfer needs a new one.
    const std::unique_ptr<TrackedFd> listener = std::move(passive_);
    if (!listener || !server_.WaitReadable(listener->get(), kDataWaitMs)) return nullptr;
    Fd data(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!data.valid()) return nullptr;
    return std::make_unique<TrackedFd>(server_, std::move(data));
  }

  // 150, the data connection, 226; the replies a plain server sends around a transfer.
  void Transfer(std::string_view opening, std::string_view bytes) {
    // Checked before the 150, since a client that has seen 150 goes on to expect a data
    // connection.
    if (!passive_) {
      Reply(425, "Use PORT or PASV first.");
      return;
    }
    Reply(150, opening);
    if (SendData(bytes)) {
      Reply(226, "Transfer complete.");
    } else {
      Reply(425, "Failed to establish connection.");
    }
  }

  // STOR and APPE share this. The whole upload is received before the file is touched, so a broken
  // transfer leaves the old content as it was.
  void Store(const std::string& path, bool append) {
    if (!passive_) {
      Reply(425, "Use PORT or PASV first.");
      return;
    }
    // A restart offset serves one transfer and is then back to 0. APPE uses it up without applying
    // it.
    const uint64_t offset = std::exchange(rest_, 0);
    Reply(150, "Ok to send data.");
    const std::optional<std::string> received = ReceiveData();
    if (!received) {
      Reply(426, "Failure reading network stream.");
      return;
    }
    {
      std::lock_guard lock(server_.mutex);
      // Creates the entry if the file is new. With "abcdef" stored, REST 4 and an upload of "XY"
      // give "abcdXY"; without REST the offset is 0 and the old content goes completely.
      std::string& content = server_.files[path];
      // Like a file on disk: a restart offset past the end leaves a gap of zeros.
      if (!append) content.resize(offset);
      content += *received;
      server_.AddFolderLocked(Parent(path));
    }
    Reply(226, "Transfer complete.");
  }

  // The listing folder of LIST/MLSD: options such as "-a" are skipped.
  std::string ListingFolder(const std::string& argument) const {
    std::string target = argument;
    // "-a /pub" leaves "/pub", while "-la" alone leaves nothing and means the current folder.
    while (!target.empty() && target[0] == '-') {
      const std::size_t space = target.find(' ');
      target = space == std::string::npos ? "" : target.substr(space + 1);
    }
    return target.empty() ? cwd_ : ResolvePath(cwd_, target);
  }

  ScriptedFtpServer::Impl& server_;
  TrackedFd control_;
  std::size_t index_;
  std::unique_ptr<TrackedFd> passive_;
  std::string buffer_;
  std::string cwd_ = "/";
  std::string user_;
  std::string logged_in_user_;
  uint64_t rest_ = 0;
  bool closing_ = false;
};

void Connection::RunDefault(const std::string& verb, const std::string& argument) {
  // Worked out for every verb, even those whose argument isn't a path, which does no harm because
  // nothing is looked up or changed here.
  const std::string path = ResolvePath(cwd_, argument);
  if (verb == ScriptedFtpServer::kGreeting) {
    Reply(220, "(scripted FTP server)");
  } else if (verb == "USER") {
    user_ = argument;
    Reply(331, "Please specify the password.");
  } else if (verb == "PASS") {
    bool refused = false;
    int code = 0;
    {
      std::lock_guard lock(server_.mutex);
      // With a limit of 2, the third connection logging in under the same name is refused until
      // one of the others ends. The check and the count below happen under one lock, so two logins
      // at once can't both take the last place.
      refused = server_.max_logins > 0 && server_.logins[user_] >= server_.max_logins;
      code = server_.login_refusal;
      // A repeated PASS on a connection that is already logged in isn't counted again, matching
      // the single decrement in the destructor.
      if (!refused && logged_in_user_.empty()) {
        ++server_.logins[user_];
        logged_in_user_ = user_;
      }
    }
    if (!refused) {
      Reply(230, "Login successful.");
    } else {
      Reply(code, "There are too many connections from your login.");
      // Code 421 says that the server is closing the control connection, so it does. After other
      // codes the client may try again on the same one.
      if (code == 421) Close();
    }
  } else if (verb == "SYST") {
    Reply(215, "UNIX Type: L8");
  } else if (verb == "FEAT") {
    std::vector<std::string> lines{"Features:"};
    {
      std::lock_guard lock(server_.mutex);
      // The leading space is part of the FEAT format and sets features apart from the first and
      // last line.
      for (const auto& feature : server_.features) lines.push_back(" " + feature);
    }
    lines.push_back("End");
    ReplyLines(211, lines);
  } else if (verb == "OPTS") {
    if (Upper(argument) == "UTF8 ON") {
      Reply(200, "Always in UTF8 mode.");
    } else {
      Reply(501, "Option not understood.");
    }
  } else if (verb == "TYPE") {
    // The type is acknowledged but not remembered: transfers send the stored bytes unchanged in
    // either mode.
    const std::string type = Upper(argument);
    if (type == "A" || type == "A N") {
      Reply(200, "Switching to ASCII mode.");
    } else if (type == "I" || type == "L 8") {
      Reply(200, "Switching to Binary mode.");
    } else {
      Reply(500, "Unrecognised TYPE command.");
    }
  } else if (verb == "PWD" || verb == "XPWD") {
    Reply(257, "\"" + cwd_ + "\" is the current directory");
  } else if (verb == "CWD" || verb == "CDUP") {
    // CDUP ignores its argument and goes to the parent. From "/" it succeeds and stays there.
    const std::string target = verb == "CDUP" ? Parent(cwd_) : path;
    bool exists = false;
    {
      std::lock_guard lock(server_.mutex);
      exists = server_.folders.count(target) > 0;
    }
    if (exists) {
      cwd_ = target;
      Reply(250, "Directory successfully changed.");
    } else {
      Reply(550, "Failed to change directory.");
    }
  } else if (verb == "EPSV") {
    // Only the port is given, because the client reuses the address of its control connection.
    Reply(229, "Entering Extended Passive Mode (|||" + std::to_string(OpenPassive()) + "|)");
  } else if (verb == "PASV") {
    Reply(227, ScriptedFtpServer::PasvReply("127.0.0.1", OpenPassive()));
  } else if (verb == "LIST" || verb == "MLSD") {
    std::string text;
    {
      std::lock_guard lock(server_.mutex);
      const auto& listings = verb == "LIST" ? server_.lists : server_.mlsds;
      const auto it = listings.find(ListingFolder(argument));
      // A folder without a prepared listing isn't an error: the transfer runs and carries no
      // bytes.
      if (it != listings.end()) text = it->second;
    }
    Transfer("Here comes the directory listing.", text);
  } else if (verb == "RETR") {
    std::optional<std::string> content;
    {
      std::lock_guard lock(server_.mutex);
      const auto it = server_.files.find(path);
      // Copied under the lock and sent without it, so a test may change the file during a slow
      // transfer without affecting what is sent.
      if (it != server_.files.end()) content = it->second;
    }
    const uint64_t offset = std::exchange(rest_, 0);
    if (!content) {
      Reply(550, "Failed to open file.");
    } else if (offset > content->size()) {
      Reply(550, "Failed to seek.");
    } else {
      Transfer("Opening BINARY mode data connection for " + argument + " (" +
                   std::to_string(content->size()) + " bytes).",
               std::string_view(*content).substr(offset));
    }
  } else if (verb == "STOR" || verb == "APPE") {
    Store(path, verb == "APPE");
  } else if (verb == "REST") {
    try {
      // stoull throws for text that doesn't start with a number or is too large, and then rest_
      // keeps its earlier value. The offset waits for the next transfer.
      rest_ = std::stoull(argument);
      Reply(350, "Restart position accepted (" + std::to_string(rest_) + ").");
    } catch (const std::exception&) {
      Reply(501, "Bad REST argument.");
    }
  } else if (verb == "SIZE") {
    std::optional<std::size_t> size;
    {
      std::lock_guard lock(server_.mutex);
      const auto it = server_.files.find(path);
      if (it != server_.files.end()) size = it->second.size();
    }
    if (size) {
      Reply(213, std::to_string(*size));
    } else {
      Reply(550, "Could not get file size.");
    }
  } else if (verb == "MKD" || verb == "RMD" || verb == "DELE") {
    bool done = false;
    {
      std::lock_guard lock(server_.mutex);
      if (verb == "MKD") {
        // The parent must exist and the folder must be new. Because of the short circuit, a
        // missing parent means nothing is inserted.
        done = server_.folders.count(Parent(path)) > 0 && server_.folders.insert(path).second;
      } else if (verb == "RMD") {
        done = path != "/" && server_.folders.erase(path) > 0;
      } else {
        done = server_.files.erase(path) > 0;
      }
    }
    if (verb == "MKD") {
      done ? Reply(257, "\"" + path + "\" created") : Reply(550, "Create directory operation failed.");
    } else if (verb == "RMD") {
      done ? Reply(250, "Remove directory operation successful.")
           : Reply(550, "Remove directory operation failed.");
    } else {
      done ? Reply(250, "Delete operation successful.") : Reply(550, "Delete operation failed.");
    }
  } else if (verb == "NOOP") {
    Reply(200, "NOOP ok.");
  } else if (verb == "ABOR") {
    // Closes a listener no client has connected to yet. Transfers run to their end before the next
    // command is read, so none can be under way here.
    passive_.reset();
    Reply(225, "No transfer to ABOR.");
  } else if (verb == "QUIT") {
    Reply(221, "Goodbye.");
    Close();
  } else {
    Reply(500, "Unknown command.");
  }
}

}  // namespace

void ScriptedFtpServer::Impl::AcceptLoop() {
  for (;;) {
    // Returns false here only for a stop or a failed poll, since there is no time limit.
    if (!WaitReadable(listener.get(), -1)) return;
    Fd control(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The client may be gone again between the poll and the accept, which is no reason to stop
    // listening.
    if (!control.valid()) continue;
    std::lock_guard lock(mutex);
    if (stopping) return;
    // The index and its command list are made under the lock before the worker starts, so the
    // worker can append to its list straight away.
    const std::size_t index = commands.size();
    commands.emplace_back();
    ++live_connections;
    workers.emplace_back([this, index](Fd fd) { Serve(std::move(fd), index); }, std::move(control));
  }
}

void ScriptedFtpServer::Impl::Serve(Fd control, std::size_t index) {
  {
    // The inner scope ends the connection, with its sockets closed and its login given back,
    // before it is counted as finished. A test that returns from WaitUntilIdle thus finds the
    // login places free. The destructor also takes the mutex, so it must run before the lock
    // below.
    Connection connection(*this, std::move(control), index);
    connection.Run();
  }
  std::lock_guard lock(mutex);
  --live_connections;
  changed.notify_all();
}

ScriptedFtpServer::ScriptedFtpServer() : impl_(std::make_unique<Impl>()) {
  impl_->listener = ListenLoopback(&impl_->port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) ThrowErrno("pipe2");
  impl_->wake_read = Fd(pipe_fds[0]);
  impl_->wake_write = Fd(pipe_fds[1]);
  // Started last, because the thread uses the listener and the wake pipe at once. It keeps a plain
  // pointer, which stays valid because the destructor joins the thread before impl_ goes.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set together with the shutdowns under one lock, so a socket is either in the set now or sees
    // the flag when it registers. Shutting down rather than closing leaves each descriptor to its
    // owner.
    impl_->stopping = true;
    for (const int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();  // releases handlers that hold a reply
  // One byte is enough for all threads, as nobody reads it. It wakes the acceptor, whose listener
  // isn't in live_fds, and any worker waiting in poll.
  const char wake = 1;
  while (::write(impl_->wake_write.get(), &wake, 1) < 0 && errno == EINTR) {
  }
  // The workers can be joined only after this, since the acceptor may still be adding to the list.
  impl_->acceptor.join();
  // The acceptor has ended, so no worker is added any more.
  for (auto& worker : impl_->workers) worker.join();
}

uint16_t ScriptedFtpServer::port() const { return impl_->port; }

void ScriptedFtpServer::SetFeatures(std::vector<std::string> features) {
  std::lock_guard lock(impl_->mutex);
  impl_->features = std::move(features);
}

void ScriptedFtpServer::SetList(const std::string& folder, std::string text) {
  std::lock_guard lock(impl_->mutex);
  // Stored under the resolved path, so "pub", "/pub" and "/pub/" name the same folder and match
  // what LIST looks up.
  const std::string path = ResolvePath("/", folder);
  impl_->lists[path] = std::move(text);
  impl_->AddFolderLocked(path);
}

void ScriptedFtpServer::SetMlsd(const std::string& folder, std::string text) {
  std::lock_guard lock(impl_->mutex);
  const std::string path = ResolvePath("/", folder);
  impl_->mlsds[path] = std::move(text);
  impl_->AddFolderLocked(path);
}

void ScriptedFtpServer::SetFile(const std::string& path, std::string content) {
  std::lock_guard lock(impl_->mutex);
  const std::string resolved = ResolvePath("/", path);
  impl_->files[resolved] = std::move(content);
  // The folders above the file are added as well, so a client can change into them without further
  // setup.
  impl_->AddFolderLocked(Parent(resolved));
}

void ScriptedFtpServer::AddFolder(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->AddFolderLocked(ResolvePath("/", path));
}

std::optional<std::string> ScriptedFtpServer::File(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->files.find(ResolvePath("/", path));
  if (it == impl_->files.end()) return std::nullopt;
  return it->second;
}

bool ScriptedFtpServer::HasFolder(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->folders.count(ResolvePath("/", path)) > 0;
}

void ScriptedFtpServer::On(const std::string& verb, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Commands are looked up in upper case, so "retr" and "RETR" set the same handler. The
  // greeting's key is kept as it is, because Run dispatches it without converting it.
  impl_->handlers[verb == kGreeting ? verb : Upper(verb)] = std::move(handler);
}

void ScriptedFtpServer::LimitLoginsPerUser(std::size_t max, int refusal_code) {
  std::lock_guard lock(impl_->mutex);
  impl_->max_logins = max;
  impl_->login_refusal = refusal_code;
}

void ScriptedFtpServer::Drop(std::size_t index) {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->control_fds.find(index);
  // Only shuts the socket down. The worker's read then reports the end and the worker cleans up
  // itself. An index that is unknown or already finished does nothing.
  if (it != impl_->control_fds.end()) ::shutdown(it->second, SHUT_RDWR);
}

std::vector<std::string> ScriptedFtpServer::Commands(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return index < impl_->commands.size() ? impl_->commands[index] : std::vector<std::string>{};
}

std::vector<std::vector<std::string>> ScriptedFtpServer::AllCommands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}

std::size_t ScriptedFtpServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands.size();
}

bool ScriptedFtpServer::WaitUntilIdle(milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // True at once if no client has connected yet, so a test should first make sure the connection
  // it means has been accepted.
  return impl_->changed.wait_for(lock, limit, [this] { return impl_->live_connections == 0; });
}

bool ScriptedFtpServer::WaitForCommand(std::size_t index, const std::string& line, milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    // A connection that hasn't been accepted yet is simply waited for.
    if (index >= impl_->commands.size()) return false;
    const auto& lines = impl_->commands[index];
    // The whole line must match, case included and without the line end: "RETR a.txt" doesn't
    // match "retr a.txt". Lines that arrived before the call count too.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

ScriptedFtpServer::Handler ScriptedFtpServer::Reply(int code, std::string text) {
  // The text is held by the handler itself, so the handler can be registered for several verbs and
  // called repeatedly.
  return [code, text = std::move(text)](Session& session, const std::string&) { session.Reply(code, text); };
}

ScriptedFtpServer::Handler ScriptedFtpServer::ReplyAndClose(int code, std::string text) {
  return [code, text = std::move(text)](Session& session, const std::string&) {
    session.Reply(code, text);
    session.Close();
  };
}

ScriptedFtpServer::Handler ScriptedFtpServer::CloseConnection() {
  return [](Session& session, const std::string&) { session.Close(); };
}

ScriptedFtpServer::Handler ScriptedFtpServer::SendChunks(std::vector<std::string> chunks,
                                                         milliseconds pause) {
  return [chunks = std::move(chunks), pause](Session& session, const std::string&) {
    session.SendChunks(chunks, pause);
  };
}

ScriptedFtpServer::Handler ScriptedFtpServer::PasvNaming(std::string ipv4) {
  return [ipv4 = std::move(ipv4)](Session& session, const std::string&) {
    session.Reply(227, PasvReply(ipv4, session.OpenPassive()));
  };
}

std::string ScriptedFtpServer::PasvReply(std::string_view ipv4, uint16_t port) {
  std::string hosts(ipv4);
  std::replace(hosts.begin(), hosts.end(), '.', ',');
  // The port is split into two bytes: 50000 becomes 195 and 80, since 195 * 256 + 80 = 50000, and
  // the reply ends in "(127,0,0,1,195,80).".
  return "Entering Passive Mode (" + hosts + "," + std::to_string(port / 256) + "," +
         std::to_string(port % 256) + ").";
}

}  // namespace wendmark::testing
