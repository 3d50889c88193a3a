/*
 * Starts a Python web server as a child process and controls it through a shared folder. The
 * constructor spawns it, waits for the line that gives its two ports, and points this process's
 * TLS and proxy environment at it. After that Serve and Redirect write files under "www" in the
 * folder, and the request accessors read back what the server has logged there. Closing the
 * child's standard input is the signal to end.
 */
#include "tests/support/https_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace wendmark::testing {
namespace fs = std::filesystem;

namespace {

// An upper limit, not a delay: the wait ends as soon as the line arrives or the child closes its
// output.
constexpr int kStartSeconds = 120;

std::string Tail(const fs::path& file) {
  std::string text = ReadText(file);
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

}  // namespace

HttpsTestServer& HttpsTestServer::Get() {
  // If the constructor throws, the static stays uninitialised and the next call tries again.
  static std::unique_ptr<HttpsTestServer> server(new HttpsTestServer());
  return *server;
}

HttpsTestServer::HttpsTestServer() {
  int in[2];
  int out[2];
  // Close-on-exec matters for shutdown: if the child inherited the write end of its own input
  // pipe, closing input_ here would not give it end of file. The copies made by dup2 do stay open
  // in the child.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const fs::path log = folder_.Path() / "server.log";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  std::string python = WENDMARK_PYTHON3;
  std::string script = WENDMARK_HTTPS_TEST_SERVER;
  std::string root = folder_.Path().string();
  char* argv[] = {python.data(), script.data(), root.data(), nullptr};
  // posix_spawn returns the error number itself instead of setting errno.
  int error = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  if (error != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + python + ": " + std::to_string(error));
  }
  // The first line names the ports, once both listen.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Covers both a second without output and an interrupted poll. The loop condition then checks
    // the deadline again.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // End of file means the child has closed its output, usually because it died, so waiting on is
    // pointless. The check below then reports the log.
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (std::sscanf(line.c_str(), "https=%d http=%d", &httpsPort_, &httpPort_) != 2) {
    throw std::runtime_error("the HTTPS test server did not start (it printed \"" + line + "\"); its log " +
                             log.string() + ":\n" + Tail(log));
  }
  // The environment is changed only after a successful start, so a failed one leaves it as it was.
  certificate_ = folder_.Path() / "tls" / "cert.pem";
  ::setenv("SSL_CERT_FILE", certificate_.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  // A proxy named in the environment must not carry the tests' requests.
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
}

HttpsTestServer::~HttpsTestServer() {
  // The order matters: the child ends when its input closes, so waiting first would block forever.
  // The folder is a member and outlives this body, so the child is gone before the folder is
  // destroyed.
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string HttpsTestServer::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + std::string(path);
}

std::string HttpsTestServer::PlainUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + std::string(path);
}

fs::path HttpsTestServer::Local(std::string_view path) const {
  // The leading slash has to go, because joining an absolute path would discard the folder in
  // front of it. "/a/b.json" becomes "www/a/b.json".
  fs::path local = folder_.Path() / "www" / fs::path(path).relative_path();
  fs::create_directories(local.parent_path());
  // Side files from an earlier Serve or Redirect of the same path would otherwise still shape the
  // new answer.
  for (const char* suffix : {".status", ".redirect", ".truncate"}) fs::remove(local.string() + suffix);
  return local;
}

void HttpsTestServer::Serve(std::string_view path, std::string_view body, int status, bool truncated) const {
  const fs::path local = Local(path);
  WriteText(local, std::string(body));
  // No file is needed for 200, since Local has just removed any older status.
  if (status != 200) WriteText(local.string() + ".status", std::to_string(status));
  if (truncated) WriteText(local.string() + ".truncate", "");
}

void HttpsTestServer::Redirect(std::string_view path, std::string_view location) const {
  const fs::path local = Local(path);
  // A body left by an earlier Serve is removed, so the path has only its redirect.
  fs::remove(local);
  WriteText(local.string() + ".redirect", std::string(location));
}

std::vector<std::string> HttpsTestServer::Requests() const {
  std::istringstream in(ReadText(folder_.Path() / "requests.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string HttpsTestServer::LastPostBody() const { return ReadText(folder_.Path() / "last-post.body"); }

std::string HttpsTestServer::LastPostContentType() const {
  return ReadText(folder_.Path() / "last-post.type");
}

}  // namespace wendmark::testing
