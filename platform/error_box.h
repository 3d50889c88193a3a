// An error message for a program without a window of its own: always on
// standard error and, when a display is available, in a dialog as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.h"

namespace wendmark::platform {

// Where the dialog runs: its environment (which names the display) and,
// for a program started with root rights on a user's behalf, that user.
struct DialogSession {
  std::vector<std::string> environment = CurrentEnvironment();
  std::optional<uid_t> runAs;
};

// The dialog programs tried in this order; the first one found on the
// session's PATH is used.
inline constexpr std::string_view kDialogPrograms[] = {"zenity", "kdialog", "xmessage"};

// Writes `text` to standard error. Then, when the session names a display
// (DISPLAY or WAYLAND_DISPLAY), shows `text` with the title `caption` in a
// dialog with an OK button and returns when the user has closed it. Without a
// display, or when none of the dialog programs can be started, standard error
// is all there is. The text is shown as it is, never read as markup. Writing
// the text to xmessage may raise SIGPIPE: callers ignore that signal.
void ShowErrorBox(std::string_view caption, std::string_view text, const DialogSession& session = {});

// The dialog program and its arguments for `caption` and `text`: exposed for
// tests. `program` is one of kDialogPrograms.
std::vector<std::string> DialogArguments(std::string_view program, std::string_view caption,
                                         std::string_view text);

}  // namespace wendmark::platform
