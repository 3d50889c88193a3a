// Remote paths: names resolved in a folder (with its trailing slashes kept or
// dropped), upload targets, parents and leaves.
#include "engine/remote/remote_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendmark {
namespace {

TEST(RemotePathTest, Resolve) {
  struct Case {
    std::string dir, name, kept, dropped;
  };
  // A slash is added only where the folder does not end in one. Keep leaves /a// as it is and
  // gives /a//b; Drop strips it to /a first and gives /a/b. The last row has a NUL and a byte that
  // is not UTF-8, which must pass through unchanged; the lengths 4 and 7 count them.
  const std::vector<Case> cases = {
      {"", "a.txt", "/a.txt", "/a.txt"},
      {"/", "a.txt", "/a.txt", "/a.txt"},
      {".", "a.txt", "/a.txt", "/a.txt"},
      {"/home/user", "docs", "/home/user/docs", "/home/user/docs"},
      {"/home/user/", "docs", "/home/user/docs", "/home/user/docs"},
      {"/a//", "b", "/a//b", "/a/b"},  // the only place the two differ
      {"//", "b", "//b", "/b"},
      {"rel", "b", "rel/b", "rel/b"},
      {"/home/user", "/var/log", "/var/log", "/var/log"},  // absolute names stay as they are
      {"/home/user", "sub/new", "/home/user/sub/new", "/home/user/sub/new"},
      {"/x", std::string("a\0b\xff", 4), std::string("/x/a\0b\xff", 7), std::string("/x/a\0b\xff", 7)},
  };
  for (const auto& c : cases) {
    const RemotePath dir(c.dir);
    EXPECT_EQ(dir.Resolve(c.name, RemotePath::Slashes::Keep).str(), c.kept)
        << "dir '" << c.dir << "' " << c.name;
    EXPECT_EQ(dir.Resolve(c.name, RemotePath::Slashes::Drop).str(), c.dropped)
        << "dir '" << c.dir << "' " << c.name;
  }
}

TEST(RemotePathTest, JoinMakesUploadTargets) {
  struct Case {
    std::string dir, name, expected;
  };
  // The folder loses blanks at both ends, then its closing slashes, so a folder of blanks ends up
  // as the root. An empty name still gets the slash.
  const std::vector<Case> cases = {
      {"/pub", "a.txt", "/pub/a.txt"},
      {"/pub/", "a.txt", "/pub/a.txt"},
      {"/pub///", "a.txt", "/pub/a.txt"},
      {"", "a.txt", "/a.txt"},
      {"/", "a.txt", "/a.txt"},
      {"///", "a.txt", "/a.txt"},
      {"   ", "a.txt", "/a.txt"},
      {" \t/pub/ \t", "a.txt", "/pub/a.txt"},
      {"pub", "a.txt", "pub/a.txt"},
      {"/a b/c", " d e ", "/a b/c/ d e "},  // the name is not trimmed
      {"/pub", "", "/pub/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemotePath(c.dir).Join(c.name).str(), c.expected)
        << "dir '" << c.dir << "' name '" << c.name << "'";
  }
}

TEST(RemotePathTest, ParentAndLeaf) {
  struct Case {
    std::string path, parent, leaf;
  };
  // Parent and Leaf treat a closing slash differently: Parent drops it before cutting, while Leaf
  // finds an empty name after it. So for Parent /a//b// becomes /a//b, and the cut at its last
  // slash leaves /a/.
  const std::vector<Case> cases = {
      {"/home/user/", "/home", ""},
      {"/home/user", "/home", "user"},
      {"/home", "/", "home"},
      {"home", "/", "home"},
      {"/", "/", ""},
      {"", "/", ""},
      {".", "/", "."},
      {"/a//b//", "/a/", ""},
      {"/a b/c d", "/a b", "c d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemotePath(c.path).Parent().str(), c.parent) << "'" << c.path << "'";
    EXPECT_EQ(RemotePath(c.path).Leaf(), c.leaf) << "'" << c.path << "'";
  }
}

}  // namespace
}  // namespace wendmark
