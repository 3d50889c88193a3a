// The version readers the window and the updater use: the build number and
// the version text of an executable file, and of the running program.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "services/file_version.h"
#include "tests/support/temp_folder.h"

namespace wendmark::services {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::TempFolder;
using wendmark::testing::WriteText;

struct FileCase {
  const char* name;
  fs::path file;
  std::string version;
  std::int32_t build;
};

std::string LastField(const std::string& version) { return version.substr(version.rfind('.') + 1); }

TEST(UpdateFileVersion, TextAndBuildOfEachFile) {
  TempFolder folder;
  WriteText(folder.Path() / "text", "7.8.9.10\n");
  const std::string project = WENDMARK_PROJECT_VERSION;
  const FileCase cases[] = {
      {"stamped", WENDMARK_PROBE_STAMPED, "7.8.9.10", 10},
      {"largest and zero fields", WENDMARK_PROBE_EDGE, "65535.0.10.65535", 65535},
      {"project's version", WENDMARK_PROBE_PROJECT, project, std::stoi(LastField(project))},
      {"not stamped", WENDMARK_PROBE_PLAIN, "", -1},
      {"text file", folder.Path() / "text", "", -1},
      {"folder", folder.Path(), "", -1},
      {"missing", folder.Path() / "missing", "", -1},
  };
  for (const FileCase& c : cases) {
    EXPECT_EQ(UpdateFileVersion(c.file), c.version) << c.name;
    EXPECT_EQ(UpdateFileBuild(c.file), c.build) << c.name;
  }
}

// What a program prints on its standard output.
std::string OutputOf(const fs::path& program) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("'" + program.string() + "'").c_str(), "r"), ::pclose);
  if (!pipe) return "popen failed";
  std::string output;
  std::array<char, 256> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
  return output;
}

// The probes print what they read of their own running file.
TEST(UpdateFileVersion, OfTheRunningProgram) {
  EXPECT_EQ(OutputOf(WENDMARK_PROBE_STAMPED), "version=7.8.9.10 build=10\n");
  EXPECT_EQ(OutputOf(WENDMARK_PROBE_PLAIN), "version= build=-1\n");
}

}  // namespace
}  // namespace wendmark::services
