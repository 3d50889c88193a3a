// The user's OpenSSH client configuration: what a host typed takes from it,
// with OpenSSH's rules (first value wins, patterns, Match, Include, tokens),
// what is left as a note, and that nothing in it is ever run.
#include "engine/sftp/ssh_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace wendmark::sftp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wendmark::testing::TempFolder;
using wendmark::testing::WriteText;

// Each case here gives configuration text to SshConfig::Parse, or files on disk to SshConfig::Load
// through the fixture, and compares what Resolve returns for one host with literal values. Notes
// come in two sets: those of the resolved host, and those of the whole reading from
// SshConfig::Notes(). This context fixes the home folder and the local user, so ~ and %d become
// /home/me and %u becomes me on whatever machine the tests run. Parsed text goes by the name
// "config" in notes, which is why they are expected to say "config:2" for its second line.
const SshConfig::Context kContext{"/home/me", "me"};

// Joins the notes with a line break after each, so a test can look for one text without fixing the
// number or order of the notes, and a failed check can print them all.
std::string AllNotes(const SshHostConfig& config) {
  std::string all;
  for (const std::string& note : config.notes) all += note + "\n";
  return all;
}

// A pattern has to cover the whole name. * may stand for nothing, but the literal characters
// around it must still be there: "*.example.org" fails on "example.org" because the dot is
// missing.
TEST(SshPattern, GlobsWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"web", "web", true},
      {"WEB", "web", true},
      {"web", "web1", false},
      {"*", "anything", true},
      {"*", "", true},
      {"*.example.org", "a.example.org", true},
      {"*.example.org", "example.org", false},
      {"db?", "db1", true},
      {"db?", "db12", false},
      {"db?", "db", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*a", "aaa", true},
      {"", "", true},
      {"", "x", false},
      {"10.0.0.*", "10.0.0.7", true},
      {"10.0.0.*", "10.0.1.7", false},
  };
  // "*a" against "aaa" needs a matcher that goes back: if * stopped before the first a, two
  // letters would be left over and the match would fail wrongly.
  for (const Case& c : cases) {
    EXPECT_EQ(SshPatternMatches(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  }
}

TEST(SshProxyJump, HopsAreParsedAndBadListsRefused) {
  std::vector<SshJumpHop> hops;
  // Port 0 and an empty user mean that the hop did not give them. Brackets come off the host, and
  // the user ends at the last @, so "u@h@inner" is user "u@h" on host "inner".
  ASSERT_TRUE(ParseProxyJump("alice@jump1:2201,ssh://bob@[::1]:2202,jump3,[fe80::1],u@h@inner", hops));
  EXPECT_THAT(hops, ElementsAre(SshJumpHop{"alice", "jump1", 2201}, SshJumpHop{"bob", "::1", 2202},
                                SshJumpHop{"", "jump3", 0}, SshJumpHop{"", "fe80::1", 0},
                                SshJumpHop{"u@h", "inner", 0}));

  EXPECT_EQ(FormatProxyJump(hops), "alice@jump1:2201,bob@[::1]:2202,jump3,[fe80::1],u@h@inner");
  std::vector<SshJumpHop> again;
  ASSERT_TRUE(ParseProxyJump(FormatProxyJump(hops), again));
  EXPECT_EQ(again, hops);

  // A user name that begins with the URL prefix keeps it when written back.
  ASSERT_TRUE(ParseProxyJump("ssh://ssh://a@h,ssh://ssh://b@[::1]:2", hops));
  EXPECT_THAT(hops, ElementsAre(SshJumpHop{"ssh://a", "h", 0}, SshJumpHop{"ssh://b", "::1", 2}));
  // Both vectors still held the five hops from above, so the equal result also shows that a
  // successful parse replaces the old content instead of adding to it.
  ASSERT_TRUE(ParseProxyJump(FormatProxyJump(hops), again));
  EXPECT_EQ(again, hops);

  // Ports run from 1 to 65535 with nothing after the digits. An empty list, hop, user or host is
  // refused, and so are blanks, a path after the host, an unclosed bracket and an IPv6 address
  // without brackets.
  for (const char* bad : {"", "host:", "host:0", "host:65536", "host:22x", "@host", "a,,b", "[::1", "[::1]x",
                          "::1", "a b", "ssh://host/path", "[]:22"}) {
    // A refused list must leave the caller's vector alone, so it starts with one hop that has to
    // be there afterwards. "a,,b" matters most here, since its first hop is good by itself.
    std::vector<SshJumpHop> untouched{{"keep", "me", 1}};
    EXPECT_FALSE(ParseProxyJump(bad, untouched)) << bad;
    EXPECT_EQ(untouched.size(), 1u) << bad;
  }
}

// One row of the table below: a configuration, the host typed, and what resolving it must give.
struct ResolveCase {
  const char* what;
  const char* config;
  const char* host;
  // The same as the host typed when no HostName line applies.
  const char* hostName;
  // Empty when the file gives no user; the local user "me" is not filled in.
  const char* user;
  // 0 when the file gives no valid port; the default 22 is not filled in.
  int port;
  // Paths after ~ and the tokens are replaced, in the order of the file.
  std::vector<std::string> identityFiles;
  const char* note;  // a text the notes hold; empty: there are none
};

TEST(SshConfigResolve, TakesWhatTheFileSaysForTheHostTyped) {
  // Most keywords keep their first usable value, while IdentityFile collects. A refused value does
  // not use up the first place: Port 99999 is above 65535, gets a note, and the later 2022 is
  // taken. In the token row %h gives h.example, %r bob, %p 2022, %u me and %% a single %, which
  // makes /home/me/.ssh/h.example_bob_2022_me_%; %d and %n give /home/me and the name typed, web.
  const ResolveCase cases[] = {
      {"an alias with all it says",
       "Host web\n  HostName web.example.org\n  User alice\n  Port 2222\n"
       "  IdentityFile ~/.ssh/web_key\n",
       "web",
       "web.example.org",
       "alice",
       2222,
       {"/home/me/.ssh/web_key"},
       ""},
      {"a host the file does not name", "Host web\n  User alice\n", "other", "other", "", 0, {}, ""},
      {"the first value wins, also over a later Host *",
       "Host web\n User a\nHost *\n User b\n Port 23\n",
       "web",
       "web",
       "a",
       23,
       {},
       ""},
      {"lines before the first Host apply to every host",
       "User early\nHost web\n User late\n",
       "web",
       "web",
       "early",
       0,
       {},
       ""},
      {"keywords in any case, key=value, quotes, comments",
       "# a comment\n\n\tHOSTNAME=h.example\r\nuser = \"bob smith\"   # said at the end\nPORT\t=2200\n",
       "x",
       "h.example",
       "bob smith",
       2200,
       {},
       ""},
      {"several patterns on one line", "Host a b c\n User abc\n", "b", "b", "abc", 0, {}, ""},
      {"patterns compare without regard to case", "Host WEB\n User w\n", "web", "web", "w", 0, {}, ""},
      {"a negated pattern rules the host out",
       "Host *.example.org !bad.example.org\n User x\n",
       "bad.example.org",
       "bad.example.org",
       "",
       0,
       {},
       ""},
      {"the other hosts of the pattern still match",
       "Host *.example.org !bad.example.org\n User x\n",
       "good.example.org",
       "good.example.org",
       "x",
       0,
       {},
       ""},
      {"a negated pattern alone matches nothing", "Host !bad\n User x\n", "good", "good", "", 0, {}, ""},
      {"? stands for one character", "Host db?\n Port 5\n", "db12", "db12", "", 0, {}, ""},
      {"%h in HostName", "Host *\n HostName %h.corp.example\n", "box", "box.corp.example", "", 0, {}, ""},
      {"HostName with another token is not taken",
       "Host *\n HostName %r.example\n HostName good\n",
       "box",
       "good",
       "",
       0,
       {},
       "HostName at config:2 holds a token"},
      {"Match host looks at the HostName said before it",
       "Host web\n HostName web.internal\nMatch host *.internal\n User inner\n",
       "web",
       "web.internal",
       "inner",
       0,
       {},
       ""},
      {"Match host with a list and a negation", "Match host a,b,!c\n User ab\n", "b", "b", "ab", 0, {}, ""},
      {"Match host with a negated list entry", "Match host *,!c\n User ab\n", "c", "c", "", 0, {}, ""},
      {"Match !host", "Match !host web\n User notweb\n", "web", "web", "", 0, {}, ""},
      {"Match all", "Host x\n User a\nMatch all\n Port 2200\n", "y", "y", "", 2200, {}, ""},
      {"Match with another criterion is skipped and said",
       "Match user bob\n Port 1\n",
       "h",
       "h",
       "",
       0,
       {},
       "The Match block at config:1 was skipped: Match user is not read"},
      {"Match host and another criterion: said only when the host matches",
       "Match host other originalhost x\n Port 1\n",
       "h",
       "h",
       "",
       0,
       {},
       ""},
      {"Match exec is never run",
       "Match exec \"true\"\n Port 1\n",
       "h",
       "h",
       "",
       0,
       {},
       "Match exec is never run"},
      {"ProxyCommand is never run",
       "ProxyCommand nc %h %p\n",
       "h",
       "h",
       "",
       0,
       {},
       "ProxyCommand at config:1 is never run"},
      {"LocalCommand is never run",
       "LocalCommand rm -rf ~\n",
       "h",
       "h",
       "",
       0,
       {},
       "LocalCommand at config:1 is never run"},
      {"an invalid Port is said and a later one taken",
       "Port 99999\nHost h\n Port 2022\n",
       "h",
       "h",
       "",
       2022,
       {},
       "Port at config:1 is not a port number"},
      {"keywords this client does not take are said",
       "Host h\n ForwardAgent yes\n Compression yes\n",
       "h",
       "h",
       "",
       0,
       {},
       "Not read by this client: compression, forwardagent"},
      {"keywords of other hosts are not", "Host other\n ForwardAgent yes\n", "h", "h", "", 0, {}, ""},
      {"an open quote leaves its line out",
       "User \"bob\nUser ann\n",
       "h",
       "h",
       "ann",
       0,
       {},
       "The line at config:1 has a quote that is not closed"},
      {"IdentityFile adds up, in file order",
       "Host h\n IdentityFile ~/a\nHost *\n IdentityFile /keys/b\n",
       "h",
       "h",
       "",
       0,
       {"/home/me/a", "/keys/b"},
       ""},
      {"tokens in IdentityFile",
       "Host web\n HostName h.example\n User bob\n Port 2022\n"
       " IdentityFile ~/.ssh/%h_%r_%p_%u_%%\n IdentityFile %d/keys/%n\n",
       "web",
       "h.example",
       "bob",
       2022,
       {"/home/me/.ssh/h.example_bob_2022_me_%", "/home/me/keys/web"},
       ""},
      {"an unknown token drops the file and says so",
       "IdentityFile ~/%z\nIdentityFile ~/ok\n",
       "h",
       "h",
       "",
       0,
       {"/home/me/ok"},
       "IdentityFile ~/%z was not read: the token %z"},
      {"~user is not expanded",
       "IdentityFile ~root/key\n",
       "h",
       "h",
       "",
       0,
       {},
       "IdentityFile ~root/key was not read"},
      {"a backslash keeps a blank in a word",
       "IdentityFile ~/my\\ key\n",
       "h",
       "h",
       "",
       0,
       {"/home/me/my key"},
       ""},
      {"a value missing is said", "Host h\n User\n", "h", "h", "", 0, {}, "user at config:2 has no value"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.what);
    // No user is passed to Resolve, so a user in the result can come from the file alone.
    const SshHostConfig got = SshConfig::Parse(c.config, kContext).Resolve(c.host);
    EXPECT_EQ(got.hostName, c.hostName);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.identityFiles, c.identityFiles);
    // An empty note is the strict case: a single unexpected note fails the row. With a text given,
    // further notes beside it are accepted.
    if (std::string(c.note).empty()) {
      EXPECT_TRUE(got.notes.empty()) << AllNotes(got);
    } else {
      EXPECT_THAT(AllNotes(got), HasSubstr(c.note));
    }
  }
}

// Covers the settings the table has no column for, with several blocks in one configuration so
// that they compete with the final Host *.
TEST(SshConfigResolve, IdentitiesKnownHostsAndJumps) {
  // Host * comes last on purpose. Its values are fallbacks, and placed first they would win over
  // the blocks of the named hosts.
  const SshConfig config = SshConfig::Parse(
      "Host inner\n"
      "  IdentitiesOnly yes\n"
      "  UserKnownHostsFile ~/.ssh/known_inner /etc/ssh/%h_keys\n"
      "  UserKnownHostsFile ~/ignored\n"
      "  ProxyJump alice@jump1:2201,jump2\n"
      "  ProxyCommand nc %h %p\n"
      "Host viacommand\n"
      "  ProxyCommand nc %h %p\n"
      "  ProxyJump jump1\n"
      "Host direct\n"
      "  ProxyJump none\n"
      "Host *\n"
      "  ProxyJump fallback\n"
      "  IdentitiesOnly no\n",
      kContext);

  const SshHostConfig inner = config.Resolve("inner");
  // The yes of the host's own block stands against the later no under Host *.
  EXPECT_TRUE(inner.identitiesOnly);
  // One line may name several files and counts as one value. The second UserKnownHostsFile line
  // therefore adds nothing, unlike a second IdentityFile. %h is "inner" because the block sets no
  // HostName.
  EXPECT_THAT(inner.userKnownHostsFiles, ElementsAre("/home/me/.ssh/known_inner", "/etc/ssh/inner_keys"));
  EXPECT_THAT(inner.proxyJump, ElementsAre(SshJumpHop{"alice", "jump1", 2201}, SshJumpHop{"", "jump2", 0}));
  EXPECT_TRUE(inner.notes.empty()) << AllNotes(inner);  // the later ProxyCommand loses to ProxyJump

  // Whichever of the two comes first decides; the command is not run, and
  // the jump after it is not taken either.
  const SshHostConfig viaCommand = config.Resolve("viacommand");
  // Neither the block's own ProxyJump nor the fallback under Host * is taken: the earlier
  // ProxyCommand has settled the question for both.
  EXPECT_TRUE(viaCommand.proxyJump.empty());
  EXPECT_THAT(AllNotes(viaCommand), HasSubstr("ProxyCommand at config:8 is never run"));

  // "none" gives an empty list but still counts as the first value; otherwise "fallback" would
  // show up here.
  EXPECT_TRUE(config.Resolve("direct").proxyJump.empty());
  EXPECT_THAT(config.Resolve("other").proxyJump, ElementsAre(SshJumpHop{"", "fallback", 0}));
  EXPECT_FALSE(config.Resolve("other").identitiesOnly);

  // "a:b:c" has two colons and no brackets, so host and port cannot be told apart. The whole value
  // is dropped with a note, and no hop is made up from it.
  const SshHostConfig bad = SshConfig::Parse("ProxyJump a:b:c\n", kContext).Resolve("h");
  EXPECT_TRUE(bad.proxyJump.empty());
  EXPECT_THAT(AllNotes(bad), HasSubstr("ProxyJump at config:1 is not a list"));
}

TEST(SshConfigResolve, RemoteUserTokenFallsBackToTheUserTypedThenTheLocalOne) {
  const SshConfig config = SshConfig::Parse("IdentityFile ~/%r\n", kContext);
  // The file names no user, so %r takes the one passed to Resolve.
  EXPECT_THAT(config.Resolve("h", "typed").identityFiles, ElementsAre("/home/me/typed"));
  // With no user typed either, %r is the local user of the context. The first "me" in the path
  // belongs to the home folder, the second is the token.
  EXPECT_THAT(config.Resolve("h").identityFiles, ElementsAre("/home/me/me"));
  // A User line in the file comes before the user typed when %r is filled in.
  const SshConfig withUser = SshConfig::Parse("User said\nIdentityFile ~/%r\n", kContext);
  EXPECT_THAT(withUser.Resolve("h", "typed").identityFiles, ElementsAre("/home/me/said"));
}

TEST(SshConfig, NothingInTheFileIsRun) {
  TempFolder dir;
  // Every command below would create this file, so its existence afterwards would show that one of
  // them had run.
  const fs::path witness = dir.Path() / "ran";
  // The quotes keep the path one word for a shell, so a command that did run would hit exactly
  // this path.
  const std::string command = "touch '" + witness.string() + "'";
  const SshConfig config = SshConfig::Parse(
      "Match exec \"" + command + "\"\n  Port 1\nHost *\n  ProxyCommand " + command + "\n  LocalCommand " +
          command + "\n  PermitLocalCommand yes\n  KnownHostsCommand " + command + "\n",
      kContext);
  const SshHostConfig got = config.Resolve("h");
  // The command of Match exec would succeed if it ran, yet its block is not applied: Port 1 must
  // not appear.
  EXPECT_EQ(got.port, 0);
  EXPECT_THAT(AllNotes(got), HasSubstr("KnownHostsCommand at config:7 is never run"));
  // Checked after both Parse and Resolve, so a command started by either step would be noticed.
  EXPECT_FALSE(fs::exists(witness));
}

// Names with * or ? and negated names are left out, and Match lines add none. "Web" is the same
// name as "web", so the first spelling stays and is listed once.
TEST(SshConfig, AliasesAreTheHostNamesWithoutPatternsInFileOrder) {
  const SshConfig config = SshConfig::Parse(
      "Host web db *.example.org !bad\nHost Web backup?\nMatch host named\nHost \"with space\" last\n",
      kContext);
  EXPECT_THAT(config.Aliases(), ElementsAre("web", "db", "with space", "last"));
}

TEST(SshConfig, WithoutAHomeFolderARelativeIncludeIsNotLookedForElsewhere) {
  // A relative Include is looked up under the .ssh folder of the home. With an empty home there is
  // no such base, and the reading leaves a note about it.
  const SshConfig config = SshConfig::Parse("Include config.d/*\n", {"", "me"});
  // An assertion that stops the test, because the next line reads element 0.
  ASSERT_EQ(config.Notes().size(), 1u);
  EXPECT_THAT(config.Notes()[0], HasSubstr("there is no home folder"));
}

// Gives each test a temporary home with its own .ssh folder, so Load runs against real files,
// globs and permissions. Tests write their files first and then call Load.
class SshConfigFiles : public ::testing::Test {
 protected:
  fs::path Home() const { return dir_.Path(); }
  fs::path Ssh() const { return dir_.Path() / ".ssh"; }
  // Creates the folders on the way and sets mode 0600, so the umask of the machine cannot leave a
  // file writable by others, which would get it refused.
  void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    WriteText(file, text);
    ::chmod(file.c_str(), 0600);
  }
  // The home passed here is the temporary one, so ~ and relative includes stay inside it.
  SshConfig Load() { return SshConfig::Load(Ssh() / "config", {Home(), "me"}); }

  TempFolder dir_;
};

TEST_F(SshConfigFiles, AMissingFileIsAnEmptyConfiguration) {
  // Not even the .ssh folder exists at this point. That is an ordinary state, so no note is
  // expected.
  const SshConfig config = Load();
  EXPECT_TRUE(config.Aliases().empty());
  EXPECT_TRUE(config.Notes().empty());
  const SshHostConfig got = config.Resolve("h");
  EXPECT_EQ(got.hostName, "h");
  EXPECT_TRUE(got.notes.empty());
}

// The b file is written before the a file, so the result cannot rest on the order of creation:
// glob matches are read sorted by name.
TEST_F(SshConfigFiles, IncludeReadsGlobsRelativeToTheSshFolderInOrder) {
  Write(Ssh() / "config", "Include conf.d/*.conf ~/extra/more\nHost main\n  User m\n");
  Write(Ssh() / "conf.d" / "b.conf", "Host web\n  User from-b\n  Port 2002\n");
  Write(Ssh() / "conf.d" / "a.conf", "Host web\n  User from-a\nHost alpha\n");
  Write(Ssh() / "conf.d" / "ignored.txt", "Host web\n  Port 1\n");
  Write(Home() / "extra" / "more", "Host more\n  HostName more.example\n");
  const SshConfig config = Load();
  const SshHostConfig web = config.Resolve("web");
  // a.conf is read first and gives the user. It has no Port, so the one from b.conf fills that
  // gap: the first value wins for each keyword, not for each block.
  EXPECT_EQ(web.user, "from-a");
  EXPECT_EQ(web.port, 2002);
  EXPECT_EQ(config.Resolve("more").hostName, "more.example");
  // The names follow the order of reading: a.conf, b.conf, the second path of the Include, then
  // the rest of the main file. "web" stands in two files and is listed once.
  EXPECT_THAT(config.Aliases(), ElementsAre("web", "alpha", "more", "main"));
}

TEST_F(SshConfigFiles, AnIncludeInABlockOfAnotherHostAppliesToNoHost) {
  Write(Ssh() / "inc", "User top-of-include\nHost web\n  User from-include\n");
  Write(Ssh() / "config",
        "Host other\n  Include inc\nHost web\n  Include inc\n  Port 2000\nHost *\n  IdentityFile ~/k\n");
  const SshConfig config = Load();
  // Reached through "Host web": the include's own Host lines decide inside
  // it, and the block of web holds again after it.
  const SshHostConfig web = config.Resolve("web");
  // The value also shows that the first include, under "Host other", gave nothing. Had its "Host
  // web" block counted there, "from-include" would have come first and won.
  EXPECT_EQ(web.user, "top-of-include");
  EXPECT_EQ(web.port, 2000);
  // For another host, the first include is reached while "Host other" does
  // not hold: nothing in it applies, not even its "Host web".
  const SshHostConfig elsewhere = SshConfig::Load(Ssh() / "config", {Home(), "me"}).Resolve("x");
  // Neither "Host other" nor "Host web" holds for x, so the User line at the top of the include
  // must not reach it, though no Host line stands above it in its own file.
  EXPECT_EQ(elsewhere.user, "");
  EXPECT_EQ(elsewhere.port, 0);
  EXPECT_THAT(elsewhere.identityFiles, ElementsAre((Home() / "k").string()));
}

TEST_F(SshConfigFiles, AnIncludeLoopEndsAtTheDepthLimit) {
  // The file includes itself, and the Port line stands before the Include, so it is taken at the
  // first level whatever happens deeper down.
  Write(Ssh() / "config", "Host loop\n  Port 2001\nInclude config\n");
  const SshConfig config = Load();
  EXPECT_EQ(config.Resolve("loop").port, 2001);
  // These notes belong to the reading as a whole and not to one host, so AllNotes does not fit and
  // they are joined here.
  std::string notes;
  for (const std::string& note : config.Notes()) notes += note + "\n";
  EXPECT_THAT(notes, HasSubstr("nests deeper than 16 files"));
  // The same Host line is met again at deeper levels but gives one alias.
  EXPECT_THAT(config.Aliases(), ElementsAre("loop"));
}

TEST_F(SshConfigFiles, AnIncludeThatDoublesEndsAtTheFileLimit) {
  // The depth limit alone would not be enough: sixteen doublings already make 65536 readings. A
  // limit on the number of files ends this one.
  Write(Ssh() / "config", "Include config config\n");
  const SshConfig config = Load();
  std::string notes;
  for (const std::string& note : config.Notes()) notes += note + "\n";
  EXPECT_THAT(notes, HasSubstr("Only the first 256 configuration files were read"));
}

TEST_F(SshConfigFiles, FilesTooLargeOrThatOthersCanChangeAreNotRead) {
  // The 18 bytes of the Host block push the file over the limit. They come first, so a reader that
  // merely cut the file short would still find User b and fail the test.
  Write(Ssh() / "big", "Host big\n  User b\n" + std::string(kMaxSshConfigBytes, '#'));
  Write(Ssh() / "shared", "Host shared\n  User s\n");
  ::chmod((Ssh() / "shared").c_str(), 0620);
  // The refused files come first, on one line, and reading must go on after them to reach "Host
  // fine".
  Write(Ssh() / "config", "Include big shared\nHost fine\n  User f\n");
  const SshConfig config = Load();
  EXPECT_EQ(config.Resolve("big").user, "");
  EXPECT_EQ(config.Resolve("shared").user, "");
  EXPECT_EQ(config.Resolve("fine").user, "f");
  // Files refused during reading are also reported with a resolved host, so someone who looks at
  // one host learns why a setting is missing.
  const SshHostConfig fine = config.Resolve("fine");
  EXPECT_THAT(AllNotes(fine), HasSubstr((Ssh() / "big").string() + " was not read"));
  EXPECT_THAT(AllNotes(fine),
              HasSubstr((Ssh() / "shared").string() + " was not read: others can write to it"));
  EXPECT_THAT(config.Aliases(), ElementsAre("fine"));
}

TEST_F(SshConfigFiles, LinesBeyondTheLimitAreNotRead) {
  std::string text;
  // Comment lines count too, so these use up the whole allowance and "Host late" is the first line
  // past it. At two bytes a line the text has to stay below the size limit, or the file would be
  // refused for that instead.
  for (size_t i = 0; i < kMaxSshConfigLines; ++i) text += "#\n";
  Write(Ssh() / "config", text + "Host late\n  User l\n");
  const SshConfig config = Load();
  EXPECT_EQ(config.Resolve("late").user, "");
  EXPECT_TRUE(config.Aliases().empty());
  // Exactly one note: the many lines left unread must not be reported one by one.
  ASSERT_EQ(config.Notes().size(), 1u);
  EXPECT_THAT(config.Notes()[0], HasSubstr("Only the first 100000 lines"));
}

}  // namespace
}  // namespace wendmark::sftp
