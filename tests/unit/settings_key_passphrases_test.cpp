// Remembered key passphrases: stored protected (never in clear), read back
// per key file, any path as a key, forgotten on request; another key or a
// damaged value reads as none, so the user is asked again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "settings/key_passphrases.h"
#include "tests/support/temp_folder.h"

namespace wendmark::settings {
namespace {

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(KeyPassphrases, KeptProtectedPerKeyFileAndForgotten) {
  testing::TempFolder folder;
  const auto ini = folder.Path() / "settings.ini";
  const auto key = folder.Path() / "protection.key";
  const std::string odd = "/home/sam/keys/a=b]c\nd";
  RememberKeyPassphrase(ini, key, "/home/sam/.ssh/id_ed25519", "correct horse");
  RememberKeyPassphrase(ini, key, odd, "battery staple");
  EXPECT_EQ(ReadText(ini).find("correct horse"), std::string::npos) << "stored in clear";
  EXPECT_EQ(RememberedKeyPassphrase(ini, key, "/home/sam/.ssh/id_ed25519"), "correct horse");
  EXPECT_EQ(RememberedKeyPassphrase(ini, key, odd), "battery staple");
  EXPECT_EQ(RememberedKeyPassphrase(ini, key, "/home/sam/.ssh/id_rsa"), "");
  // Under another protection key: none, so the user is asked.
  EXPECT_EQ(RememberedKeyPassphrase(ini, folder.Path() / "other.key", odd), "");

  ForgetKeyPassphrase(ini, odd);
  EXPECT_EQ(RememberedKeyPassphrase(ini, key, odd), "");
  EXPECT_EQ(RememberedKeyPassphrase(ini, key, "/home/sam/.ssh/id_ed25519"), "correct horse");
}

}  // namespace
}  // namespace wendmark::settings
