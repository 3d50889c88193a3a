// File-system seams: writability probes, private folders and writes that
// never leave a half-written file behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace wendmark::platform {

// Something is in a data file's place that must not be read or replaced: a
// fifo, a socket, a device, a folder, or a link to anything but a regular
// file of the user's. The text names the file and says what is there.
class FileRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "a folder", "a fifo", "a socket", "a symbolic link", "a device" or "a
// regular file" for the file type bits of `mode`, to name what is in a place.
std::string_view FileKindName(mode_t mode);

// True when `file` can be opened for reading and writing (nothing is locked;
// the file is closed again at once).
bool IsFileWritable(const std::filesystem::path& file);

// True when a probe file "~wtest_<pid>.tmp" can be created in `folder`. The
// probe is deleted again; a failed delete is ignored.
bool IsFolderWritable(const std::filesystem::path& folder);

// Creates `folder` and its missing parents, each new one with mode 0700 (the
// XDG rule for per-user data). True when `folder` is a folder afterwards.
bool CreatePrivateFolders(const std::filesystem::path& folder);

// The whole content of `file` (links followed); nullopt with `error` set when
// it cannot be read: std::errc::no_such_file_or_directory when it does not
// exist, std::errc::is_a_directory for a folder, std::errc::invalid_argument
// for any other file that is not a regular file. Never blocks: such a file is
// not even opened.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file, std::error_code& error);

// The content of the user's data file `file`; nullopt when there is none (a
// link to nothing included). Only a regular file is opened, without blocking;
// a link is followed only to a regular file of the user's. Throws
// FileRefusedError for anything else in its place, and for a file of more
// than `maxBytes` (not read at all, or no further than that when it grows
// while it is read); std::system_error when it cannot be read.
std::optional<std::string> ReadDataFile(const std::filesystem::path& file,
                                        std::uintmax_t maxBytes = UINTMAX_MAX);

// Replaces the user's data file `file` by `content` as WriteFileAtomically
// does. When `file` is a link to a regular file of the user's, that file is
// replaced (through a temporary file beside it) and the link stays. Throws
// FileRefusedError when anything else is in its place (a link to nothing
// included), std::system_error when the write fails.
void WriteDataFile(const std::filesystem::path& file, std::string_view content);

// Replaces `file` by `content`: written to a temporary file in the same folder,
// flushed to disk, then renamed over the old file, so a crash or a full disk
// leaves either the old or the new file, never a mix. An existing file keeps
// its permission bits; a new one gets 0666 less the umask. A file that exists
// but cannot be opened for writing is left alone and counts as a failure, so a
// file the user made read-only stays as it is. Throws std::system_error.
void WriteFileAtomically(const std::filesystem::path& file, std::string_view content);

// Creates `file` with `content` (permission bits `mode`, less the umask) only
// when no file of that name exists. The file appears complete or not at all,
// and of two racing creators exactly one wins. True when this call created it,
// false when a file was already there. Throws std::system_error.
bool CreateFileExclusively(const std::filesystem::path& file, std::string_view content, mode_t mode);

// Copies `source` to `target` unless `target` exists, through
// CreateFileExclusively. True when copied; false when the target was already
// there or the copy failed.
bool CopyFileNoOverwrite(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace wendmark::platform
