// What a connection typed in the window becomes once the user's SSH
// configuration has completed it: the typed values win, the file fills the
// rest, and jump hosts come in ssh's order, each completed by its own block.
#include "engine/commands/ssh_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendmark::commands {
namespace {

using sftp::SshConfig;

const SshConfig::Context kContext{"/home/me", "me"};

const char* const kConfig =
    "Host web\n"
    "  HostName web.example.test\n"
    "  Port 2222\n"
    "  User deploy\n"
    "  IdentityFile ~/.ssh/web_key\n"
    "  IdentitiesOnly yes\n"
    "  UserKnownHostsFile ~/.ssh/web_hosts none\n"
    "  ProxyJump inner\n"
    "Host inner\n"
    "  HostName 10.0.0.2\n"
    "  User hop\n"
    "  ProxyJump outer:2200\n"
    "Host outer\n"
    "  HostName bastion.example.test\n"
    "  IdentityFile ~/.ssh/bastion\n"
    "Host loop1\n"
    "  ProxyJump loop2\n"
    "Host loop2\n"
    "  ProxyJump loop1\n";

TEST(SshTarget, TheFileFillsWhatWasNotTyped) {
  const SshConfig config = SshConfig::Parse(kConfig, kContext);
  const SshTarget web = ResolveSshTarget(config, kContext, "web", 22, "", "");
  EXPECT_EQ(web.host, "web.example.test");
  EXPECT_EQ(web.port, 2222);
  EXPECT_EQ(web.user, "deploy");
  EXPECT_EQ(web.keyFiles, std::vector<std::string>{"/home/me/.ssh/web_key"});
  EXPECT_FALSE(web.keyFilesNamed);
  EXPECT_FALSE(web.useAgent);
  EXPECT_EQ(web.knownHostsFiles, std::vector<std::filesystem::path>{"/home/me/.ssh/web_hosts"});
  // inner's own jump host comes before it; each hop has its block's values.
  ASSERT_EQ(web.jumps.size(), 2u);
  EXPECT_EQ(web.jumps[0].host, "bastion.example.test");
  EXPECT_EQ(web.jumps[0].port, 2200);
  EXPECT_EQ(web.jumps[0].user, "me");
  EXPECT_EQ(web.jumps[0].keyFiles, std::vector<std::string>{"/home/me/.ssh/bastion"});
  EXPECT_TRUE(web.jumps[0].useAgent);
  EXPECT_EQ(web.jumps[1].host, "10.0.0.2");
  EXPECT_EQ(web.jumps[1].port, 22);
  EXPECT_EQ(web.jumps[1].user, "hop");
  EXPECT_EQ(web.summary, "deploy@web.example.test:2222 through me@bastion.example.test:2200,hop@10.0.0.2:22");
}

TEST(SshTarget, WhatIsTypedWins) {
  const SshConfig config = SshConfig::Parse(kConfig, kContext);
  struct Case {
    int port;
    std::string user;
    std::string keyFile;
    int wantPort;
    std::string wantUser;
  } cases[] = {
      {22, "", "", 2222, "deploy"},        // SSH's own port: the file's
      {0, "", "", 2222, "deploy"},         // none typed: the file's
      {2022, "alice", "", 2022, "alice"},  // typed: kept
      {22, "bob", "~/k", 2222, "bob"},     // a key file typed replaces the file's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const SshTarget got = ResolveSshTarget(config, kContext, "web", c.port, c.user, c.keyFile);
    EXPECT_EQ(got.port, c.wantPort);
    EXPECT_EQ(got.user, c.wantUser);
    if (!c.keyFile.empty()) {
      EXPECT_EQ(got.keyFiles, std::vector<std::string>{"/home/me/k"});
      EXPECT_TRUE(got.keyFilesNamed);
    }
  }
}

TEST(SshTarget, AHostTheFileDoesNotNameGoesAsTyped) {
  const SshTarget got = ResolveSshTarget(SshConfig::Parse(kConfig, kContext), kContext, "other", 22, "u", "");
  EXPECT_EQ(got.host, "other");
  EXPECT_EQ(got.port, 22);
  EXPECT_EQ(got.user, "u");
  EXPECT_TRUE(got.useAgent);
  EXPECT_TRUE(got.jumps.empty());
  EXPECT_EQ(got.summary, "");
  EXPECT_EQ(got.keyFiles, (std::vector<std::string>{"/home/me/.ssh/id_ed25519", "/home/me/.ssh/id_ecdsa",
                                                    "/home/me/.ssh/id_rsa"}));
  EXPECT_EQ(got.knownHostsFiles,
            (std::vector<std::filesystem::path>{"/home/me/.ssh/known_hosts", "/home/me/.ssh/known_hosts2"}));
}

TEST(SshTarget, AProxyJumpLoopStopsWithANote) {
  const SshTarget got = ResolveSshTarget(SshConfig::Parse(kConfig, kContext), kContext, "loop1", 22, "", "");
  EXPECT_EQ(got.jumps.size(), kMaxJumpHosts);
  EXPECT_NE(
      std::find_if(got.notes.begin(), got.notes.end(),
                   [](const std::string& n) { return n.find("loop of ProxyJump") != std::string::npos; }),
      got.notes.end());
}

}  // namespace
}  // namespace wendmark::commands
