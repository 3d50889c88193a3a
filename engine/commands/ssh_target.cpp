/*
 * Fills the gaps in a typed server, port, user and key file from the SSH configuration and from
 * defaults under the home folder. ResolveSshTarget settles the end host first, then hands its
 * ProxyJump hops to AddJumps, which recurses into the jumps each hop needs and appends to the same
 * target. Notes from the hops go through AddNotes, which drops repeats. The summary comes last
 * because it compares the settled values with the typed ones.
 */
#include "engine/commands/ssh_target.h"

#include <algorithm>

namespace wendmark::commands {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> DefaultKeyFiles(const fs::path& home) {
  std::vector<std::string> files;
  if (home.empty()) return files;
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"})
    files.push_back((home / ".ssh" / name).string());
  return files;
}

// "~/x" as the user writes it.
std::string ExpandHome(const std::string& path, const fs::path& home) {
  // Only a leading "~/" is replaced: with home /home/u, "~/k" becomes /home/u/k, while "~bob/k"
  // stays as it is.
  if (home.empty() || path.rfind("~/", 0) != 0) return path;
  return (home / path.substr(2)).string();
}

void AddNotes(std::vector<std::string>& notes, const std::vector<std::string>& more) {
  for (const std::string& note : more) {
    if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
  }
}

// The jump hosts before `hops` and the hops themselves, each completed by
// its own Host block (whose ProxyJump comes before it, as ssh has it).
void AddJumps(const sftp::SshConfig& config, const sftp::SshConfig::Context& context,
              const std::vector<sftp::SshJumpHop>& hops, SshTarget& target, int depth) {
  // The depth test is what ends a ProxyJump loop: hops are appended only after the recursion
  // returns, so the list is still empty on the way down. The note may be added at several levels,
  // but AddNotes keeps one.
  const auto full = [&] {
    if (target.jumps.size() < kMaxJumpHosts && depth <= static_cast<int>(kMaxJumpHosts)) return false;
    AddNotes(target.notes, {"More than " + std::to_string(kMaxJumpHosts) +
                            " jump hosts (or a loop of ProxyJump): the connection stops at the first " +
                            std::to_string(kMaxJumpHosts)});
    return true;
  };
  for (const sftp::SshJumpHop& hop : hops) {
    if (full()) return;
    const sftp::SshHostConfig found = config.Resolve(hop.host, hop.user);
    AddNotes(target.notes, found.notes);
    // Recursing before the append puts the list in connection order: if the target goes through b,
    // and b through a, the result is a, b.
    if (!found.proxyJump.empty()) AddJumps(config, context, found.proxyJump, target, depth + 1);
    // The recursion may have filled the list, so the limit is tested again before this hop is
    // added.
    if (full()) return;
    sftp::SshJumpHost jump;
    jump.host = found.hostName.empty() ? hop.host : found.hostName;
    jump.port = hop.port != 0 ? hop.port : found.port != 0 ? found.port : kSshPort;
    jump.user = !hop.user.empty() ? hop.user : !found.user.empty() ? found.user : context.localUser;
    jump.keyFiles = found.identityFiles.empty() ? DefaultKeyFiles(context.home) : found.identityFiles;
    jump.useAgent = !found.identitiesOnly;
    target.jumps.push_back(std::move(jump));
  }
}

}  // namespace

SshTarget ResolveSshTarget(const sftp::SshConfig& config, const sftp::SshConfig::Context& context,
                           const std::string& server, int port, const std::string& user,
                           const std::string& keyFile) {
  const sftp::SshHostConfig found = config.Resolve(server, user);
  SshTarget target;
  target.notes = found.notes;
  target.host = found.hostName.empty() ? server : found.hostName;
  // A typed 22 counts as not chosen: with Port 2200 in the configuration, 22 or 0 gives 2200, but
  // a typed 2222 stays.
  target.port =
      (port == kSshPort || port <= 0) && found.port != 0 ? found.port : (port > 0 ? port : kSshPort);
  target.user = !user.empty() ? user : !found.user.empty() ? found.user : context.localUser;

  if (!keyFile.empty()) {
    target.keyFiles = {ExpandHome(keyFile, context.home)};
    target.keyFilesNamed = true;
  } else if (!found.identityFiles.empty()) {
    // ssh passes over the file's IdentityFile lines that name no file.
    target.keyFiles = found.identityFiles;
  } else {
    target.keyFiles = DefaultKeyFiles(context.home);
  }
  // With IdentitiesOnly ssh takes from the agent only the keys of the
  // files named; the agent cannot be asked for single keys here, so it is
  // left out and the files are read.
  target.useAgent = !found.identitiesOnly;
  if (found.identitiesOnly) {
    AddNotes(target.notes, {"IdentitiesOnly: the agent is not asked; the key files are read themselves"});
  }

  if (!found.userKnownHostsFiles.empty()) {
    for (const std::string& file : found.userKnownHostsFiles) {
      // If "none" is the sole entry, the list stays empty and the default files are not used.
      if (file != "none") target.knownHostsFiles.emplace_back(file);
    }
  } else if (!context.home.empty()) {
    target.knownHostsFiles = {context.home / ".ssh" / "known_hosts", context.home / ".ssh" / "known_hosts2"};
  }

  AddJumps(config, context, found.proxyJump, target, 0);

  // A user filled in from the local login counts as a change too; key files do not.
  const bool changed = target.host != server || target.port != port ||
                       (user.empty() && !target.user.empty()) || !target.jumps.empty();
  if (changed) {
    target.summary = sftp::FormatProxyJump({{target.user, target.host, target.port}});
    if (!target.jumps.empty()) {
      std::vector<sftp::SshJumpHop> hops;
      for (const sftp::SshJumpHost& jump : target.jumps) hops.push_back({jump.user, jump.host, jump.port});
      target.summary += " through " + sftp::FormatProxyJump(hops);
    }
  }
  return target;
}

}  // namespace wendmark::commands
