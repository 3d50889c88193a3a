// The settings file's keys: the last connection, the download folder and the
// FTPS certificate switch; and the small routines that live beside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "settings/data_locations.h"
#include "settings/ini_file.h"

namespace wendmark::settings {

inline constexpr int kProtocolFTP = 0;
inline constexpr int kProtocolSFTP = 1;
inline constexpr int kProtocolCount = 2;
inline constexpr int kTlsModeCount = 3;  // 0 none, 1 explicit (AUTH TLS), 2 implicit

// The main window's connection fields as plain values.
struct ConnectionFields {
  std::string server;
  std::string port = "21";
  std::string user;
  std::string password;  // as typed, never trimmed
  int protocolIndex = kProtocolFTP;
  int tlsIndex = 0;
  std::string downloadDir;
  // The stored password could not be opened (a locked keyring, another
  // key): an empty password then keeps the stored one rather than replacing it.
  bool passwordLocked = false;
  std::string keyFile = {};  // SFTP: the key file to log in with; empty: the usual ones
};

// "PortSFTP" for SFTP, "PortFTP" for any other index.
std::string_view PortKeyName(int protocolIndex);
// "22" for SFTP, "21" for any other index.
std::string_view DefaultPortText(int protocolIndex);

// The port of a protocol: its own key, else the older shared key Port, else
// the protocol's default port.
std::string ReadPortSetting(const IniFile& settings, int protocolIndex);
std::string ReadPortSetting(const IniDocument& settings, int protocolIndex);

// Fills `fields` from the settings file. Nothing changes when the file is
// missing or holds no server; a protocol or TLS value that is not a whole
// number in range leaves that selection as it is. The password is unprotected
// with the key in `keyFile`. The file is read once. Returns what the window
// should tell the user, empty when nothing went wrong: why the settings file
// could not be used (nothing is then loaded), or why the stored password could
// not be read (the password field is then empty; saving it so would erase the
// stored one).
std::string LoadConnectionSettings(const IniFile& settings, const std::filesystem::path& keyFile,
                                   ConnectionFields& fields);
// The settings file and key of the data locations in force.
std::string LoadConnectionSettings(ConnectionFields& fields);

// Writes the connection fields, one key at a time, each reaching the disk at
// once. The password is protected first: when that fails, ProtectionError is
// thrown and nothing at all is written, so the stored password stays as it
// was (and is never left beside another server's name). An empty password is
// stored as empty. Throws IniError when the file cannot be written.
void SaveConnectionSettings(IniFile& settings, const std::filesystem::path& keyFile,
                            const ConnectionFields& fields);
void SaveConnectionSettings(const ConnectionFields& fields);

// Settings/FtpTrustSelfSigned, read afresh at every call; false when the file
// or the key is missing. Safe to call from the worker thread.
bool ReadFtpTrustSelfSigned(const std::filesystem::path& settingsFile);
bool ReadFtpTrustSelfSigned();

// The user's download folder without a trailing "/": the XDG download folder
// when user-dirs.dirs names one that exists, else ~/Downloads whether it exists
// or not; empty when there is no home folder.
std::filesystem::path DefaultDownloadFolder(const DataLocations& locations);
std::filesystem::path DefaultDownloadFolder();

// The size column's text: "n B", "%.1f KB", "%.1f MB" or "%.2f GB" with the
// user's decimal separator; empty for a negative count.
std::string FormatSize(int64_t bytes);

}  // namespace wendmark::settings
