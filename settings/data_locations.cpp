#include "settings/data_locations.h"

#include <mutex>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace wendmark::settings {
namespace fs = std::filesystem;

namespace {

// The settings path is fixed on the UI thread before the worker reads it; the
// lock makes that order unnecessary.
std::mutex gMutex;
std::optional<DataLocations> gLocations;
std::optional<fs::path> gSettingsPath;

bool Exists(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

bool ProgramFolderWritable(const DataLocations& locations) {
  return !locations.programFolder.empty() && platform::IsFolderWritable(locations.programFolder);
}

fs::path WithTrailingDelimiter(const fs::path& folder) { return folder / ""; }

}  // namespace

DataLocations DataLocations::FromSystem() {
  return DataLocations{platform::ProgramFolder(), platform::HomeFolder(), platform::UserDataHome(),
                       platform::UserConfigHome()};
}

DataLocations CurrentDataLocations() {
  std::lock_guard lock(gMutex);
  if (!gLocations) gLocations = DataLocations::FromSystem();
  return *gLocations;
}

void SetDataLocations(std::optional<DataLocations> locations) {
  std::lock_guard lock(gMutex);
  gLocations = std::move(locations);
  gSettingsPath.reset();
}

fs::path FallbackDataFolder(const DataLocations& locations) {
  if (locations.dataHome.empty()) return {};
  fs::path folder = locations.dataHome / "Velmora" / "FTP Client";
  platform::CreatePrivateFolders(folder);  // a failure shows at the first write
  return folder;
}

fs::path FallbackDataFolder() { return FallbackDataFolder(CurrentDataLocations()); }

fs::path ResolveDataFile(const DataLocations& locations, std::string_view name) {
  const fs::path inProgram = locations.programFolder.empty() ? fs::path() : locations.programFolder / name;
  const bool existsInProgram = Exists(inProgram);
  // A write replaces the file through a temporary file beside it, so a file
  // there is usable only when its folder is writable as well.
  const bool folderWritable = ProgramFolderWritable(locations);
  if (existsInProgram && folderWritable && platform::IsFileWritable(inProgram)) return inProgram;
  if (!existsInProgram && folderWritable) return inProgram;

  fs::path fallbackFolder = FallbackDataFolder(locations);
  // Without a per-user folder the program folder is all there is (empty when
  // that is unknown too: then nothing can be kept).
  if (fallbackFolder.empty()) return inProgram;
  fs::path inFallback = fallbackFolder / name;
  if (existsInProgram && !Exists(inFallback)) {
    platform::CopyFileNoOverwrite(inProgram, inFallback);  // a failed copy only means starting from defaults
  }
  return inFallback;
}

fs::path SettingsFilePath() {
  DataLocations locations = CurrentDataLocations();
  std::lock_guard lock(gMutex);
  if (!gSettingsPath) gSettingsPath = ResolveDataFile(locations, kSettingsFileName);
  return *gSettingsPath;
}

fs::path SitesFilePath() { return ResolveDataFile(CurrentDataLocations(), kSitesFileName); }

fs::path KeyFolderPath(const DataLocations& locations) {
  if (!locations.programFolder.empty()) {
    fs::path inProgram = locations.programFolder / kKeyFolderName;
    std::error_code ec;
    if (fs::is_directory(inProgram, ec) && platform::IsFolderWritable(inProgram)) {
      return WithTrailingDelimiter(inProgram);
    }
    if (!Exists(inProgram) && ProgramFolderWritable(locations)) return WithTrailingDelimiter(inProgram);
  }
  fs::path fallbackFolder = FallbackDataFolder(locations);
  if (fallbackFolder.empty()) {
    return locations.programFolder.empty() ? fs::path()
                                           : WithTrailingDelimiter(locations.programFolder / kKeyFolderName);
  }
  fs::path keys = fallbackFolder / kKeyFolderName;
  platform::CreatePrivateFolders(keys);
  return WithTrailingDelimiter(keys);
}

fs::path KeyFolderPath() { return KeyFolderPath(CurrentDataLocations()); }

fs::path ProtectionKeyFile(const DataLocations& locations) {
  fs::path folder = FallbackDataFolder(locations);
  return folder.empty() ? fs::path() : folder / kProtectionKeyFileName;
}

fs::path ProtectionKeyFile() { return ProtectionKeyFile(CurrentDataLocations()); }

}  // namespace wendmark::settings
