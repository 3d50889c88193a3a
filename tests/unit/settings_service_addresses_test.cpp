// The addresses of the update check and the feedback form: a host from the
// settings file or the build's default, always over https with the fixed
// paths.
#include <gtest/gtest.h>

#include <string>

#include "settings/ini_file.h"
#include "settings/service_addresses.h"
#include "tests/support/temp_folder.h"

namespace wendmark::settings {
namespace {
using wendmark::testing::TempFolder;
using wendmark::testing::WriteText;

TEST(ServiceAddresses, DefaultsWithoutASetting) {
  TempFolder folder;
  // Just a path: the file is not created, so both addresses must come from the defaults. The
  // expected texts are built from the default functions and hold for whatever hosts the build
  // sets.
  const auto missing = folder.Path() / "settings.ini";
  EXPECT_EQ(UpdateDocumentURL(missing),
            "https://" + std::string(DefaultUpdateHost()) + "/update-fellgate/version.json");
  EXPECT_EQ(FeedbackURL(missing), "https://" + std::string(DefaultFeedbackHost()) + "/quillmere/feedback");
  EXPECT_TRUE(IsValidServiceHost(DefaultUpdateHost()));
  EXPECT_TRUE(IsValidServiceHost(DefaultFeedbackHost()));
}

TEST(ServiceAddresses, HostsFromTheSettingsFile) {
  TempFolder folder;
  const auto file = folder.Path() / "settings.ini";
  // The spaces around the first host must not reach the address. In the second, the brackets keep
  // the colons of the IPv6 address apart from the one before the port.
  WriteText(file, "[Services]\nUpdateHost= updates.mail.org:8443 \nFeedbackHost=[::1]:9443\n");
  EXPECT_EQ(UpdateDocumentURL(file), "https://updates.mail.org:8443/update-fellgate/version.json");
  EXPECT_EQ(FeedbackURL(file), "https://[::1]:9443/quillmere/feedback");
}

struct HostCase {
  const char* host;
  bool valid;
};

TEST(ServiceAddresses, OnlyAHostAndAPortAreTaken) {
  // The refused rows cover ports outside 1 to 65535 and characters such as '/', '@', '?' and '#',
  // which would give the finished address another host, path or query than the fixed one.
  const HostCase cases[] = {
      {"updates.mail.org", true},
      {"127.0.0.1:4443", true},
      {"[::1]", true},
      {"[::1]:443", true},
      {"my-host", true},
      {"", false},
      {"host:", false},
      {"host:0", false},
      {"host:65536", false},
      {"host:44x", false},
      {"http://evil.org", false},
      {"evil.org/path", false},
      {"user@evil.org", false},
      {"evil.org?x=1", false},
      {"evil.org#frag", false},
      {"evil org", false},
      {".evil.org", false},
      {"-evil.org", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[::1/x]", false},
  };
  for (const HostCase& c : cases) EXPECT_EQ(IsValidServiceHost(c.host), c.valid) << c.host;

  // A stored value that is not a host falls back to the default.
  TempFolder folder;
  const auto file = folder.Path() / "settings.ini";
  // Written straight through IniFile, which stores the text unchecked, so the address function has
  // to check the host when it reads it.
  IniFile(file).WriteString("Services", "UpdateHost", "file:///etc/passwd");
  EXPECT_EQ(UpdateDocumentURL(file),
            "https://" + std::string(DefaultUpdateHost()) + "/update-fellgate/version.json");
}

}  // namespace
}  // namespace wendmark::settings
