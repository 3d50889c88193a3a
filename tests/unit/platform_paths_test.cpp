// The user's folders: XDG base folders and user-dirs.dirs entries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/paths.h"

namespace wendmark::platform {
namespace {
namespace fs = std::filesystem;

// Checks the parser of user-dirs.dirs text against a table of inputs and expected paths, then the
// base folder lookups against the process environment. The parser gets its text and home folder as
// arguments, so its table needs neither files nor variables. The folder tests change real
// environment variables through a guard object whose destructor puts the earlier values back, so
// that one test leaves nothing behind for the next. The last test depends on the name under which
// this program is built.
struct UserDirsCase {
  const char* name;
  std::string text;
  std::optional<fs::path> expected;
};

TEST(ParseUserDirsEntry, FollowsTheUserDirsFormat) {
  const UserDirsCase cases[] = {
      {"under $HOME", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"$HOME itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ann"},
      {"comments and other keys", "# XDG_DOWNLOAD_DIR=\"/no\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
       std::nullopt},
      {"last assignment wins", "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
      {"blanks around '='", "  XDG_DOWNLOAD_DIR = \"/x y\"\n", "/x y"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", "/home/ann/a\"b"},
      {"CR LF line end", "XDG_DOWNLOAD_DIR=\"/dl\"\r\n", "/dl"},
      {"relative path ignored", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"other variable ignored", "XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", std::nullopt},
      {"unquoted ignored", "XDG_DOWNLOAD_DIR=/dl\n", std::nullopt},
      {"unterminated ignored", "XDG_DOWNLOAD_DIR=\"/dl\n", std::nullopt},
      {"longer key is another key", "XDG_DOWNLOAD_DIR_OLD=\"/old\"\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const UserDirsCase& c : cases) {
    // The home folder is passed with a slash at its end, yet the case "$HOME itself" expects
    // /home/ann. Since fs::path treats /home/ann/ as a different path, the result must have lost
    // that slash.
    EXPECT_EQ(ParseUserDirsEntry(c.text, "XDG_DOWNLOAD_DIR", "/home/ann/"), c.expected) << c.name;
  }
  EXPECT_EQ(ParseUserDirsEntry("XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", "XDG_DOWNLOAD_DIR", ""), std::nullopt)
      << "no home to put in place of $HOME";
}

// Sets or clears environment variables for one test and puts them back.
class ScopedEnvironment {
 public:
  void Set(const char* name, const char* value) {
    // Only the first Set of a name saves the old value. The loop over the base cases sets
    // XDG_DATA_HOME four times; saving on each call would restore the value of the third case.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // An empty optional means the variable did not exist, so the destructor removes it instead
      // of leaving it set to an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // Null clears the variable while "" sets it to nothing; the base cases test both.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct BaseCase {
  const char* name;
  const char* xdgData;
  const char* xdgConfig;
  fs::path expectedData;
  fs::path expectedConfig;
};

TEST(XdgBaseFolders, TakeAbsoluteVariablesElseTheHomeDefaults) {
  const BaseCase cases[] = {
      {"unset", nullptr, nullptr, "/home/ann/.local/share", "/home/ann/.config"},
      {"absolute", "/srv/data", "/srv/config", "/srv/data", "/srv/config"},
      {"relative values are ignored", "data", "./config", "/home/ann/.local/share", "/home/ann/.config"},
      {"empty values are ignored", "", "", "/home/ann/.local/share", "/home/ann/.config"},
  };
  ScopedEnvironment env;
  env.Set("HOME", "/home/ann");
  for (const BaseCase& c : cases) {
    // Both variables are set or cleared for every case, so no value of the caller or of the case
    // before shows through.
    env.Set("XDG_DATA_HOME", c.xdgData);
    env.Set("XDG_CONFIG_HOME", c.xdgConfig);
    EXPECT_EQ(HomeFolder(), fs::path("/home/ann")) << c.name;
    EXPECT_EQ(UserDataHome(), c.expectedData) << c.name;
    EXPECT_EQ(UserConfigHome(), c.expectedConfig) << c.name;
  }
}

TEST(HomeFolder, FallsBackToThePasswordDatabase) {
  ScopedEnvironment env;
  env.Set("HOME", nullptr);
  // The folder itself depends on the account that runs the test, so only its being absolute can be
  // checked.
  EXPECT_TRUE(HomeFolder().is_absolute()) << HomeFolder();
}

TEST(ProgramFolder, IsTheFolderOfThisExecutable) {
  fs::path folder = ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(fs::exists(folder / "platform_paths_test")) << folder;
}

}  // namespace
}  // namespace wendmark::platform
