// Tests on real files: a temporary folder that is always removed, small text
// helpers, and a guard that lets read-only permissions bind root too.
#pragma once

#include <linux/capability.h>

#include <filesystem>
#include <functional>
#include <string>

namespace wendmark::testing {

// A fresh folder under the system's temporary folder, removed with all it
// holds. Before the removal the owner gets full access back everywhere below,
// so a test may leave read-only folders and unreadable files behind.
class TempFolder {
 public:
  TempFolder();  // throws std::runtime_error when no folder can be made
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Root passes every permission check. While this lives, the calling thread
// gives up the capabilities that allow that, so that a read-only folder is
// read-only to the code under test too.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride();
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;
  ~WithoutPermissionOverride();

  // False when root could not give the capabilities up; the test then skips.
  bool Active() const { return active_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
  bool dropped_ = false;
};

// The whole file as bytes; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& file);

// Replaces the file's content by these bytes.
void WriteText(const std::filesystem::path& file, const std::string& text);

// Runs `action` on a thread of its own while this thread watches `fifo`:
// whenever someone has it open for reading, it is opened for writing and
// closed again at once, so that a reader blocked on it gets the end of the
// data instead of hanging the test. True when that happened at least once,
// that is when `action` opened the fifo as if it were a file. Nothing is
// opened while `fifo` is not a fifo.
bool FifoWasOpened(const std::filesystem::path& fifo, const std::function<void()>& action);

// Counts how often a file is opened from now on, through inotify: the kernel
// reports every open, so nothing in the code under test has to cooperate.
class OpenCounter {
 public:
  explicit OpenCounter(const std::filesystem::path& file);  // throws std::system_error
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  ~OpenCounter();

  // The opens since the last call (or since the start).
  int Take();

 private:
  int fd_ = -1;
};

}  // namespace wendmark::testing
