// The key of stored passwords in the desktop's keyring: a GNOME Keyring of
// the test's own, on a private D-Bus session bus, unlocked with a test
// password. Stored and read back, moved from an earlier key file, the file
// when there is no keyring, and a locked keyring that answers without a hang.
// Each test needs a process of its own, as ctest runs them: GIO keeps the
// first session bus it meets for the life of the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/data_protection.h"
#include "platform/keyring.h"
#include "tests/support/temp_folder.h"

namespace wendmark::platform {
namespace {

namespace fs = std::filesystem;
using wendmark::testing::TempFolder;

std::vector<unsigned char> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string Run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buffer[512];
  while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return out;
}

// A keyring of the test's own; the process talks to it through the
// environment while it lives.
class PrivateKeyring {
 public:
  PrivateKeyring() {
    const std::string out =
        Run(std::string(WENDMARK_START_KEYRING) + " '" + folder_.Path().string() + "' testpw");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("address=", 0) == 0) address_ = line.substr(8);
      if (line.rfind("pids=", 0) == 0) {
        std::istringstream pids(line.substr(5));
        for (pid_t pid; pids >> pid;) pids_.push_back(pid);
      }
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("WENDMARK_KEYRING", "on", 1);
  }
  ~PrivateKeyring() {
    for (pid_t pid : pids_) ::kill(pid, SIGTERM);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("WENDMARK_KEYRING", "off", 1);
  }
  bool Running() const { return !address_.empty() && pids_.size() == 2; }
  void Lock() const {
    Run("DBUS_SESSION_BUS_ADDRESS='" + address_ +
        "' timeout 10 dbus-send --session --print-reply --dest=org.freedesktop.secrets "
        "/org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login");
  }

 private:
  TempFolder folder_;
  std::string address_;
  std::vector<pid_t> pids_;
};

TEST(KeyringTest, TheKeyLivesInTheKeyringAndAnEarlierKeyFileMovesThere) {
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.Running());
  TempFolder data;
  const fs::path keyFile = data.Path() / "key";

  // A new key: in the keyring, no file.
  const auto sealed = ProtectData(Bytes("secret"), "test", keyFile);
  EXPECT_FALSE(fs::exists(keyFile));
  EXPECT_EQ(LastKeySource().source, KeySource::Keyring);
  EXPECT_EQ(UnprotectData(sealed, "test", keyFile), Bytes("secret"));
  // The data folder copied elsewhere opens nothing: its key is not there.
  EXPECT_FALSE(UnprotectData(sealed, "test", data.Path() / "copy" / "key"));

  // A key file of an earlier version: moved into the keyring once read back.
  const fs::path oldFile = data.Path() / "old" / "key";
  ::setenv("WENDMARK_KEYRING", "off", 1);
  const auto oldSealed = ProtectData(Bytes("older"), "test", oldFile);
  ASSERT_TRUE(fs::exists(oldFile));
  ::setenv("WENDMARK_KEYRING", "on", 1);
  EXPECT_EQ(UnprotectData(oldSealed, "test", oldFile), Bytes("older"));
  EXPECT_FALSE(fs::exists(oldFile)) << "moved into the keyring";
  EXPECT_EQ(LastKeySource().source, KeySource::Keyring);
  EXPECT_NE(LastKeySource().detail.find("moved"), std::string::npos) << LastKeySource().detail;
  EXPECT_EQ(UnprotectData(oldSealed, "test", oldFile), Bytes("older"));
}

TEST(KeyringTest, ALockedKeyringLeavesEverythingLockedAndDoesNotHang) {
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.Running());
  TempFolder data;
  const fs::path keyFile = data.Path() / "key";
  const auto sealed = ProtectData(Bytes("secret"), "test", keyFile);
  keyring.Lock();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(UnprotectData(sealed, "test", keyFile), ProtectionError);
  EXPECT_EQ(LastKeySource().source, KeySource::KeyringLocked);
  EXPECT_THROW(ProtectData(Bytes("new"), "test", keyFile), ProtectionError)
      << "nothing is written in its place";
  EXPECT_FALSE(fs::exists(keyFile));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(KeyringTest, WithoutAKeyringTheKeyFileServes) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::setenv("WENDMARK_KEYRING", "on", 1);
  TempFolder data;
  const fs::path keyFile = data.Path() / "key";
  const auto sealed = ProtectData(Bytes("secret"), "test", keyFile);
  EXPECT_TRUE(fs::exists(keyFile));
  EXPECT_EQ(LastKeySource().source, KeySource::File);
  EXPECT_FALSE(LastKeySource().detail.empty());
  EXPECT_EQ(UnprotectData(sealed, "test", keyFile), Bytes("secret"));
  ::setenv("WENDMARK_KEYRING", "off", 1);
}

}  // namespace
}  // namespace wendmark::platform
