// A path on the server, kept as the bytes every command sends. Folders come
// from the server (PWD, a listing) or from the user; names from listings or
// local file names. The one place where remote paths are put together.
#pragma once

#include <string>
#include <string_view>

namespace wendmark {

class RemotePath {
 public:
  // How a folder's trailing slashes are treated when a name is put in it:
  // kept ("/a//" and "b" give "/a//b") or dropped ("/a/b"). SFTP keeps them,
  // FTP drops them.
  enum class Slashes { Keep, Drop };

  RemotePath() = default;  // the root
  explicit RemotePath(std::string path) : path_(std::move(path)) {}

  const std::string& str() const { return path_; }
  bool operator==(const RemotePath& other) const = default;

  // `name` inside this folder. A name that begins with "/" is a path of its
  // own; an empty folder, "/" and "." are the root.
  RemotePath Resolve(std::string_view name, Slashes slashes) const;
  // The target of an upload: this folder without surrounding blanks and
  // trailing slashes, then "/" and `name`; a folder with nothing left puts
  // the name under the root. The name is taken as it is.
  RemotePath Join(std::string_view name) const;
  // The folder above: trailing slashes dropped, then the part before the
  // last "/" when one follows the first character, else the root. The root,
  // an empty folder and "." give the root.
  RemotePath Parent() const;
  // The text after the last "/" (all of it when there is none).
  std::string_view Leaf() const;

 private:
  std::string path_ = "/";
};

}  // namespace wendmark
