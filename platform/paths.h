// Where the running program and the user's folders are.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace wendmark::platform {

// The folder of the running executable (/proc/self/exe); empty when unknown.
std::filesystem::path ProgramFolder();

// The running executable as a file to open or read: /proc/self/exe, which
// opens the file that is running even after its name was replaced or removed
// (as an update does), where the name it links to would not.
std::filesystem::path ProgramFile();

// The full path of the running executable, as /proc/self/exe names it (an
// executable replaced since the start keeps its path); empty when unknown.
std::filesystem::path ProgramPath();

// $HOME, else the user's entry in the password database; empty when neither.
std::filesystem::path HomeFolder();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; empty when
// there is no home folder.
std::filesystem::path UserDataHome();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; empty when
// there is no home folder.
std::filesystem::path UserConfigHome();

// The folder that the user-dirs.dirs text `fileText` assigns to `key` (for
// example "XDG_DOWNLOAD_DIR"), "$HOME" standing for `home`. The last
// assignment wins; values that are neither absolute nor under "$HOME" are
// ignored, as the XDG user-dirs format demands.
std::optional<std::filesystem::path> ParseUserDirsEntry(std::string_view fileText, std::string_view key,
                                                        const std::filesystem::path& home);

// `key` looked up in `configHome`/user-dirs.dirs.
std::optional<std::filesystem::path> XdgUserDir(std::string_view key, const std::filesystem::path& configHome,
                                                const std::filesystem::path& home);

}  // namespace wendmark::platform
