// The folder compare, without Qt: the files directly inside a local folder
// against the remote files of the listing shown, by name and size. Nothing
// goes over the network. The window writes the report into its log and
// marks the rows that differ.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace wendmark::ui {

// A file's name as text (UTF-8) and its size; -1 when it could not be read.
struct CompareFile {
  std::string name;
  int64_t size = -1;
};

enum class CompareMark : uint8_t { None, RemoteOnly, LocalOnly, SizeDiffers };

// One line of the report, in report order.
struct CompareLine {
  CompareMark kind = CompareMark::None;
  std::string name;
  int64_t localSize = -1;
  int64_t remoteSize = -1;
};

struct CompareResult {
  std::vector<CompareLine> lines;
  // Per file given, in the order given: how it differs.
  std::vector<CompareMark> remoteMarks;
  std::vector<CompareMark> localMarks;
  int64_t differences = 0;
};

// The files (not folders) directly inside `folder`, in the order the file
// system lists them.
std::vector<CompareFile> ReadLocalFiles(const std::filesystem::path& folder);

// First every remote file in turn against the local file of the same name
// without regard to case: absent ("remote only") or of another size ("size
// differs"). Then every local file against the remote names exactly as
// written: absent is "local only". So A.TXT on the server and a.txt here of
// the same size are equal in the first pass, and a.txt is local only in the
// second, as the compare has always reported them.
CompareResult CompareFolders(const std::vector<CompareFile>& local, const std::vector<CompareFile>& remote);

}  // namespace wendmark::ui
