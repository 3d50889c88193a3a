/*
 * Prints a message on standard error, then tries to show it through an external dialog program.
 * The session's environment decides whether there is a display and which PATH is searched, and is
 * handed on to the program started. Each candidate is looked up, given its own form of arguments
 * and spawned; a failure on the way moves on to the next, and the first one that starts is waited
 * for and ends the search.
 */
#include "platform/error_box.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace wendmark::platform {
namespace fs = std::filesystem;

namespace {

// A variable set to an empty string counts as unset.
bool HasDisplay(const std::vector<std::string>& environment) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    std::optional<std::string> value = EnvironmentValue(environment, name);
    if (value && !value->empty()) return true;
  }
  return false;
}

// `program` in the folders of PATH (absolute ones only: the current folder
// of a root process is no place to take programs from).
std::optional<fs::path> FindProgram(std::string_view program, const std::vector<std::string>& environment) {
  std::string path = EnvironmentValue(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) the colon at 8 ends the first folder and `start` becomes
  // 9; the second ends at 13, `start` becomes 14 and the loop stops. An empty entry gives an empty
  // path, which is not absolute and is skipped.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path folder = path.substr(start, end - start);
    start = end + 1;
    if (!folder.is_absolute()) continue;
    fs::path candidate = folder / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> DialogArguments(std::string_view program, std::string_view caption,
                                         std::string_view text) {
  const std::string title(caption);
  const std::string message(text);
  // Joined by "=", a text that begins with "-" stays the value of its option.
  if (program == "zenity") return {"--error", "--no-markup", "--title=" + title, "--text=" + message};
  if (program == "kdialog") return {"--title", title, "--error", message};
  // xmessage reads options anywhere on its command line; the text read from
  // standard input can never be taken for one.
  return {"-title", title, "-center", "-buttons", "OK", "-file", "-"};
}

void ShowErrorBox(std::string_view caption, std::string_view text, const DialogSession& session) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  if (!HasDisplay(session.environment)) return;
  for (std::string_view program : kDialogPrograms) {
    // kdialog would take a text that begins with "-" for an option.
    if (program == "kdialog" && text.starts_with('-')) continue;
    std::optional<fs::path> found = FindProgram(program, session.environment);
    if (!found) continue;
    int fds[2] = {-1, -1};
    const bool viaInput = program == "xmessage";
    if (viaInput && ::pipe2(fds, O_CLOEXEC) != 0) continue;
    SpawnRequest request{*found,
                         DialogArguments(program, caption, text),
                         {},
                         session.environment,
                         session.runAs,
                         false,
                         viaInput ? fds[0] : -1};
    pid_t pid = -1;
    try {
      pid = Spawn(request);
    } catch (const std::system_error&) {
      pid = -1;
    }
    // The write end must be closed before the wait below: xmessage reads its input to the end of
    // file, so waiting first would leave both processes waiting for each other.
    if (viaInput) {
      ::close(fds[0]);
      if (pid > 0) (void)!::write(fds[1], text.data(), text.size());
      ::close(fds[1]);
    }
    if (pid > 0) {
      WaitForChild(pid);
      return;
    }
  }
}

}  // namespace wendmark::platform
