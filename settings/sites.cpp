/*
 * Keeps each site as one section of an ini file, named after the site. The overloads without a
 * path hand the one from SitesFilePath to those that take one, where the work is done. SaveSite
 * checks the values and protects the password before its first write. PassLocked ties reading and
 * saving together: ReadSite sets it when a stored password does not open, and SaveSite then keeps
 * the stored one unless a new one was typed.
 */
#include "settings/sites.h"

#include <cstdint>
#include <utility>

#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/password.h"
#include "settings/settings.h"

namespace wendmark::settings {

namespace {

constexpr std::string_view kHost = "Host";
constexpr std::string_view kPort = "Port";
constexpr std::string_view kUser = "User";
constexpr std::string_view kProtected = "PassDPAPI";
constexpr std::string_view kPlain = "Pass";
constexpr std::string_view kTls = "TLS";
constexpr std::string_view kProtocol = "Protocol";
constexpr std::string_view kKeyFile = "KeyFile";
constexpr std::string_view kStartFolder = "StartFolder";

// Falls back instead of taking the nearest limit: a stored port of 5000000000 reads as 21.
int32_t Clamp32(int64_t value, int32_t fallback) {
  return value < INT32_MIN || value > INT32_MAX ? fallback : static_cast<int32_t>(value);
}

}  // namespace

// Gives the reason a name cannot be a section name, or an empty string when it can. The blank
// check comes first and also catches the empty name, for which front() and back() below would be
// undefined. A "/" is allowed, as imported sites carry their folders in the name.
std::string SiteNameProblem(std::string_view name) {
  if (name.find_first_not_of(" \t") == std::string_view::npos) return "the site needs a name";
  if (name.find(']') != std::string_view::npos) return "a site name cannot hold \"]\"";
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return "a site name cannot hold a line break";
  }
  if (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t') {
    return "a site name cannot begin or end with a blank";
  }
  return {};
}

std::vector<std::string> LoadSiteNames() { return LoadSiteNames(SitesFilePath()); }

std::vector<std::string> LoadSiteNames(const std::filesystem::path& file) {
  IniFile ini(file);
  if (!ini.Exists()) return {};
  // Load, not SectionNames: a file that cannot be used is reported, never
  // shown as a file without sites.
  return ini.Load().SectionNames();
}

void SaveSite(const TSiteInfo& site) { SaveSite(SitesFilePath(), site); }

void SaveSite(const std::filesystem::path& file, const TSiteInfo& site) {
  if (std::string problem = SiteNameProblem(site.Name); !problem.empty()) throw IniError(problem);
  // Checked before the first write, so a refused site leaves no half of it.
  for (const std::string* value : {&site.Host, &site.User, &site.KeyFile, &site.StartFolder}) {
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw IniError("a site's host, user name, key file or start folder cannot hold a line break");
    }
  }
  // Protected first: a password that cannot be protected writes nothing.
  const std::string protectedPass = ProtectPassword(site.Pass);
  IniFile ini(file);
  ini.WriteString(site.Name, kHost, site.Host);
  ini.WriteInteger(site.Name, kPort, site.Port);
  ini.WriteString(site.Name, kUser, site.User);
  // A locked password shows as empty, and writing that would erase the stored one.
  if (!(site.PassLocked && site.Pass.empty())) ini.WriteString(site.Name, kProtected, protectedPass);
  ini.WriteInteger(site.Name, kTls, site.TLS);
  // A negative protocol means not known, so the stored number is left alone: ReadSite turns a
  // number beyond the known ones into -1, and saving that site does not overwrite it.
  if (site.Protocol >= 0) ini.WriteInteger(site.Name, kProtocol, site.Protocol);
  // Written only when said, so that a site without them reads as before.
  for (const auto& [key, value] :
       {std::pair{kKeyFile, &site.KeyFile}, std::pair{kStartFolder, &site.StartFolder}}) {
    if (!value->empty()) {
      ini.WriteString(site.Name, key, *value);
    } else if (ini.ValueExists(site.Name, key)) {
      ini.DeleteKey(site.Name, key);
    }
  }
  // Comes last, so the plain password goes only after the protected one has been written.
  if (ini.ValueExists(site.Name, kPlain)) ini.DeleteKey(site.Name, kPlain);
}

void CopyStoredPassword(std::string_view from, std::string_view to) {
  CopyStoredPassword(SitesFilePath(), from, to);
}

// Copies the protected text without opening it, so it also works while the password is locked.
// When the source has none, the target keeps what it has.
void CopyStoredPassword(const std::filesystem::path& file, std::string_view from, std::string_view to) {
  IniFile ini(file);
  const std::string stored = ini.ReadString(from, kProtected, "");
  if (!stored.empty()) ini.WriteString(to, kProtected, stored);
}

void DeleteSite(std::string_view name) { DeleteSite(SitesFilePath(), name); }

void DeleteSite(const std::filesystem::path& file, std::string_view name) {
  IniFile(file).EraseSection(name);
}

TSiteInfo ReadSite(std::string_view name) { return ReadSite(SitesFilePath(), name); }

TSiteInfo ReadSite(const std::filesystem::path& file, std::string_view name) {
  const IniFile ini(file);
  TSiteInfo site;
  site.Name = std::string(name);
  site.Host = ini.ReadString(name, kHost, "");
  site.Port = Clamp32(ini.ReadInteger(name, kPort, 21), 21);
  site.User = ini.ReadString(name, kUser, "");
  const std::string stored = ini.ReadString(name, kProtected, "");
  // The plain password counts only when no protected one is stored.
  if (stored.empty()) {
    site.Pass = ini.ReadString(name, kPlain, "");
  } else {
    try {
      site.Pass = UnprotectPassword(stored);
    } catch (const ProtectionError&) {
      site.Pass.clear();  // a key that refuses: as if it could not be unprotected
    }
    // Something was stored but no password came out, whether by exception or as an empty result.
    site.PassLocked = site.Pass.empty();
  }
  site.TLS = Clamp32(ini.ReadInteger(name, kTls, 0), 0);
  site.Protocol = Clamp32(ini.ReadInteger(name, kProtocol, -1), -1);
  if (site.Protocol >= kProtocolCount) site.Protocol = -1;  // not one this version knows
  site.KeyFile = ini.ReadString(name, kKeyFile, "");
  site.StartFolder = ini.ReadString(name, kStartFolder, "");
  return site;
}

}  // namespace wendmark::settings
