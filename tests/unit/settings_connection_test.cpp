// The connection settings, ports per protocol, the FTPS certificate switch,
// the download folder and the size text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "lang/format.h"
#include "settings/password.h"
#include "settings/settings.h"
#include "tests/support/temp_folder.h"

namespace wendmark::settings {

// Tests here check how connection fields travel between the window and the INI file. Expected
// values are built with StartFields and With, the file is prepared as raw text or by
// SaveConnectionSettings, and what LoadConnectionSettings fills in is compared as a whole struct,
// so a field changed by mistake shows up as well as a missing one. The password takes a path of
// its own through a key file, and a key that cannot be used empties the password on load but stops
// a save before it writes. The certificate switch, size text and download folder are tested by
// direct calls.
bool operator==(const ConnectionFields& a, const ConnectionFields& b) {
  auto tie = [](const ConnectionFields& f) {
    // A field added to ConnectionFields has to be added to this list too, or two structs that
    // differ only there compare equal. The tuple holds references into the arguments, which
    // outlive the comparison.
    return std::tie(f.server, f.port, f.user, f.password, f.protocolIndex, f.tlsIndex, f.downloadDir);
  };
  return tie(a) == tie(b);
}

// GoogleTest finds this through argument-dependent lookup, so it has to sit in the struct's own
// namespace and not in the unnamed one below. The password appears only as a length, which keeps
// its text out of failure messages.
void PrintTo(const ConnectionFields& f, std::ostream* os) {
  *os << "{server '" << f.server << "', port '" << f.port << "', user '" << f.user << "', password of "
      << f.password.size() << " chars, protocol " << f.protocolIndex << ", TLS " << f.tlsIndex
      << ", download '" << f.downloadDir << "'}";
}

namespace {
namespace fs = std::filesystem;
using wendmark::testing::OpenCounter;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;
using wendmark::testing::WithoutPermissionOverride;
using wendmark::testing::WriteText;

// The window's fields before anything is loaded.
ConnectionFields StartFields() {
  // Server and folder start non-empty, so a case can tell a field left alone from one overwritten
  // with empty text.
  ConnectionFields f;
  f.server = "default.example";
  f.port = "21";
  f.downloadDir = "/start";
  return f;
}

// The folder default repeats the one in StartFields: a case that stores no DownloadDir thereby
// expects the field to stay as it was. The password is not a parameter; tests that need one set it
// afterwards.
ConnectionFields With(std::string server, std::string port, int protocol, int tls,
                      std::string downloadDir = "/start", std::string user = "") {
  ConnectionFields f = StartFields();
  f.server = std::move(server);
  f.port = std::move(port);
  f.protocolIndex = protocol;
  f.tlsIndex = tls;
  f.downloadDir = std::move(downloadDir);
  f.user = std::move(user);
  return f;
}

TEST(PortsByProtocol, KeyNameAndDefaultPort) {
  // Only index 1 selects SFTP. The out-of-range values 2 and -1 give the FTP key and port, so a
  // bad index still yields a usable pair.
  const std::tuple<int, const char*, const char*> cases[] = {
      {0, "PortFTP", "21"}, {1, "PortSFTP", "22"}, {2, "PortFTP", "21"}, {-1, "PortFTP", "21"}};
  for (const auto& [protocol, key, port] : cases) {
    EXPECT_EQ(PortKeyName(protocol), key) << protocol;
    EXPECT_EQ(DefaultPortText(protocol), port) << protocol;
  }
}

// One stored text is read once per protocol, hence two expected ports.
struct PortCase {
  const char* name;
  std::string connection;  // lines of section Connection
  std::string ftp;
  std::string sftp;
};

TEST(ReadPortSetting, OwnKeyThenSharedPortThenDefault) {
  // The lookup order is own key, then Port, then the built-in default. With Port=2121 and
  // PortSFTP=2200, FTP has no key of its own and gets 2121, while SFTP gets 2200. A value of
  // blanks counts as not stored.
  const PortCase cases[] = {
      {"nothing stored", "", "21", "22"},
      {"only the older shared key", "Port=2121\n", "2121", "2121"},
      {"own keys win", "Port=2121\nPortFTP=2100\nPortSFTP=2200\n", "2100", "2200"},
      {"one own key", "Port=2121\nPortSFTP=2200\n", "2121", "2200"},
      {"blank own key falls through", "Port=2121\nPortFTP=  \n", "2121", "2121"},
      {"stored text is not checked", "PortFTP=abc\n", "abc", "22"},
  };
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  for (const PortCase& c : cases) {
    // The text is written behind the back of the one IniFile object, so the reads pass only if it
    // does not hold on to the content of the case before.
    WriteText(ini.Path(), "[Connection]\n" + c.connection);
    EXPECT_EQ(ReadPortSetting(ini, kProtocolFTP), c.ftp) << c.name;
    EXPECT_EQ(ReadPortSetting(ini, kProtocolSFTP), c.sftp) << c.name;
  }
}

// An absent `file` means no settings file exists, which is a different case from a file with an
// empty Server.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;
  ConnectionFields expected;
};

TEST(LoadConnectionSettings, ReadsOnlyWithAServer) {
  // Server acts as the gate: while it is empty or blank, even User, Port and DownloadDir stay
  // unloaded. The protocol has to be settled before the port because it selects the key:
  // Protocol=abc becomes 0, so PortFTP gives 2100 and PortSFTP=2200 is ignored. Out-of-range
  // numbers fall back to 0 instead of being clamped, as Protocol=5 and TLS=3 show.
  const LoadCase cases[] = {
      {"no file", std::nullopt, StartFields()},
      {"empty server: nothing loaded",
       "[Connection]\nServer=\nUser=bob\nPassDPAPI=abc\nPort=2121\n[Transfer]\nDownloadDir=/dl\n",
       StartFields()},
      {"blank server: nothing loaded", "[Connection]\nServer=   \nUser=bob\n", StartFields()},
      {"server and the shared port", "[Connection]\nServer=h\nPort=2121\n", With("h", "2121", 0, 0)},
      {"no port at all", "[Connection]\nServer=h\n", With("h", "21", 0, 0)},
      {"protocol not a number", "[Connection]\nServer=h\nProtocol=abc\nPortFTP=2100\nPortSFTP=2200\n",
       With("h", "2100", 0, 0)},
      {"SFTP with its own port", "[Connection]\nServer=h\nProtocol=1\nPort=2121\nPortSFTP=2222\n",
       With("h", "2222", 1, 0)},
      {"SFTP default port", "[Connection]\nServer=h\nProtocol=1\n", With("h", "22", 1, 0)},
      {"protocol out of range", "[Connection]\nServer=h\nProtocol=5\n", With("h", "21", 0, 0)},
      {"negative protocol", "[Connection]\nServer=h\nProtocol=-1\n", With("h", "21", 0, 0)},
      {"empty protocol and TLS", "[Connection]\nServer=h\nProtocol=\nTLS=\n", With("h", "21", 0, 0)},
      {"implicit TLS", "[Connection]\nServer=h\nTLS=2\n", With("h", "21", 0, 2)},
      {"TLS not a number", "[Connection]\nServer=h\nTLS=x\n", With("h", "21", 0, 0)},
      {"TLS out of range", "[Connection]\nServer=h\nTLS=3\n", With("h", "21", 0, 0)},
      {"user and download folder", "[Connection]\nServer=h\nUser=bob\n[Transfer]\nDownloadDir=/data/in\n",
       With("h", "21", 0, 0, "/data/in", "bob")},
      {"empty download folder is taken", "[Connection]\nServer=h\n[Transfer]\nDownloadDir=\n",
       With("h", "21", 0, 0, "")},
  };
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  const fs::path key = folder.Path() / "protection.key";
  for (const LoadCase& c : cases) {
    // Removing a file that is not there only returns false, so the first case needs no special
    // treatment.
    fs::remove(ini.Path());
    if (c.file) WriteText(ini.Path(), *c.file);
    // The load changes the struct in place, so fresh start values are needed per case or results
    // would leak into the next one.
    ConnectionFields fields = StartFields();
    LoadConnectionSettings(ini, key, fields);
    EXPECT_EQ(fields, c.expected) << c.name;
  }
}

// Each read of a large file costs; the whole connection is one read.
TEST(LoadConnectionSettings, ReadsTheFileOnce) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  const fs::path key = folder.Path() / "protection.key";
  ConnectionFields fields = With("h", "2121", 1, 2, "/dl", "bob");
  fields.password = "secret";
  SaveConnectionSettings(ini, key, fields);

  // Counting starts after the save, whose own opens must not be included.
  OpenCounter opens(ini.Path());
  ConnectionFields loaded = StartFields();
  LoadConnectionSettings(ini, key, loaded);
  EXPECT_EQ(loaded, fields);
  EXPECT_EQ(opens.Take(), 1);
}

TEST(LoadConnectionSettings, SharedPortServesBothProtocolsUntilEachHasItsOwn) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  WriteText(ini.Path(), "[Connection]\nServer=h\nPort=2121\n");
  ConnectionFields fields = StartFields();
  LoadConnectionSettings(ini, folder.Path() / "protection.key", fields);
  EXPECT_EQ(fields.port, "2121");
  // The window's switch to SFTP: the old protocol's port is written, the new one read.
  ini.WriteString("Connection", PortKeyName(kProtocolFTP), fields.port);
  // PortFTP is stored by now but PortSFTP is not, so SFTP still falls through to Port and gets
  // 2121 instead of its default 22.
  EXPECT_EQ(ReadPortSetting(ini, kProtocolSFTP), "2121");
}

TEST(SaveConnectionSettings, WritesTrimmedFieldsInOrderAndKeepsTheRest) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  const fs::path key = folder.Path() / "protection.key";
  // The old file mixes what the save must replace (Server) with what it must leave alone: a
  // comment, another section and an unknown key.
  WriteText(
      ini.Path(),
      "; by hand\n[Settings]\nLanguage=de\nFtpTrustSelfSigned=1\n[Connection]\nServer=old\nCustom=keep\n");
  ConnectionFields fields;
  fields.server = "  ftp.example.org ";
  fields.port = " 2222 ";
  fields.user = " bob ";
  // Blanks can be part of a password, so this is the one text field that must survive untrimmed.
  fields.password = "  pass word ";
  fields.protocolIndex = kProtocolSFTP;
  fields.tlsIndex = 2;
  fields.downloadDir = " /home/bob/in ";
  SaveConnectionSettings(ini, key, fields);

  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"Settings", "Connection", "Transfer"}));
  // Server keeps its old place before Custom, and new keys follow in the order the save writes
  // them. The port goes both to the shared key and to the key of the chosen protocol; PortFTP must
  // not appear for an SFTP save.
  EXPECT_EQ(ini.KeyNames("Connection"), (std::vector<std::string>{"Server", "Custom", "Port", "PortSFTP",
                                                                  "User", "PassDPAPI", "Protocol", "TLS"}));
  EXPECT_EQ(ini.ReadString("Connection", "Server", ""), "ftp.example.org");
  EXPECT_EQ(ini.ReadString("Connection", "Port", ""), "2222");
  EXPECT_EQ(ini.ReadString("Connection", "PortSFTP", ""), "2222");
  EXPECT_FALSE(ini.ValueExists("Connection", "PortFTP"));
  EXPECT_EQ(ini.ReadString("Connection", "User", ""), "bob");
  // The default -1 is no valid index, so a missing key cannot pass for a stored one.
  EXPECT_EQ(ini.ReadInteger("Connection", "Protocol", -1), 1);
  EXPECT_EQ(ini.ReadInteger("Connection", "TLS", -1), 2);
  EXPECT_EQ(ini.ReadString("Transfer", "DownloadDir", ""), "/home/bob/in");
  EXPECT_EQ(ini.ReadString("Connection", "Custom", ""), "keep");
  EXPECT_EQ(ini.ReadString("Settings", "Language", ""), "de");
  // The switch lives in section Settings, which a connection save must not disturb.
  EXPECT_TRUE(ReadFtpTrustSelfSigned(ini.Path()));

  const std::string stored = ini.ReadString("Connection", "PassDPAPI", "");
  EXPECT_EQ(stored.find("pass"), std::string::npos) << "never in clear";
  EXPECT_EQ(UnprotectPassword(stored, key), "  pass word ") << "the password as typed";

  ConnectionFields loaded = StartFields();
  LoadConnectionSettings(ini, key, loaded);
  // The initializer relies on the declaration order of ConnectionFields: server, port, user,
  // password, protocol, TLS, folder.
  EXPECT_EQ(loaded,
            (ConnectionFields{"ftp.example.org", "2222", "bob", "  pass word ", 1, 2, "/home/bob/in"}));
}

TEST(SaveConnectionSettings, PasswordUnderAnotherKeyLoadsEmpty) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  ConnectionFields fields = With("h", "21", 0, 0, "/dl", "bob");
  fields.password = "secret";
  SaveConnectionSettings(ini, folder.Path() / "their.key", fields);

  // This call brings my.key into being. Without it the load would meet a missing key, and not a
  // well-formed one that differs from the key used for saving.
  ASSERT_FALSE(ProtectPassword("mine", folder.Path() / "my.key").empty()) << "a key of my own exists";
  ConnectionFields loaded = StartFields();
  LoadConnectionSettings(ini, folder.Path() / "my.key", loaded);
  fields.password.clear();
  EXPECT_EQ(loaded, fields) << "everything but the password is loaded";
}

TEST(SaveConnectionSettings, EmptyPasswordIsStoredEmptyWithoutAKey) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  const fs::path damagedKey = folder.Path() / "protection.key";
  // A non-empty password would make the save fail on a key like this, so a save that succeeds
  // shows that an empty password does not need the key.
  WriteText(damagedKey, "not a key");
  ConnectionFields fields = With("h", "21", 0, 0);
  SaveConnectionSettings(ini, damagedKey, fields);
  EXPECT_TRUE(ini.ValueExists("Connection", "PassDPAPI"));
  // The default "x" separates a value stored as empty from a key that is absent.
  EXPECT_EQ(ini.ReadString("Connection", "PassDPAPI", "x"), "");
  EXPECT_EQ(ReadText(damagedKey), "not a key");
}

// A key that is there but refused: the rest loads, and the window is told why
// the password field is empty.
TEST(LoadConnectionSettings, RefusedKeyIsReportedAndTheRestLoads) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  const fs::path key = folder.Path() / "protection.key";
  ConnectionFields fields = With("h", "2121", 0, 1, "/dl", "bob");
  fields.password = "secret";
  SaveConnectionSettings(ini, key, fields);

  ConnectionFields loaded = StartFields();
  // An empty return means there is nothing to report; otherwise the text is the reason to show to
  // the user.
  EXPECT_EQ(LoadConnectionSettings(ini, key, loaded), "");
  EXPECT_EQ(loaded, fields);

  // The wrong length alone gets the key refused. The message has to name the key file and the
  // length found, so that the user can locate the damage.
  fs::resize_file(key, 33);
  loaded = StartFields();
  const std::string problem = LoadConnectionSettings(ini, key, loaded);
  EXPECT_NE(problem.find(key.string()), std::string::npos) << problem;
  EXPECT_NE(problem.find("33 bytes"), std::string::npos) << problem;
  // Apart from the password, the refused load has to match the earlier good one field by field.
  fields.password.clear();
  EXPECT_EQ(loaded, fields);
}

// A settings file that cannot be used loads nothing, and says why.
TEST(LoadConnectionSettings, UnusableSettingsFileIsReportedAndLoadsNothing) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  // Opening a fifo for reading normally blocks until a writer appears, so the load has to
  // recognise the kind of file without opening it.
  ASSERT_EQ(::mkfifo(ini.Path().c_str(), 0600), 0);
  ConnectionFields loaded = StartFields();
  std::string problem;
  EXPECT_FALSE(wendmark::testing::FifoWasOpened(
      ini.Path(), [&] { problem = LoadConnectionSettings(ini, folder.Path() / "protection.key", loaded); }));
  EXPECT_NE(problem.find(ini.Path().string()), std::string::npos) << problem;
  EXPECT_NE(problem.find("a fifo"), std::string::npos) << problem;
  EXPECT_EQ(loaded, StartFields());
}

// A settings file too large to read loads nothing, says why, and is never
// replaced at the close: the save refuses it as the load did.
TEST(LoadConnectionSettings, AnOversizedSettingsFileIsReportedLoadsNothingAndIsKept) {
  TempFolder folder;
  IniFile ini(folder.Path() / "settings.ini");
  // Valid entries come before the filler, so a load that read just the start of the file would
  // show up as a changed server or user.
  std::string text = "[Connection]\nServer=big.example\nUser=bob\n;";
  text.append(16 * 1024 * 1024, 'x');
  WriteText(ini.Path(), text + "\n");
  ConnectionFields loaded = StartFields();
  const std::string problem = LoadConnectionSettings(ini, folder.Path() / "protection.key", loaded);
  EXPECT_NE(problem.find(ini.Path().string()), std::string::npos) << problem;
  EXPECT_NE(problem.find("16 MiB"), std::string::npos) << problem;
  EXPECT_EQ(loaded, StartFields());

  // `loaded` still holds the start values here. If this save went through, they would replace the
  // real settings the load could not read.
  EXPECT_THROW(SaveConnectionSettings(ini, folder.Path() / "protection.key", loaded), IniError);
  // Comparing inside EXPECT_TRUE keeps a failure from printing 16 MiB of text twice.
  EXPECT_TRUE(ReadText(ini.Path()) == text + "\n") << "the settings file changed";
  // The switch has no way to report a problem here: an unreadable file gives its default, false,
  // and no exception.
  EXPECT_FALSE(ReadFtpTrustSelfSigned(ini.Path()));
}

// Ways the protection key can be lost or spoiled after a password was saved
// under it. Each takes the good key file away first (to `good`).
struct KeyDamage {
  const char* name;
  std::function<void(const fs::path& key, const fs::path& good)> damage;
  // Root ignores permission bits, so a case that depends on them works only once that override is
  // given up.
  bool needsRestrictedPermissions = false;
};

std::string Bytes(size_t count) { return std::string(count, 'k'); }

// A save whose password cannot be protected must fail visibly and write
// nothing: the stored password stays, so that it comes back with the key.
TEST(SaveConnectionSettings, PasswordThatCannotBeProtectedLeavesTheFileAsItWas) {
  // The link case is refused although its target is a good key, so the kind of file counts and not
  // just the content. In the last case the missing key would have to be created, which the
  // read-only folder prevents.
  const KeyDamage cases[] = {
      {"31 bytes", [](const fs::path& key, const fs::path&) { WriteText(key, Bytes(31)); }},
      {"33 bytes", [](const fs::path& key, const fs::path&) { WriteText(key, Bytes(33)); }},
      {"a link to the good key",
       [](const fs::path& key, const fs::path& good) { fs::create_symlink(good, key); }},
      {"a folder", [](const fs::path& key, const fs::path&) { fs::create_directory(key); }},
      {"a fifo", [](const fs::path& key, const fs::path&) { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }},
      {"missing, its folder read-only",
       [](const fs::path& key, const fs::path&) {
         fs::permissions(key.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       true},
  };
  for (const KeyDamage& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    IniFile ini(folder.Path() / "settings.ini");
    // The key gets a subfolder so that it can be made read-only while the settings file beside it
    // stays writable. A failure then comes from the key and not from the INI write.
    const fs::path keyFolder = folder.Path() / "data";
    const fs::path key = keyFolder / "protection.key";
    const fs::path good = folder.Path() / "good.key";
    ConnectionFields saved = With("saved.example", "21", 0, 0, "/dl", "bob");
    saved.password = "secret";
    SaveConnectionSettings(ini, key, saved);
    const std::string before = ReadText(ini.Path());

    fs::rename(key, good);
    c.damage(key, good);
    ConnectionFields changed = saved;
    // The server changes along with the password. A save that wrote the plain fields before
    // protecting the password would be caught by the comparison with `before`.
    changed.server = "other.example";
    changed.password = "changed";
    {
      WithoutPermissionOverride restricted;
      if (c.needsRestrictedPermissions && !restricted.Active()) {
        // Write permission has to return before leaving the loop body, or the temporary folder
        // could not be emptied.
        fs::permissions(keyFolder, fs::perms::owner_all);
        continue;  // root could write there all the same
      }
      EXPECT_THROW(SaveConnectionSettings(ini, key, changed), ProtectionError);
    }
    EXPECT_EQ(ReadText(ini.Path()), before) << "nothing written, the stored password kept";

    // Order matters: the folder must be writable before anything in it can be removed. remove_all
    // copes with a file, link, fifo, folder or missing key, and on a link it removes the link and
    // not the good key it points to.
    fs::permissions(keyFolder, fs::perms::owner_all);
    fs::remove_all(key);
    fs::rename(good, key);
    ConnectionFields loaded = StartFields();
    LoadConnectionSettings(ini, key, loaded);
    EXPECT_EQ(loaded, saved) << "the good key back brings the password back";
  }
}

TEST(ReadFtpTrustSelfSigned, IsABooleanDefaultingToFalse) {
  // A whole number other than 0 counts as true, including -1 and 2. Words such as "yes" and an
  // empty value are not numbers and give false, and the key counts only in section Settings.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {"[Settings]\nLanguage=de\n", false},
      {"[Settings]\nFtpTrustSelfSigned=1\n", true},
      {"[Settings]\nFtpTrustSelfSigned=0\n", false},
      {"[Settings]\nFtpTrustSelfSigned=-1\n", true},
      {"[Settings]\nFtpTrustSelfSigned=2\n", true},
      {"[Settings]\nFtpTrustSelfSigned=yes\n", false},
      {"[Settings]\nFtpTrustSelfSigned=\n", false},
      {"[settings]\nftptrustselfsigned=1\n", true},
      {"[Connection]\nFtpTrustSelfSigned=1\n", false},
  };
  TempFolder folder;
  const fs::path file = folder.Path() / "settings.ini";
  for (const auto& [text, expected] : cases) {
    fs::remove(file);
    if (text) WriteText(file, *text);
    EXPECT_EQ(ReadFtpTrustSelfSigned(file), expected) << (text ? *text : "no file");
  }
}

class DecimalSeparator : public ::testing::Test {
 protected:
  // The separator outlives a test. TearDown runs even after a failed ASSERT, so the values set
  // below do not reach later tests.
  void TearDown() override { lang::SetDecimalSeparator(""); }
};

TEST_F(DecimalSeparator, FormatSizeSteps) {
  constexpr int64_t kGB = 1073741824;
  // The unit is chosen from the exact byte count, before rounding: 1048575 is one byte short of a
  // MB, so it stays in KB and rounds up to "1024.0 KB". GB shows two decimals, KB and MB one, and
  // bytes none. Negative sizes give empty text.
  const std::pair<int64_t, const char*> cases[] = {
      {-1, ""},
      {std::numeric_limits<int64_t>::min(), ""},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {kGB, "1.00 GB"},
      {5 * kGB + kGB / 4, "5.25 GB"},
      {std::numeric_limits<int64_t>::max(), "8589934592.00 GB"},
  };
  lang::SetDecimalSeparator(".");
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatSize(bytes), text) << bytes;
  lang::SetDecimalSeparator(",");
  EXPECT_EQ(FormatSize(1536), "1,5 KB");
  EXPECT_EQ(FormatSize(kGB), "1,00 GB");
}

struct DownloadCase {
  const char* name;
  std::optional<std::string> userDirs;  // user-dirs.dirs content
  std::vector<std::string> foldersUnderHome;
  std::string expectedUnderHome;
};

TEST(DefaultDownloadFolder, XdgFolderWhenItExistsElseDownloads) {
  // Downloads is returned whether or not it exists, while the XDG folder is taken only when it is
  // there. "$HOME/in/" has to come back as "in" without its final slash.
  const DownloadCase cases[] = {
      {"nothing exists", std::nullopt, {}, "Downloads"},
      {"Downloads exists", std::nullopt, {"Downloads"}, "Downloads"},
      {"XDG folder exists",
       "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       {"Téléchargements", "Downloads"},
       "Téléchargements"},
      {"XDG folder missing", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", {}, "Downloads"},
      {"XDG folder with a trailing slash", "XDG_DOWNLOAD_DIR=\"$HOME/in/\"\n", {"in"}, "in"},
      {"other XDG folders only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", {"Music"}, "Downloads"},
  };
  for (const DownloadCase& c : cases) {
    // A new home per case keeps folders made for one case from satisfying the next.
    TempFolder home;
    DataLocations locations;
    locations.homeFolder = home.Path() / "";  // a trailing "/" must not show in the result
    locations.configHome = home.Path() / ".config";
    fs::create_directories(locations.configHome);
    if (c.userDirs) WriteText(locations.configHome / "user-dirs.dirs", *c.userDirs);
    for (const std::string& name : c.foldersUnderHome) fs::create_directories(home.Path() / name);
    // Path equality compares element by element, and a trailing slash adds an empty last element,
    // so "in/" would not equal "in".
    EXPECT_EQ(DefaultDownloadFolder(locations), home.Path() / c.expectedUnderHome) << c.name;
  }
  // Without a home the answer is an empty path, not a relative "Downloads" that would depend on
  // the working directory.
  EXPECT_EQ(DefaultDownloadFolder(DataLocations{}), fs::path()) << "no home folder";
}

}  // namespace
}  // namespace wendmark::settings
