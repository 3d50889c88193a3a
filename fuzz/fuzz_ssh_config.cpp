// Fuzzes the SSH client configuration reader. The input's first line is the
// host as typed (and, after a blank, the login name typed); the rest is the
// configuration. The host, the first aliases and the first line taken as a
// ProxyJump list are resolved.
//
// Checked: ports stay ports, aliases are plain names each said once, and
// every ProxyJump list read (from the file or the first line) is written back
// by FormatProxyJump as text that reads back to the same hops.
//
// Include reads files: "~" and relative names point into a temporary home
// made here, whose .ssh holds two small files of our own. An input that says
// "include" and holds a "/" is skipped, so that no path can lead out of that
// home (without a "/" a pattern only names entries of its .ssh).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/sftp/ssh_config.h"

namespace {

namespace fs = std::filesystem;
using namespace wendmark::sftp;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

fs::path home;

void RemoveHome() {
  std::error_code error;
  fs::remove_all(home, error);
}

const SshConfig::Context& Home() {
  static const SshConfig::Context context = [] {
    std::string pattern = (fs::temp_directory_path() / "wendmark-fuzz-ssh-config.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    home = pattern;
    std::atexit(RemoveHome);
    fs::create_directory(home / ".ssh");
    std::ofstream(home / ".ssh" / "extra") << "Host extra *.example\n  HostName %h.internal\n  Port 2200\n"
                                              "  ProxyJump jump@gate:2022,[::1]\n";
    std::ofstream(home / ".ssh" / "nested")
        << "Include extra\nHost nested\n  User n\n  IdentityFile ~/id_%r\n";
    return SshConfig::Context{home, "fuzzer"};
  }();
  return context;
}

bool SaysInclude(std::string_view text) {
  constexpr std::string_view kWord = "include";
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < kWord.size() && (text[i + j] | 0x20) == kWord[j]) ++j;
    if (j == kWord.size()) return true;
  }
  return false;
}

// No hops is a direct connection, which no list writes.
void CheckHops(const std::vector<SshJumpHop>& hops) {
  if (hops.empty()) return;
  for (const SshJumpHop& hop : hops) {
    Require(!hop.host.empty());
    Require(hop.port >= 0 && hop.port <= 65535);
  }
  std::vector<SshJumpHop> again;
  Require(ParseProxyJump(FormatProxyJump(hops), again));
  Require(again == hops);
}

void CheckResolved(const SshHostConfig& host) {
  Require(host.port >= 0 && host.port <= 65535);
  CheckHops(host.proxyJump);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (SaysInclude(input) && input.find('/') != std::string_view::npos) return 0;

  const size_t lineEnd = std::min(input.find('\n'), input.size());
  const std::string_view first = input.substr(0, lineEnd);
  const size_t blank = std::min(first.find(' '), first.size());
  const std::string_view hostTyped = first.substr(0, blank);
  const std::string_view userTyped = first.substr(std::min(blank + 1, first.size()));
  const std::string_view text = input.substr(std::min(lineEnd + 1, input.size()));

  std::vector<SshJumpHop> hops;
  if (ParseProxyJump(first, hops)) {
    Require(!hops.empty());
    CheckHops(hops);
  }

  const SshConfig config = SshConfig::Parse(text, Home());
  CheckResolved(config.Resolve(hostTyped, userTyped));

  const std::vector<std::string> aliases = config.Aliases();
  std::set<std::string> seen;
  for (const std::string& alias : aliases) {
    Require(!alias.empty() && alias.find_first_of("*?!") == std::string::npos);
    std::string lower = alias;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    Require(seen.insert(lower).second);
  }
  for (size_t i = 0; i < aliases.size() && i < 4; ++i) CheckResolved(config.Resolve(aliases[i]));
  return 0;
}
