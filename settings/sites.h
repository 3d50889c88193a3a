// Saved sites: one section of sites.ini per site, named by the site, with
// its host, port, user name, protected password and TLS mode. The file is
// found anew at every call, and every write reaches the disk at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wendmark::settings {

struct TSiteInfo {
  std::string Name;
  std::string Host;
  std::string User;
  std::string Pass;  // in clear in memory only
  int32_t Port = 21;
  int32_t TLS = 0;
  // The stored password could not be opened (a locked keyring): an empty
  // Pass then keeps the stored one.
  bool PassLocked = false;
  // The connection's protocol (the window's protocol index); -1 for a site
  // written without one, which leaves the window's choice as it is.
  int32_t Protocol = -1;
  std::string KeyFile = {};      // SFTP: the private key to log in with; empty: the usual ones
  std::string StartFolder = {};  // the remote folder to open after the login; empty: the login folder
};

// Why `name` (already trimmed) cannot name a site, or empty when it can: a
// section header cannot hold "]", a line break or a NUL, and a blank name
// names nothing.
std::string SiteNameProblem(std::string_view name);

// The sites in file order; empty when there is no file. Throws IniError,
// saying why, when the file is there but cannot be used.
std::vector<std::string> LoadSiteNames();
std::vector<std::string> LoadSiteNames(const std::filesystem::path& file);

// Writes Host, Port, User, PassDPAPI and TLS into the site's section
// (created when missing), then Protocol (when not -1), KeyFile and
// StartFolder, then removes a plain Pass key. Throws IniError for
// a name or value the file cannot hold, ProtectionError when the password
// cannot be protected.
void SaveSite(const TSiteInfo& site);
void SaveSite(const std::filesystem::path& file, const TSiteInfo& site);

// Copies the protected password of site `from`, as it is stored, into site
// `to` (a rename that keeps a password that cannot be opened now); nothing
// when `from` holds none.
void CopyStoredPassword(std::string_view from, std::string_view to);
void CopyStoredPassword(const std::filesystem::path& file, std::string_view from, std::string_view to);

void DeleteSite(std::string_view name);
void DeleteSite(const std::filesystem::path& file, std::string_view name);

// The site's values with their defaults (port 21, TLS 0). The password comes
// from PassDPAPI when that holds text (empty when it cannot be unprotected),
// otherwise from a plain Pass as stored.
TSiteInfo ReadSite(std::string_view name);
TSiteInfo ReadSite(const std::filesystem::path& file, std::string_view name);

}  // namespace wendmark::settings
