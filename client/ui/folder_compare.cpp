/*
 * Compares two flat file lists in two passes that match names by different rules. The first walks
 * the remote files and looks each up by folded name, the second walks the local files and looks
 * for the exact name; both append to one report, so the remote files' lines come before the
 * local-only ones. Hash tables built up front spare a scan of the other list for each file.
 */
#include "client/ui/folder_compare.h"

#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "client/ui/text_fold.h"

namespace wendmark::ui {

namespace fs = std::filesystem;

std::vector<CompareFile> ReadLocalFiles(const fs::path& folder) {
  std::vector<CompareFile> files;
  std::error_code ec;
  // An error ends the walk without a throw: a folder that cannot be opened gives an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (it->is_directory(entryError)) continue;
    const auto size = it->file_size(entryError);
    files.push_back({it->path().filename().string(), entryError ? int64_t{-1} : static_cast<int64_t>(size)});
  }
  return files;
}

CompareResult CompareFolders(const std::vector<CompareFile>& local, const std::vector<CompareFile>& remote) {
  CompareResult result;
  result.remoteMarks.assign(remote.size(), CompareMark::None);
  result.localMarks.assign(local.size(), CompareMark::None);

  // The first local file of each name without case, as a scan in order
  // would find it; and every local file of each exact name.
  std::unordered_map<std::string, size_t> byFolded;
  std::unordered_map<std::string, std::vector<size_t>> byName;
  for (size_t i = 0; i < local.size(); ++i) {
    // emplace leaves an existing entry alone, so the first of a.txt and A.TXT stays.
    byFolded.emplace(Folded(local[i].name), i);
    byName[local[i].name].push_back(i);
  }
  for (size_t r = 0; r < remote.size(); ++r) {
    const auto found = byFolded.find(Folded(remote[r].name));
    const int64_t localSize = found == byFolded.end() ? -1 : local[found->second].size;
    CompareMark kind = CompareMark::None;
    if (localSize < 0) {
      kind = CompareMark::RemoteOnly;
    } else if (localSize != remote[r].size) {
      kind = CompareMark::SizeDiffers;
      // The local files of that exact name differ too.
      if (const auto same = byName.find(remote[r].name); same != byName.end()) {
        // With a.txt of 5 bytes here and A.TXT of 7 there, only the remote row is marked now; the
        // second pass marks a.txt local only, making two differences.
        for (size_t l : same->second) result.localMarks[l] = CompareMark::SizeDiffers;
      }
    }
    if (kind == CompareMark::None) continue;
    result.remoteMarks[r] = kind;
    result.lines.push_back({kind, remote[r].name, localSize, remote[r].size});
    ++result.differences;
  }

  std::unordered_set<std::string> remoteNames;
  for (const CompareFile& r : remote) remoteNames.insert(r.name);
  for (size_t l = 0; l < local.size(); ++l) {
    if (remoteNames.count(local[l].name)) continue;
    result.localMarks[l] = CompareMark::LocalOnly;
    result.lines.push_back({CompareMark::LocalOnly, local[l].name, local[l].size, -1});
    ++result.differences;
  }
  return result;
}

}  // namespace wendmark::ui
