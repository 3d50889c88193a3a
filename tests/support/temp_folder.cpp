#include "tests/support/temp_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace wendmark::testing {
namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "wendmark-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // Each folder is opened only after its own permissions were given back.
  // Links are left alone: changing them would change what they point to.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    if (it->is_symlink(ignored)) continue;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ec);
}

WithoutPermissionOverride::WithoutPermissionOverride() {
  if (::geteuid() != 0) {
    active_ = true;
    return;
  }
  header_.version = _LINUX_CAPABILITY_VERSION_3;
  header_.pid = 0;
  if (::syscall(SYS_capget, &header_, saved_) != 0) return;
  __user_cap_data_struct reduced[2];
  std::memcpy(reduced, saved_, sizeof reduced);
  reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
  dropped_ = active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
}

WithoutPermissionOverride::~WithoutPermissionOverride() {
  if (dropped_) ::syscall(SYS_capset, &header_, saved_);
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FifoWasOpened(const fs::path& fifo, const std::function<void()>& action) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread runner([&] {
    try {
      action();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  bool opened = false;
  while (!done) {
    // Succeeds only while a reader has the fifo open (or waits in open);
    // whatever may have taken the fifo's place is left alone.
    struct stat info {};
    if (::lstat(fifo.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
      std::this_thread::yield();
      continue;
    }
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      opened = true;
      ::close(fd);
    }
    std::this_thread::yield();
  }
  runner.join();
  if (failure) std::rethrow_exception(failure);
  return opened;
}

OpenCounter::OpenCounter(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  // Closes are watched too: the kernel merges an event into an identical one
  // just before it, and an open is never just after another open then.
  if (::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "inotify_add_watch " + file.string());
  }
}

OpenCounter::~OpenCounter() { ::close(fd_); }

int OpenCounter::Take() {
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: every event so far has been read
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return opens;
}

}  // namespace wendmark::testing
