// Path routines of file transfers: remote targets of uploads, local names of
// downloads. Local paths use "/" as their only separator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wendmark {

// RemoteDir without surrounding blanks and trailing slashes, then "/" and
// Name; an empty folder puts Name under the root ("/" + Name).
std::string JoinRemote(std::string_view remoteDir, std::string_view name);
// JoinRemote with the file name of a local path.
std::string JoinRemoteFile(std::string_view remoteDir, std::string_view localPath);

// The text after the last "/" (the whole text when there is none).
std::string_view LastPathElement(std::string_view path);
// The name of a local folder: trailing slashes dropped, then the last element.
std::string LocalFolderName(std::string_view localPath);

// Why `name` (taken from a remote listing) cannot be used as a file name
// inside a local folder, or empty when it can. A name that could leave the
// folder or be cut short by the operating system is refused.
std::string LocalNameProblem(std::string_view name);
// The same for the file name part of a remote path, which as a whole must
// not hold a NUL either (it would cut the name short on its way out).
std::string RemoteFileNameProblem(std::string_view remotePath);

// The local file name for a name the server sent: the name read as text
// (NameFromServerBytes: UTF-8 as it is, anything else as Latin-1), then each
// control character (C0 including NUL, DEL, and C1 U+0080..U+009F) replaced
// by "_", one per character. Nothing else changes: "/", "." and ".." stay
// for LocalNameProblem to refuse, and the remote name's own check
// (RemoteFileNameProblem, which refuses a NUL) comes first.
std::string LocalFileNameFor(std::string_view serverName);

// LocalPath, or when a local file of exactly RemoteSize bytes (> 0) is
// already there, the first free "name (i).ext" for i = 1..999; LocalPath
// again when all of those exist too.
std::string UniqueLocalName(const std::string& localPath, int64_t remoteSize);

// Size of a local regular file, -1 when there is none or it cannot be read.
// Without `followLinks`, a symbolic link counts as no file (where a download
// goes, a link is never written through).
int64_t LocalFileSize(const std::string& path, bool followLinks = true);

}  // namespace wendmark
