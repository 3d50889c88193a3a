/*
 * Builds the https addresses for update checks and feedback from a host in the settings file, read
 * anew on each call. Address passes what it reads through IsValidServiceHost and quietly falls
 * back to the built-in host when that says no.
 */
#include "settings/service_addresses.h"

#include "settings/data_locations.h"
#include "settings/ini_file.h"

namespace wendmark::settings {

namespace {

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The limit of five characters comes first and keeps value at 99999 or less, so it cannot
// overflow; "70000" then fails the range test.
bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::string Address(const std::filesystem::path& settingsFile, std::string_view key,
                    std::string_view defaultHost, std::string_view path) {
  // A quoted value keeps the blanks inside its quotes, hence the second Trim. A missing key gives
  // "", which fails the check below.
  std::string host = Trim(IniFile(settingsFile).ReadString(kServicesSection, key, ""));
  if (!IsValidServiceHost(host)) host = std::string(defaultHost);
  return "https://" + host + std::string(path);
}

}  // namespace

std::string_view DefaultUpdateHost() { return WENDMARK_UPDATE_HOST; }
std::string_view DefaultFeedbackHost() { return WENDMARK_FEEDBACK_HOST; }

bool IsValidServiceHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // Brackets are handled first because the colons of an IPv6 address would be mistaken for the
  // port separator further down. For "[::1]:8443" close is 4 and rest is ":8443"; close == 1 means
  // "[]".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
            c == '.')) {
        return false;
      }
    }
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && IsPort(rest.substr(1));
  }
  // Splits at the first colon, so "a:1:2" leaves "1:2" as the port, which IsPort refuses, as it
  // does the empty port of "a:".
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!IsPort(port)) return false;
  }
  if (name.empty() || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    if (!IsHostNameChar(c)) return false;
  }
  return true;
}

std::string UpdateDocumentURL(const std::filesystem::path& settingsFile) {
  return Address(settingsFile, kUpdateHostKey, DefaultUpdateHost(), kUpdateDocumentPath);
}

std::string UpdateDocumentURL() { return UpdateDocumentURL(SettingsFilePath()); }

std::string FeedbackURL(const std::filesystem::path& settingsFile) {
  return Address(settingsFile, kFeedbackHostKey, DefaultFeedbackHost(), kFeedbackPath);
}

std::string FeedbackURL() { return FeedbackURL(SettingsFilePath()); }

}  // namespace wendmark::settings
