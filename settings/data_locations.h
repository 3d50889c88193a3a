// Where the client keeps its data files: beside the program when that folder
// is writable, otherwise in the per-user fallback data folder
// "<XDG data home>/Velmora/FTP Client".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace wendmark::settings {

inline constexpr std::string_view kSettingsFileName = "settings.ini";
inline constexpr std::string_view kSitesFileName = "sites.ini";
inline constexpr std::string_view kKeyFolderName = "sftpkeys";
// The per-user key of the password protection, in the fallback data folder.
inline constexpr std::string_view kProtectionKeyFileName = "protection.key";

// The folders that every data location is derived from. Tests point them at
// temporary folders; the program uses FromSystem.
struct DataLocations {
  std::filesystem::path programFolder;  // folder of the running executable
  std::filesystem::path homeFolder;     // the user's home
  std::filesystem::path dataHome;       // XDG data home, base of the fallback data folder
  std::filesystem::path configHome;     // XDG config home, where user-dirs.dirs lives

  static DataLocations FromSystem();
};

// The locations in force: the system's unless SetDataLocations chose others.
DataLocations CurrentDataLocations();
// Replaces the locations in force (nullopt: the system's again) and forgets
// the settings path fixed so far.
void SetDataLocations(std::optional<DataLocations> locations);

// "Velmora/FTP Client" in the data home, created (with missing parents, 0700)
// at every call; empty when there is no data home.
std::filesystem::path FallbackDataFolder(const DataLocations& locations);
std::filesystem::path FallbackDataFolder();

// The data file `name`: beside the program when it can be used there,
// otherwise in the fallback data folder, where an existing program-folder copy
// is first copied (never over an existing file).
std::filesystem::path ResolveDataFile(const DataLocations& locations, std::string_view name);

// settings.ini: resolved at the first call, the same path for the rest of the run.
std::filesystem::path SettingsFilePath();
// sites.ini: resolved anew at every call.
std::filesystem::path SitesFilePath();

// The SFTP host-key folder, with a trailing "/": beside the program when
// usable there (not created here), otherwise "sftpkeys" in the fallback data
// folder, created when missing. Empty only when neither the program folder nor
// a data home is known.
std::filesystem::path KeyFolderPath(const DataLocations& locations);
std::filesystem::path KeyFolderPath();

// The file of the per-user protection key; empty when there is no fallback
// data folder.
std::filesystem::path ProtectionKeyFile(const DataLocations& locations);
std::filesystem::path ProtectionKeyFile();

}  // namespace wendmark::settings
