// Local names of transfers: where downloads go, what an upload is called.
// Local paths use "/" as their only separator.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace wendmark {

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
// "folder/name (i).ext" for "folder/name.ext" ("/" separates folders; a
// leading dot starts a name, not an extension).
std::string NumberedName(std::string_view path, int i);
// The first "name (i).ext" for i = 1..999 that `taken` says is free; `path`
// itself when all are taken.
std::string FirstFreeNumberedName(const std::string& path,
                                  const std::function<bool(const std::string&)>& taken);
// Whether anything (a file, a folder, a dangling link) has this local name.
bool LocalNameTaken(const std::string& path);

// Size of a local regular file, -1 when there is none or it cannot be read.
// Without `followLinks`, a symbolic link counts as no file (where a download
// goes, a link is never written through).
int64_t LocalFileSize(const std::string& path, bool followLinks = true);

}  // namespace wendmark
