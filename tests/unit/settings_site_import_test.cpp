// Sites imported from other clients' files and from the SSH configuration:
// what each entry becomes, which files are refused whole, and that writing
// the chosen entries touches nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/settings.h"
#include "settings/site_import.h"
#include "settings/sites.h"
#include "tests/support/temp_folder.h"

namespace wendmark::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wendmark::testing::ReadText;
using wendmark::testing::TempFolder;
using wendmark::testing::WriteText;

// The data locations are process-wide, so each test points them into its own temporary folder.
// Saving a site with a password then uses files in there and not the ones of whoever runs the
// tests.
class SiteImport : public ::testing::Test {
 protected:
  void SetUp() override {
    DataLocations locations;
    locations.programFolder = dir_.Path() / "program";
    locations.homeFolder = dir_.Path() / "home";
    locations.dataHome = dir_.Path() / "data";
    locations.configHome = dir_.Path() / "config";
    SetDataLocations(locations);
  }
  // This runs before dir_ is destroyed, so the locations stop pointing into the folder before it
  // goes away.
  void TearDown() override { SetDataLocations(std::nullopt); }

  // Only a path: the file appears with the first SaveSite, which lets tests check that reading an
  // import did not create it.
  fs::path Sites() const { return dir_.Path() / "sites.ini"; }
  fs::path Write(const std::string& name, const std::string& text) {
    WriteText(dir_.Path() / name, text);
    return dir_.Path() / name;
  }
  // Compares names exactly, case included, and returns the first match. The pointer reaches into
  // preview.candidates, so it holds only while the preview lives and its vector is unchanged. A
  // missing name gives nullptr, hence the ASSERT before most uses.
  static const ImportCandidate* Find(const ImportPreview& preview, const std::string& name) {
    for (const ImportCandidate& candidate : preview.candidates) {
      if (candidate.site.Name == name) return &candidate;
    }
    return nullptr;
  }
  // Ends each note with a line break, so a test can look for a fragment whatever the number and
  // order of notes, and a one-line fragment cannot match across two of them.
  static std::string Joined(const std::vector<std::string>& notes) {
    std::string all;
    for (const std::string& note : notes) all += note + "\n";
    return all;
  }

  TempFolder dir_;
};

// The text is a type number, the length of a prefix, the prefix if there is one, then pairs of
// length and segment. "1 0 4 home 5 alice" is type 1, no prefix, four characters "home" and five
// "alice", so "/home/alice". A length that disagrees with its text empties the whole result; no
// partial path comes back.
TEST(FileZillaRemoteDir, UnixPathsAreDecodedAndAnythingElseLeftEmpty) {
  struct Case {
    const char* text;
    const char* path;
  } cases[] = {
      {"1 0 4 home 5 alice", "/home/alice"},
      {"1 0", "/"},
      {"0 0 3 a b 1 c", "/a b/c"},
      {"1 0 5 Grüße 1 x", "/Grüße/x"},  // lengths count characters, not bytes
      {"9 0 3 srv", "/srv"},
      {"", ""},
      {"x", ""},
      {"2 0 4 home", ""},       // VMS
      {"3 3 C:\\ 4 home", ""},  // DOS, with a drive as its prefix
      {"1 0 5 home", ""},       // runs past the end
      {"1 0 4 homeX", ""},      // no blank after the segment
      {"1 0 3 a/b", ""},        // "/" cannot be inside a segment
      {"1 0 0 ", ""},           // an empty segment
      {"1 0 4 ho", ""},
      {"1 0 99999999999999999999 x", ""},
  };
  // The encoded text is printed on failure, because every case fails on this same line.
  for (const Case& c : cases) EXPECT_EQ(DecodeFileZillaRemoteDir(c.text), c.path) << c.text;
}

TEST_F(SiteImport, FileZillaSitesWithTheirFoldersProtocolsAndPasswords) {
  // Sits on disk where the document's external entity points. If the parser resolved the entity,
  // this text would turn up in a Host.
  const fs::path secret = Write("secret.txt", "TOPSECRET");
  // Two raw strings with the secret's path between them, since that path is known only at run
  // time. Of the ten Server elements nine become candidates; the one with protocol 5 leaves only a
  // note.
  const fs::path file = Write("sitemanager.xml", R"(<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>
<!DOCTYPE FileZilla3 [<!ENTITY leak SYSTEM "file://)" +
                                                     secret.string() + R"(">]>
<FileZilla3 version="3.63.0" platform="*nix">
  <Servers>
    <Server>
      <Host>ftp.example.org</Host><Port>2121</Port><Protocol>6</Protocol><Type>0</Type>
      <User>alice</User><Pass encoding="base64">c2VjcmV0</Pass><Logontype>1</Logontype>
      <Name>Plain FTP</Name>
    </Server>
    <Folder expanded="1">Work
      <Server>
        <Host>web.example.org</Host><Protocol>1</Protocol><User>deploy</User>
        <Logontype>5</Logontype><Keyfile>/home/me/.ssh/id_ed25519</Keyfile>
        <RemoteDir>1 0 3 var 3 www</RemoteDir><Name>Web</Name>
      </Server>
      <Folder>Sub/Part
        <Server>
          <Host>secure.example.org</Host><Protocol>3</Protocol><User>bob</User>
          <Pass>pässwort</Pass><Logontype>1</Logontype><Name>Grüße</Name>
        </Server>
      </Folder>
    </Folder>
    <Server>
      <Host>ask.example.org</Host><Protocol>4</Protocol><User>u</User><Logontype>2</Logontype>
      <Name>Asks</Name>
    </Server>
    <Server>
      <Host>maybe.example.org</Host><Protocol>0</Protocol><Logontype>0</Logontype><Name>Anon</Name>
      <RemoteDir>2 5 DISK: 4 home</RemoteDir>
    </Server>
    <Server>
      <Host>&leak;</Host><Protocol>5</Protocol><Name>Web only</Name>
    </Server>
    <Server>
      <Host>locked.example.org</Host><Protocol>1</Protocol><User>c</User>
      <Pass encoding="crypt">AAAA</Pass><Logontype>1</Logontype><Name>a]b</Name>
    </Server>
    <Server>
      <Host>[::1]</Host><Protocol>1</Protocol><Port>2200</Port><Pass encoding="base64">!!</Pass>
      <Logontype>1</Logontype><Name>Asks</Name>
    </Server>
    <Server>Old style<Host>old.example.org</Host><Protocol>1</Protocol></Server>
    <Server><Host>&leak;</Host><Protocol>1</Protocol><Name>leak</Name></Server>
  </Servers>
</FileZilla3>
)");
  // The fields are name, host, user, password, port and TLS. Saved before the read and in lower
  // case, so that "Work/Web" must be recognised as already there.
  SaveSite(Sites(), TSiteInfo{"work/web", "existing.example.org", "", "", 22, 0});

  const ImportPreview preview = ReadImport(ImportKind::FileZillaSites, file, Sites());
  std::vector<std::string> names;
  for (const ImportCandidate& c : preview.candidates) names.push_back(c.site.Name);
  // Document order is kept. Folder names are trimmed and joined with "/", so a "/" inside one
  // becomes "-", or it would read as another level. "]" becomes ")" because a section header
  // cannot hold it, and a repeated name gets " (2)".
  EXPECT_THAT(names, ElementsAre("Plain FTP", "Work/Web", "Work/Sub-Part/Grüße", "Asks", "Anon", "a)b",
                                 "Asks (2)", "Old style", "leak"));

  // Protocol 6 is FTP without TLS. The port comes from the file, the password is decoded from
  // base64, and an empty note list means that nothing was changed or dropped on the way.
  const ImportCandidate* plain = Find(preview, "Plain FTP");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->site.Host, "ftp.example.org");
  EXPECT_EQ(plain->site.Port, 2121);
  EXPECT_EQ(plain->site.Protocol, kProtocolFTP);
  EXPECT_EQ(plain->site.TLS, 0);
  EXPECT_EQ(plain->site.User, "alice");
  EXPECT_EQ(plain->site.Pass, "secret");
  EXPECT_FALSE(plain->exists);
  EXPECT_TRUE(plain->notes.empty()) << Joined(plain->notes);

  const ImportCandidate* web = Find(preview, "Work/Web");
  ASSERT_NE(web, nullptr);
  EXPECT_TRUE(web->exists);  // "work/web" is there: names compare without regard to case
  EXPECT_EQ(web->site.Protocol, kProtocolSFTP);
  // The entry has no Port, so the default of its protocol is used. The folder "1 0 3 var 3 www"
  // goes through the decoder tested above.
  EXPECT_EQ(web->site.Port, 22);
  EXPECT_EQ(web->site.KeyFile, "/home/me/.ssh/id_ed25519");
  EXPECT_EQ(web->site.StartFolder, "/var/www");
  EXPECT_EQ(web->site.Pass, "");

  // Protocol 3 gives TLS 2 and with it the default port 990. A Pass without an encoding attribute
  // is taken as plain text, and its non-ASCII letters must survive.
  const ImportCandidate* utf8 = Find(preview, "Work/Sub-Part/Grüße");
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(utf8->site.TLS, 2);
  EXPECT_EQ(utf8->site.Port, 990);
  EXPECT_EQ(utf8->site.Pass, "pässwort");

  // Protocol 4 gives TLS 1, which keeps port 21. Logon type 2 comes without a password in the
  // file, and the user is told so.
  const ImportCandidate* asks = Find(preview, "Asks");
  ASSERT_NE(asks, nullptr);
  EXPECT_EQ(asks->site.TLS, 1);
  EXPECT_EQ(asks->site.Port, 21);
  EXPECT_THAT(Joined(asks->notes), HasSubstr("password not imported: the file does not hold it"));

  // Protocol 0 is imported as TLS 1 with a note about it. Logon type 0 without a user becomes
  // "anonymous". The remote folder has type 2, which the decoder answers with an empty path; that
  // costs the entry its start folder and adds a note, but the entry itself stays.
  const ImportCandidate* anon = Find(preview, "Anon");
  ASSERT_NE(anon, nullptr);
  EXPECT_EQ(anon->site.User, "anonymous");
  EXPECT_EQ(anon->site.TLS, 1);
  EXPECT_EQ(anon->site.StartFolder, "");
  EXPECT_THAT(Joined(anon->notes), HasSubstr("imported as explicit TLS"));
  EXPECT_THAT(Joined(anon->notes), HasSubstr("the remote folder could not be read"));

  // An encrypted password is left out and reported, not stored as if "AAAA" were the password. The
  // note on the name quotes the old spelling, so the user can find the entry again.
  const ImportCandidate* locked = Find(preview, "a)b");
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->site.Pass, "");
  EXPECT_THAT(Joined(locked->notes), HasSubstr("password not imported: the file keeps it encrypted"));
  EXPECT_THAT(Joined(locked->notes), HasSubstr("the name \"a]b\" was changed"));

  // A password that is not base64 is dropped while the rest of the entry is kept. The bracketed
  // IPv6 host stays as written, and the rename to "Asks (2)" is explained by a note.
  const ImportCandidate* second = Find(preview, "Asks (2)");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->site.Host, "[::1]");
  EXPECT_EQ(second->site.Port, 2200);
  EXPECT_EQ(second->site.Pass, "");
  EXPECT_THAT(Joined(second->notes), HasSubstr("not valid base64"));
  EXPECT_THAT(Joined(second->notes), HasSubstr("another entry of the file is named \"Asks\""));

  // This entry has no Name element; its name is the text directly inside Server.
  ASSERT_NE(Find(preview, "Old style"), nullptr);
  EXPECT_EQ(Find(preview, "Old style")->site.Host, "old.example.org");

  // The DOCTYPE's external entity is never read.
  ASSERT_NE(Find(preview, "leak"), nullptr);
  // Only the absence of the secret is required. What an unresolved entity leaves in Host is not
  // fixed here.
  EXPECT_THAT(Find(preview, "leak")->site.Host, ::testing::Not(HasSubstr("TOPSECRET")));

  // A skipped entry has no candidate to carry a note, so the reason goes to the notes of the
  // preview, as does the renaming of a folder.
  EXPECT_THAT(Joined(preview.notes),
              HasSubstr("Web only: its protocol (5) is not FTP, FTPS or SFTP; not imported"));
  EXPECT_THAT(Joined(preview.notes), HasSubstr("the folder \"Sub/Part\" is named \"Sub-Part\""));
}

TEST_F(SiteImport, FilesThatCannotBeImportedAreRefusedWholeNamingTheFileAndLine) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> says;
  } cases[] = {
      {"not valid XML",
       "<?xml version=\"1.0\"?>\n<FileZilla3>\n  <Servers>\n    <Server><Host>a</Host>\n  "
       "</Servers>\n</FileZilla3>\n",
       {"is not valid XML (line 5"}},
      {"not XML at all", "[Sessions\\x]\nHostName=h\n", {"is not valid XML (line 3: No document element"}},
      {"empty", "", {"is not valid XML"}},
      {"another XML file",
       "<?xml version=\"1.0\"?>\n<Other><Servers/></Other>\n",
       {"has no FileZilla3 element"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = Write("sitemanager.xml", c.text);
    try {
      ReadImport(ImportKind::FileZillaSites, file, Sites());
      // Reached only when nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "not refused";
    } catch (const ImportError& e) {
      EXPECT_THAT(e.what(), HasSubstr(file.string()));
      for (const std::string& said : c.says) EXPECT_THAT(e.what(), HasSubstr(said));
    }
  }
  // A refused import must not leave a sites file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(Sites()));

  const fs::path big = Write("big.xml", "<FileZilla3/>");
  // Growing a tiny file puts it one byte past the bound without building that much text in memory.
  // The message must speak of the size, which shows that the bound and not the content caused the
  // refusal.
  fs::resize_file(big, kMaxIniFileBytes + 1);
  for (ImportKind kind : {ImportKind::FileZillaSites, ImportKind::WinScpIni}) {
    try {
      ReadImport(kind, big, Sites());
      ADD_FAILURE() << "a file larger than the bound was read";
    } catch (const ImportError& e) {
      EXPECT_THAT(e.what(), HasSubstr(big.string()));
      EXPECT_THAT(e.what(), HasSubstr("larger than"));
    }
  }
  // A file that does not exist is an ImportError too, so callers have one type to catch.
  EXPECT_THROW(ReadImport(ImportKind::WinScpIni, dir_.Path() / "missing.ini", Sites()), ImportError);
  EXPECT_FALSE(fs::exists(Sites()));
}

TEST_F(SiteImport, WinScpSessionsWithFoldersProtocolsAndNoPasswords) {
  // Nine session sections with CRLF line ends. Six become candidates, "dav" and "nohost" become
  // notes, and the default settings are passed over without a word.
  const fs::path file =
      Write("WinSCP.ini",
            "[Configuration\\Interface]\r\nLastFolder=x\r\n"
            "[Sessions\\Default%20Settings]\r\nHostName=template\r\n"
            "[Sessions\\Work%2FWeb%20server]\r\nHostName=web.example.org\r\nPortNumber=2222\r\n"
            "UserName=alice\r\nFSProtocol=2\r\nPublicKeyFile=%2Fhome%2Falice%2Fkey%20file\r\n"
            "RemoteDirectory=/var/www\r\nPassword=A31BE7E3BAED347901\r\n"
            "[Sessions\\ftp%20site]\r\nHostName=ftp.example.org\r\nFSProtocol=5\r\nFtps=1\r\n"
            "[Sessions\\explicit]\r\nHostName=e.example.org\r\nFSProtocol=5\r\nFtps=3\r\n"
            "PublicKeyFile=/ignored/for/ftp\r\n"
            "[Sessions\\scp]\r\nHostName=scp.example.org\r\nFSProtocol=0\r\n"
            "PublicKeyFile=C:%5CUsers%5Cme%5Ckey.PPK\r\n"
            "[Sessions\\no%20protocol]\r\nHostName=d.example.org\r\n"
            "[Sessions\\dav]\r\nHostName=dav.example.org\r\nFSProtocol=6\r\n"
            "[Sessions\\Gr%C3%BC%C3%9Fe%5Dx]\r\nHostName=u.example.org\r\nFSProtocol=5\r\n"
            "[Sessions\\nohost]\r\nUserName=x\r\n");
  const ImportPreview preview = ReadImport(ImportKind::WinScpIni, file, Sites());
  std::vector<std::string> names;
  for (const ImportCandidate& c : preview.candidates) names.push_back(c.site.Name);
  // Names are percent-decoded first and repaired afterwards: "%5D" turns into "]" and then into
  // ")", while "%2F" turns into the "/" that separates folders.
  EXPECT_THAT(names, ElementsAre("Work/Web server", "ftp site", "explicit", "scp", "no protocol", "Grüße)x"));

  const ImportCandidate* web = Find(preview, "Work/Web server");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->site.Host, "web.example.org");
  EXPECT_EQ(web->site.Port, 2222);
  EXPECT_EQ(web->site.User, "alice");
  EXPECT_EQ(web->site.Protocol, kProtocolSFTP);
  EXPECT_EQ(web->site.KeyFile, "/home/alice/key file");
  EXPECT_EQ(web->site.StartFolder, "/var/www");
  EXPECT_EQ(web->site.Pass, "");
  // ElementsAre asks for exactly this one note: the stored password is reported as left out, and
  // nothing else about the entry is remarkable.
  EXPECT_THAT(web->notes, ElementsAre("password not imported"));

  // FSProtocol 5 is FTP and Ftps=1 gives TLS 2, so the missing port becomes 990. With no password
  // in the section there is nothing to note.
  const ImportCandidate* ftps = Find(preview, "ftp site");
  ASSERT_NE(ftps, nullptr);
  EXPECT_EQ(ftps->site.Protocol, kProtocolFTP);
  EXPECT_EQ(ftps->site.TLS, 2);
  EXPECT_EQ(ftps->site.Port, 990);
  EXPECT_TRUE(ftps->notes.empty()) << Joined(ftps->notes);

  // Ftps=3 gives TLS 1 on port 21. The key file is dropped because an FTP site has no use for one.
  const ImportCandidate* expl = Find(preview, "explicit");
  ASSERT_NE(expl, nullptr);
  EXPECT_EQ(expl->site.TLS, 1);
  EXPECT_EQ(expl->site.Port, 21);
  EXPECT_EQ(expl->site.KeyFile, "");

  // FSProtocol 0 becomes SFTP with a note. The key path is percent-decoded, and the note on
  // PuTTY's format must come although the extension is in capitals.
  const ImportCandidate* scp = Find(preview, "scp");
  ASSERT_NE(scp, nullptr);
  EXPECT_EQ(scp->site.Protocol, kProtocolSFTP);
  EXPECT_THAT(Joined(scp->notes), HasSubstr("imported as SFTP"));
  EXPECT_EQ(scp->site.KeyFile, "C:\\Users\\me\\key.PPK");
  EXPECT_THAT(Joined(scp->notes), HasSubstr("PuTTY's format"));
  // Without FSProtocol a session counts as SFTP, and without PortNumber it gets port 22.
  EXPECT_EQ(Find(preview, "no protocol")->site.Protocol, kProtocolSFTP);
  EXPECT_EQ(Find(preview, "no protocol")->site.Port, 22);

  EXPECT_THAT(Joined(preview.notes), HasSubstr("dav: its protocol (6) is not FTP, FTPS or SFTP"));
  EXPECT_THAT(Joined(preview.notes), HasSubstr("nohost: no host; not imported"));
  // "template" is the host of the default settings, which must not be reported as a skipped site
  // either.
  EXPECT_THAT(Joined(preview.notes), ::testing::Not(HasSubstr("template")));
}

TEST_F(SiteImport, SshHostsBecomeSftpSitesAndJumpHostsKeepTheirAlias) {
  SaveSite(Sites(), TSiteInfo{"Inner", "x", "", "", 22, 0});
  // Alias, host name, user, port, identity files, jump hosts and notes. An empty host name or a
  // port of 0 means that the configuration did not say.
  const std::vector<SshHostForImport> hosts = {
      {"web", "web.example.org", "alice", 2222, {"/home/me/.ssh/web", "/home/me/.ssh/other"}, "", {}},
      {"inner", "inner.lan", "", 0, {}, "jump1,bob@jump2:2022", {"LocalCommand at config:9 is never run"}},
      {"plain", "", "", 0, {}, "", {}},
  };
  const ImportPreview preview = ReadSshImport(hosts, Sites());
  ASSERT_EQ(preview.candidates.size(), 3u);
  const TSiteInfo& web = preview.candidates[0].site;
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.Host, "web.example.org");
  EXPECT_EQ(web.Port, 2222);
  EXPECT_EQ(web.User, "alice");
  EXPECT_EQ(web.Protocol, kProtocolSFTP);
  // A site holds one key file, so the first of the two is taken and a note says so.
  EXPECT_EQ(web.KeyFile, "/home/me/.ssh/web");
  EXPECT_THAT(Joined(preview.candidates[0].notes), HasSubstr("only the first IdentityFile"));
  EXPECT_FALSE(preview.candidates[0].exists);

  const ImportCandidate& inner = preview.candidates[1];
  // With jump hosts the Host is the alias and not "inner.lan", and the note names the way there.
  // Notes that came with the host are passed on.
  EXPECT_EQ(inner.site.Host, "inner");
  EXPECT_EQ(inner.site.Port, 22);
  EXPECT_TRUE(inner.exists);
  EXPECT_THAT(Joined(inner.notes), HasSubstr("reached through jump1,bob@jump2:2022"));
  EXPECT_THAT(Joined(inner.notes), HasSubstr("LocalCommand at config:9 is never run"));
  // Without a host name the alias is the host, as in ssh itself.
  EXPECT_EQ(preview.candidates[2].site.Host, "plain");
}

TEST_F(SiteImport, OnlyTheChosenEntriesAreWrittenAndNothingIsReplacedUnasked) {
  SaveSite(Sites(), TSiteInfo{"Home", "home.example.org", "me", "old-password", 21, 0});
  SaveSite(Sites(), TSiteInfo{"Office", "office.example.org", "me", "office-password", 21, 1});
  SaveSite(Sites(), TSiteInfo{"Untouched", "u.example.org", "me", "u-password", 21, 0});
  // Untouched is the last section at this point, so the text from its header to the end is exactly
  // that section, stored password included.
  const std::string untouchedBefore = ReadText(Sites()).substr(ReadText(Sites()).find("[Untouched]"));

  const fs::path file = Write("WinSCP.ini",
                              "[Sessions\\home]\nHostName=new-home.example.org\nFSProtocol=2\n"
                              "[Sessions\\Office]\nHostName=new-office.example.org\nFSProtocol=5\n"
                              "[Sessions\\Fresh]\nHostName=fresh.example.org\nFSProtocol=2\nUserName=f\n"
                              "[Sessions\\Skipped]\nHostName=skipped.example.org\n"
                              "[Sessions\\Late]\nHostName=late.example.org\n");
  ImportPreview preview = ReadImport(ImportKind::WinScpIni, file, Sites());
  ASSERT_EQ(preview.candidates.size(), 5u);
  EXPECT_TRUE(preview.candidates[0].exists);
  EXPECT_TRUE(preview.candidates[1].exists);
  EXPECT_FALSE(preview.candidates[2].exists);
  preview.candidates[2].site.Pass = "fresh-password";  // as if the file had held it
  // A site written after the preview: its Add was never asked about.
  SaveSite(Sites(), TSiteInfo{"LATE", "mine.example.org", "me", "", 21, 0});

  // Decisions belong to candidates by position, so one decision for five candidates is refused.
  EXPECT_THROW(AddImported(Sites(), preview.candidates, {ImportDecision::Add}), std::invalid_argument);
  // In order: "home" is an Add but exists, so it is kept; Office is replaced; Fresh is added;
  // Skipped appears in no list; "Late" was free at the preview but exists now, so it is kept. The
  // names are therefore checked again when writing.
  const ImportResult result = AddImported(Sites(), preview.candidates,
                                          {ImportDecision::Add, ImportDecision::Replace, ImportDecision::Add,
                                           ImportDecision::Skip, ImportDecision::Add});
  EXPECT_THAT(result.added, ElementsAre("Office", "Fresh"));
  EXPECT_THAT(result.kept, ElementsAre("home", "Late"));
  EXPECT_TRUE(result.failed.empty());

  const TSiteInfo home = ReadSite(Sites(), "Home");
  EXPECT_EQ(home.Host, "home.example.org");
  EXPECT_EQ(home.Pass, "old-password");
  EXPECT_EQ(ReadSite(Sites(), "Late").Host, "mine.example.org");
  const TSiteInfo office = ReadSite(Sites(), "Office");
  EXPECT_EQ(office.Host, "new-office.example.org");
  EXPECT_EQ(office.Protocol, kProtocolFTP);
  // The saved Office had TLS 1 and the session names none, so 0 shows that the old value was not
  // carried over.
  EXPECT_EQ(office.TLS, 0);
  // Replaced as a whole: the old password never goes to the new host.
  EXPECT_EQ(office.Pass, "");
  const TSiteInfo fresh = ReadSite(Sites(), "Fresh");
  EXPECT_EQ(fresh.Host, "fresh.example.org");
  EXPECT_EQ(fresh.Protocol, kProtocolSFTP);
  EXPECT_EQ(fresh.Port, 22);
  EXPECT_EQ(fresh.Pass, "fresh-password");
  const std::string after = ReadText(Sites());
  EXPECT_EQ(after.find("fresh-password"), std::string::npos) << "the password is stored protected";
  EXPECT_EQ(after.find("Skipped"), std::string::npos);
  EXPECT_THAT(after, HasSubstr(untouchedBefore));  // its section runs to the end: later ones follow it
  // A replaced site keeps its place in the file and a new one goes to the end. LATE keeps the
  // spelling it was saved with.
  EXPECT_THAT(LoadSiteNames(Sites()), ElementsAre("Home", "Office", "Untouched", "LATE", "Fresh"));
}

}  // namespace
}  // namespace wendmark::settings
