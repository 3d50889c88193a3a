// Handing a verified new version to WendmarkUpdater: started without a
// shell, through pkexec only when the client's folder is not writable.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace wendmark::services {

// The program that asks for administrator rights.
inline constexpr char kElevator[] = "/usr/bin/pkexec";
// The variables of the user's session that the updater needs to show a
// dialog and to start the client again on the user's display. pkexec clears
// the environment, so they travel through env(1) in front of the updater.
inline constexpr const char* kSessionVariables[] = {"DISPLAY",
                                                    "XAUTHORITY",
                                                    "WAYLAND_DISPLAY",
                                                    "XDG_RUNTIME_DIR",
                                                    "DBUS_SESSION_BUS_ADDRESS",
                                                    "XDG_SESSION_TYPE",
                                                    "XDG_CURRENT_DESKTOP",
                                                    "XDG_DATA_HOME",
                                                    "XDG_CONFIG_HOME",
                                                    "QT_QPA_PLATFORM"};

// The updater's arguments: the client to replace, the new file, and the
// client again as the program to start afterwards. Each one travels whole,
// blanks and quotes included.
std::vector<std::string> UpdaterArguments(const std::filesystem::path& client,
                                          const std::filesystem::path& newFile);

struct TUpdateLaunchResult {
  bool Ok = false;
  std::string Err;  // empty when Ok
};

// Starts `updater` with `arguments` in `workingFolder`, as this user when
// the folder is writable, else through `elevator` (pkexec), and waits until
// it is known whether the updater runs: at once for a direct start; for an
// elevated one, when the user has answered the prompt. Err: "ShellExecute
// failed (<n>)" with the reason's errno, or the elevator's exit status when
// it refused (126: the user declined, 127: not authorised or no agent); "<type>:
// <message>" for an unexpected exception. Blocks: run it on a thread of its
// own.
TUpdateLaunchResult UpdateLaunchUpdater(const std::filesystem::path& updater,
                                        const std::vector<std::string>& arguments,
                                        const std::filesystem::path& workingFolder,
                                        const std::filesystem::path& elevator = kElevator);

// Called on the launching thread: the window queues it to its UI thread.
using TUpdateLaunchDone = std::function<void(bool Ok, const std::string& Err)>;

// UpdateLaunchUpdater on a thread of its own; returns at once. When no thread
// can be started, `done` is called before this returns.
void UpdateLaunchUpdaterAsync(std::filesystem::path updater, std::vector<std::string> arguments,
                              std::filesystem::path workingFolder, TUpdateLaunchDone done);

}  // namespace wendmark::services
