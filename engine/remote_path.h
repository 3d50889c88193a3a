// Remote path routines: full paths of names in the current remote folder.
#pragma once

#include <string>
#include <string_view>

namespace wendmark {

// A name beginning with "/" is returned unchanged; otherwise it is placed in
// `dir`, keeping the folder's trailing slashes ("/a//" + "b" = "/a//b").
std::string ResolveRemotePathIn(std::string_view dir, std::string_view name);
// The same, except that a folder's trailing slashes are dropped first
// ("/a//" + "b" = "/a/b").
std::string ResolveRemotePathFTPIn(std::string_view dir, std::string_view name);

}  // namespace wendmark
