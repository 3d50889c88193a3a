/*
 * Moves connection values between the settings file and ConnectionFields, and supplies the default
 * download folder and size texts. Loading reads the file once into an IniDocument and picks each
 * value from it; saving goes through IniFile value by value, each write replacing the file on its
 * own. The passwordLocked flag ties the two together: loading sets it, and saving consults it
 * before touching the stored password.
 */
#include "settings/settings.h"

#include <system_error>

#include "lang/format.h"
#include "platform/paths.h"
#include "settings/password.h"

namespace wendmark::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConnection = "Connection";
constexpr std::string_view kTransfer = "Transfer";
constexpr std::string_view kSettings = "Settings";

// The default stands in for a missing key only; a key stored with an empty value gives "".
std::string ValueOr(const IniDocument& settings, std::string_view section, std::string_view key,
                    std::string_view defaultValue) {
  return settings.Get(section, key).value_or(std::string(defaultValue));
}

// A stored selection index; anything but a whole number in range keeps `current`.
int ReadSelection(const IniDocument& settings, std::string_view key, int count, int current) {
  std::string text = ValueOr(settings, kConnection, key, "");
  if (text.empty()) return current;
  std::optional<int64_t> value = ParseWholeNumber(text);
  // The range is tested on the 64-bit value, before the cast could cut it short. With a count of
  // 3, "2" gives 2, while "3", "-1" and "x" keep current.
  return (value && *value >= 0 && *value < count) ? static_cast<int>(*value) : current;
}

fs::path WithoutTrailingDelimiter(fs::path folder) {
  // The size test in the loop keeps the root "/" whole; "/home/u//" becomes "/home/u".
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string_view PortKeyName(int protocolIndex) {
  // Any index other than kProtocolSFTP counts as FTP, here and in DefaultPortText.
  return protocolIndex == kProtocolSFTP ? "PortSFTP" : "PortFTP";
}

std::string_view DefaultPortText(int protocolIndex) { return protocolIndex == kProtocolSFTP ? "22" : "21"; }

std::string ReadPortSetting(const IniDocument& settings, int protocolIndex) {
  // The protocol's own key wins, then the shared "Port", then the default; blanks alone count as
  // empty at each step. With only Port=2222 stored, SFTP gets "2222"; with nothing stored it gets
  // "22". The text is not checked to be a number.
  std::string port = Trim(ValueOr(settings, kConnection, PortKeyName(protocolIndex), ""));
  if (port.empty()) port = Trim(ValueOr(settings, kConnection, "Port", ""));
  if (port.empty()) port = std::string(DefaultPortText(protocolIndex));
  return port;
}

std::string ReadPortSetting(const IniFile& settings, int protocolIndex) {
  IniDocument doc;
  try {
    doc = settings.Load();
  } catch (const IniError&) {
    // an unusable file reads as defaults, as every single read does
  }
  return ReadPortSetting(doc, protocolIndex);
}

std::string LoadConnectionSettings(const IniFile& settings, const fs::path& keyFile,
                                   ConnectionFields& fields) {
  IniDocument doc;
  try {
    doc = settings.Load();
  } catch (const IniError& e) {
    // Unlike ReadPortSetting, this hands the reason to the caller, with fields left untouched.
    return e.what();
  }
  std::string server = ValueOr(doc, kConnection, "Server", "");
  if (server.empty()) return {};  // nothing else counts without a server

  std::string problem;
  fields.server = server;
  fields.user = ValueOr(doc, kConnection, "User", "");
  const std::string stored = ValueOr(doc, kConnection, "PassDPAPI", "");
  try {
    // Opening can fail in two ways: a refused key throws and fills problem, while damaged text or
    // another key just gives an empty password. Both end up as passwordLocked below.
    fields.password = UnprotectPassword(stored, keyFile);
  } catch (const ProtectionError& e) {
    fields.password.clear();
    problem = e.what();
  }
  // Stored but not opened (a locked keyring, another key): kept at the next save.
  fields.passwordLocked = !stored.empty() && fields.password.empty();
  // Asked after the password was handled, since it reports on the last key source, and only
  // without a problem, since its line comes once per run and would be lost here.
  if (problem.empty()) problem = KeyFileNote();
  fields.protocolIndex = ReadSelection(doc, "Protocol", kProtocolCount, fields.protocolIndex);
  // Needs the protocolIndex settled on the line above, which decides the port key to read.
  fields.port = ReadPortSetting(doc, fields.protocolIndex);
  fields.tlsIndex = ReadSelection(doc, "TLS", kTlsModeCount, fields.tlsIndex);
  // A missing folder keeps the caller's value, whereas a missing KeyFile below clears the field.
  fields.downloadDir = ValueOr(doc, kTransfer, "DownloadDir", fields.downloadDir);
  fields.keyFile = ValueOr(doc, kConnection, "KeyFile", "");
  return problem;
}

std::string LoadConnectionSettings(ConnectionFields& fields) {
  return LoadConnectionSettings(IniFile(SettingsFilePath()), ProtectionKeyFile(), fields);
}

void SaveConnectionSettings(IniFile& settings, const fs::path& keyFile, const ConnectionFields& fields) {
  // Before the first write: a failure then leaves the whole file as it was.
  const std::string protectedPassword = ProtectPassword(fields.password, keyFile);
  const std::string port = Trim(fields.port);
  settings.WriteString(kConnection, "Server", Trim(fields.server));
  // Stored twice: under the shared key, which serves a protocol with no port of its own, and under
  // the protocol's key. Saving SFTP with 2222 and then FTP with 21 leaves PortSFTP=2222,
  // PortFTP=21 and Port=21.
  settings.WriteString(kConnection, "Port", port);
  settings.WriteString(kConnection, PortKeyName(fields.protocolIndex), port);
  settings.WriteString(kConnection, "User", Trim(fields.user));
  // A locked password left blank keeps its stored text; a newly typed one replaces it. A blank
  // password that was not locked is written as empty, which clears the stored one.
  if (!(fields.passwordLocked && fields.password.empty())) {
    settings.WriteString(kConnection, "PassDPAPI", protectedPassword);
  }
  settings.WriteInteger(kConnection, "Protocol", fields.protocolIndex);
  settings.WriteInteger(kConnection, "TLS", fields.tlsIndex);
  settings.WriteString(kTransfer, "DownloadDir", Trim(fields.downloadDir));
  // Written only when there is one, so a file without it reads as before.
  if (!Trim(fields.keyFile).empty()) {
    settings.WriteString(kConnection, "KeyFile", Trim(fields.keyFile));
  } else if (settings.ValueExists(kConnection, "KeyFile")) {
    // Without this, a key file saved earlier would come back at the next load.
    settings.DeleteKey(kConnection, "KeyFile");
  }
}

void SaveConnectionSettings(const ConnectionFields& fields) {
  IniFile settings(SettingsFilePath());
  SaveConnectionSettings(settings, ProtectionKeyFile(), fields);
}

bool ReadFtpTrustSelfSigned(const fs::path& settingsFile) {
  // Stays off unless a whole number other than 0 is stored.
  return IniFile(settingsFile).ReadBool(kSettings, "FtpTrustSelfSigned", false);
}

bool ReadFtpTrustSelfSigned() { return ReadFtpTrustSelfSigned(SettingsFilePath()); }

fs::path DefaultDownloadFolder(const DataLocations& locations) {
  if (locations.homeFolder.empty()) return {};
  std::error_code ec;
  std::optional<fs::path> xdg =
      platform::XdgUserDir("XDG_DOWNLOAD_DIR", locations.configHome, locations.homeFolder);
  // The error_code overload makes a folder that cannot be examined count as absent instead of
  // throwing.
  if (xdg && fs::is_directory(*xdg, ec)) return WithoutTrailingDelimiter(*xdg);
  // Returned without checking that it exists or creating it.
  return WithoutTrailingDelimiter(locations.homeFolder) / "Downloads";
}

fs::path DefaultDownloadFolder() { return DefaultDownloadFolder(CurrentDataLocations()); }

// Each unit starts at 1024 of the one before: 1023 stays in bytes, 1536 is 1.5 KB. GB is the
// largest unit, and a negative size gives an empty text.
std::string FormatSize(int64_t bytes) {
  constexpr int64_t kKB = 1024;
  constexpr int64_t kMB = 1024 * kKB;
  constexpr int64_t kGB = 1024 * kMB;
  if (bytes < 0) return {};
  if (bytes < kKB) return std::to_string(bytes) + " B";
  if (bytes < kMB) return lang::Format("%.1f KB", static_cast<double>(bytes) / kKB);
  if (bytes < kGB) return lang::Format("%.1f MB", static_cast<double>(bytes) / kMB);
  return lang::Format("%.2f GB", static_cast<double>(bytes) / kGB);
}

}  // namespace wendmark::settings
