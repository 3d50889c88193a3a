// Saved sites in sites.ini: which names the file can hold, and that a site
// that cannot be written leaves the file as it was.
#include <gtest/gtest.h>

#include <string>

#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/sites.h"
#include "tests/support/temp_folder.h"

namespace wendmark::settings {
namespace {

using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;
using wendmark::testing::WriteText;

TEST(SiteNames, OnlyNamesASectionHeaderCanHoldAreAccepted) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Home", true},     {"ftp.example.org", true},
      {"a [b", true},     {"x=y;#", true},
      {"Grüße", true},    {"", false},
      {"   ", false},     {"a]b", false},
      {"]", false},       {"a\nb", false},
      {"a\rb", false},    {std::string("a\0b", 3), false},
      {" padded", false}, {"padded\t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SiteNameProblem(c.name).empty(), c.ok) << "'" << c.name << "'";
}

TEST(Sites, RoundTripAndRefusalsLeaveTheFileIntact) {
  TempFolder dir;
  DataLocations locations;
  locations.programFolder = dir.Path() / "program";
  locations.homeFolder = dir.Path() / "home";
  locations.dataHome = dir.Path() / "data";
  locations.configHome = dir.Path() / "config";
  SetDataLocations(locations);
  const auto file = dir.Path() / "sites.ini";

  TSiteInfo site{"Home", "h.example.org", "alice", "pw", 2222, 1};
  SaveSite(file, site);
  const std::string before = ReadText(file);
  const TSiteInfo back = ReadSite(file, "home");  // sections match ignoring case
  EXPECT_EQ(back.Host, "h.example.org");
  EXPECT_EQ(back.User, "alice");
  EXPECT_EQ(back.Pass, "pw");
  EXPECT_EQ(back.Port, 2222);
  EXPECT_EQ(back.TLS, 1);

  // A bad name, and a value with a line break that would add a key of its own.
  EXPECT_THROW(SaveSite(file, TSiteInfo{"bad]", "x", "", "", 21, 0}), IniError);
  EXPECT_THROW(SaveSite(file, TSiteInfo{"Other", "x", "bob\nPass=stolen", "", 21, 0}), IniError);
  EXPECT_EQ(ReadText(file), before);
  EXPECT_EQ(LoadSiteNames(file), std::vector<std::string>{"Home"});

  // What earlier versions did not write reads as "not said"; what this one
  // writes comes back.
  EXPECT_EQ(back.Protocol, -1);
  EXPECT_EQ(back.KeyFile, "");
  TSiteInfo sftp{"Box", "b.example.org", "carol", "", 2222, 0};
  sftp.Protocol = 1;
  sftp.KeyFile = "/home/carol/.ssh/id_ed25519";
  sftp.StartFolder = "/srv/www";
  SaveSite(file, sftp);
  const TSiteInfo box = ReadSite(file, "Box");
  EXPECT_EQ(box.Protocol, 1);
  EXPECT_EQ(box.KeyFile, sftp.KeyFile);
  EXPECT_EQ(box.StartFolder, sftp.StartFolder);
  sftp.StartFolder = "/x\nHost=evil";
  EXPECT_THROW(SaveSite(file, sftp), IniError);
  EXPECT_EQ(ReadSite(file, "Box").StartFolder, "/srv/www");
  DeleteSite(file, "Box");

  // A key that cannot open the password: the site reads without it, and
  // saving it again keeps the stored password.
  std::filesystem::resize_file(ProtectionKeyFile(), 33);
  TSiteInfo locked = ReadSite(file, "Home");
  EXPECT_TRUE(locked.PassLocked);
  EXPECT_EQ(locked.Pass, "");
  locked.Port = 2223;
  SaveSite(file, locked);
  const std::string after = ReadText(file);
  EXPECT_NE(after.find("Port=2223"), std::string::npos) << after;
  EXPECT_EQ(after.substr(after.find("PassDPAPI")), before.substr(before.find("PassDPAPI")));
  SetDataLocations(std::nullopt);
}

// A sites file too large to read is reported, not shown as a file without
// sites, and no change is written over it.
TEST(Sites, AnOversizedSitesFileIsReportedAndKept) {
  TempFolder dir;
  DataLocations locations;
  locations.programFolder = dir.Path() / "program";
  locations.homeFolder = dir.Path() / "home";
  locations.dataHome = dir.Path() / "data";
  locations.configHome = dir.Path() / "config";
  SetDataLocations(locations);
  const auto file = dir.Path() / "sites.ini";
  std::string text = "[Home]\nHost=h.example.org\n;";
  text.append(16 * 1024 * 1024, 'x');
  text += "\n";
  WriteText(file, text);

  try {
    LoadSiteNames(file);
    ADD_FAILURE() << "the oversized file was read as a list of sites";
  } catch (const IniError& e) {
    EXPECT_NE(std::string(e.what()).find("16 MiB"), std::string::npos) << e.what();
  }
  EXPECT_THROW(SaveSite(file, TSiteInfo{"Other", "o.example.org", "", "", 21, 0}), IniError);
  EXPECT_THROW(DeleteSite(file, "Home"), IniError);
  EXPECT_TRUE(ReadText(file) == text) << "the sites file changed";
  SetDataLocations(std::nullopt);
}

}  // namespace
}  // namespace wendmark::settings
