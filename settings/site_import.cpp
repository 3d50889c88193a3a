/*
 * Reads saved sites from an XML or ini file, or from already resolved SSH hosts, into candidates,
 * and later writes the chosen ones to the sites file. The format readers fill one site per entry,
 * clean its name and put what they drop into notes: the candidate's own when the entry is still
 * offered, the preview's when it is not. Finish then runs over the whole list, because unique
 * names need all the candidates at hand. AddImported is a separate second step that reads the
 * sites file again, since that file may have changed after the preview.
 */
#include "settings/site_import.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/settings.h"

namespace wendmark::settings {

namespace fs = std::filesystem;

namespace {

constexpr int kTlsNone = 0;
constexpr int kTlsExplicit = 1;
constexpr int kTlsImplicit = 2;
// Bounds the recursion of ReadFileZillaFolder, so that a deeply nested file cannot exhaust the
// stack.
constexpr size_t kMaxFolderDepth = 32;

// Stands alone as a note for WinSCP entries; the FileZilla reader appends ": " and the reason.
constexpr std::string_view kPasswordNotImported = "password not imported";

// Changes A to Z only, so UTF-8 bytes pass through and "É" and "é" stay different names. The
// length never changes, which lets ReadWinScp match the prefix on the lowered text and cut the
// original.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A value that does not parse gives nullopt, so each caller picks its own default with value_or or
// PortOr.
std::optional<int64_t> Number(std::string_view text) { return ParseWholeNumber(text); }

// A missing, zero, negative or too large port gives the fallback: 70000 for an explicit TLS site
// becomes 21.
int PortOr(std::optional<int64_t> port, int fallback) {
  return port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : fallback;
}

// The TLS mode matters for FTP alone, so a caller must have settled both the protocol and the mode
// before asking for the port.
int DefaultPort(int protocol, int tls) {
  if (protocol == kProtocolSFTP) return 22;
  return tls == kTlsImplicit ? 990 : 21;
}

// Strict base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return std::nullopt;
    clean += c;
  }
  // Base64 comes in groups of four characters; blanks and line breaks were dropped above so that
  // wrapped text still counts correctly.
  if (clean.size() % 4 != 0) return std::nullopt;
  const size_t firstPad = clean.find('=');
  // Padding may only be the last one or two characters: "YQ==" has its first "=" at 2 and 2 + 2 is
  // not below 4, while "Y===" has it at 1 and is refused.
  if (firstPad != std::string::npos &&
      (firstPad + 2 < clean.size() || clean.find_first_not_of('=', firstPad) != std::string::npos)) {
    return std::nullopt;
  }
  if (clean.empty()) return std::string();
  // Each group of four decodes to three bytes, which is exactly the room EVP_DecodeBlock fills.
  std::string out(clean.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off per "=": "YWI=" decodes
  // to 3 bytes, of which 2 remain, "ab".
  for (size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// The sites file holds no "]", line break or control character in a name,
// and no blank at its ends; "/" separates the folders that came with it.
std::string CleanNamePart(std::string_view part, bool& changed) {
  // `changed` is only ever set, never cleared, so one flag can gather the result over several
  // parts of a name. The caller must start it as false.
  std::string out;
  for (char c : part) {
    if (c == ']') {
      out += ')';
    } else if (c == '/') {
      // A "/" inside one part would read as a folder separator once the parts are joined, so "a/b"
      // becomes "a-b".
      out += '-';
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      out += c;
      continue;
    }
    changed = true;
  }
  // Trimmed after the replacements, because a control character at either end has just become a
  // blank. The result may be empty; callers have to cope with that.
  std::string trimmed = Trim(out);
  if (trimmed != out) changed = true;
  return trimmed;
}

// "a%2Fb" as bytes; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  // Gives -1 for a character that is not a hex digit, which the loop tests before it combines two
  // digits: "2F" is 2 * 16 + 15 = 47, the "/".
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // Steps over the two digits, so decoded output is not decoded again: "%252F" gives "%2F".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The length 3 is given because the literal holds a NUL, at which a plain conversion would stop.
// SaveSite refuses the same characters.
bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Turns every way of failing to read into ImportError with the path in its text, so callers have
// one type to handle. The size limit is that of ini files and holds for the XML file too.
std::string ReadWhole(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = platform::ReadDataFile(path, kMaxIniFileBytes);
  } catch (const std::exception& e) {
    throw ImportError(path.string() + " cannot be imported: " + e.what());
  }
  if (!text) throw ImportError(path.string() + " cannot be imported: there is no such file");
  return std::move(*text);
}

// Gives each candidate a name the sites file can hold and no other candidate
// has, then marks those the sites file already holds.
void Finish(ImportPreview& preview, const fs::path& sitesFile) {
  // Names are compared in lower case on both sides, as the sections of the sites file are.
  std::set<std::string> existing;
  for (const std::string& name : LoadSiteNames(sitesFile)) existing.insert(LowerAscii(name));
  std::set<std::string> taken;
  for (ImportCandidate& candidate : preview.candidates) {
    std::string& name = candidate.site.Name;
    // An entry without a name of its own is called after its host.
    if (name.empty()) {
      bool changed = false;
      name = CleanNamePart(candidate.site.Host, changed);
    }
    std::string unique = name;
    // Counts up from 2 until the name is free: with "web" and "web (2)" taken, another "Web"
    // becomes "Web (3)". The suffix is always added to the original name, so suffixes do not pile
    // up.
    for (int n = 2; taken.count(LowerAscii(unique)) != 0; ++n) unique = name + " (" + std::to_string(n) + ")";
    if (unique != name) {
      candidate.notes.push_back("named \"" + unique + "\": another entry of the file is named \"" + name +
                                "\"");
      name = unique;
    }
    taken.insert(LowerAscii(name));
    // Set after the renaming, since it is the final name that will be written. A clash with the
    // sites file does not rename the entry; the user decides between keeping and replacing.
    candidate.exists = existing.count(LowerAscii(name)) != 0;
    if (LowerAscii(candidate.site.KeyFile).ends_with(".ppk")) {
      candidate.notes.emplace_back(
          "the key file is in PuTTY's format, which SFTP logins do not read: convert it to OpenSSH's format");
    }
  }
  // What no cleaning could name (nothing left of it) is not offered.
  std::erase_if(preview.candidates, [&preview](const ImportCandidate& candidate) {
    // SaveSite applies the same check and would throw, so a name that fails it is turned into a
    // note here.
    if (SiteNameProblem(candidate.site.Name).empty()) return false;
    preview.notes.push_back(candidate.site.Host + ": no name the sites file can hold; not imported");
    return true;
  });
}

// One value that a site's key can hold, or a note why the entry is left out.
bool UsableValues(const TSiteInfo& site, const std::string& label, std::vector<std::string>& notes) {
  if (Trim(site.Host).empty()) {
    notes.push_back(label + ": no host; not imported");
    return false;
  }
  for (const std::string* value : {&site.Host, &site.User, &site.KeyFile, &site.StartFolder}) {
    if (HasLineBreakOrNul(*value)) {
      notes.push_back(label + ": a value holds a line break; not imported");
      return false;
    }
  }
  return true;
}

// ---- sitemanager.xml ----

std::string ChildText(const pugi::xml_node& node, const char* name) { return node.child(name).text().get(); }

// A folder's or an old site's own name: its first text child.
std::string OwnText(const pugi::xml_node& node) {
  // Looks at direct children only, so the text of nested elements is not taken for the name.
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return Trim(child.value());
  }
  return {};
}

// What one protocol number of the XML file becomes here; `note` is null when the translation loses
// nothing the user should know.
struct Mapping {
  int protocol;
  int tls;
  const char* note;
};

// A number not listed gives nullopt, and the caller then leaves the entry out instead of guessing
// a protocol.
std::optional<Mapping> MapFileZillaProtocol(int64_t value) {
  switch (value) {
    case 0:
      return Mapping{
          kProtocolFTP, kTlsExplicit,
          "the site used TLS when the server offers it; imported as explicit TLS, which a server without "
          "TLS refuses"};
    case 1:
      return Mapping{kProtocolSFTP, kTlsNone, nullptr};
    case 3:
      return Mapping{kProtocolFTP, kTlsImplicit, nullptr};
    case 4:
      return Mapping{kProtocolFTP, kTlsExplicit, nullptr};
    case 6:
      return Mapping{kProtocolFTP, kTlsNone, nullptr};
    default:
      return std::nullopt;
  }
}

// Appends one candidate, or a note to the preview when the entry cannot be used. `prefix` is the
// path of the folders around it, already cleaned and ending in "/", or empty at the top.
void ReadFileZillaServer(const pugi::xml_node& server, const std::string& prefix, ImportPreview& preview) {
  ImportCandidate candidate;
  TSiteInfo& site = candidate.site;
  // A Name element wins even when it is empty; the element's own text is used only when there is
  // none.
  std::string name = server.child("Name") ? Trim(ChildText(server, "Name")) : OwnText(server);
  bool changed = false;
  const std::string cleanName = CleanNamePart(name, changed);
  // Notes use the name as the file has it, or the host when there is no name, so that the user can
  // find the entry again.
  const std::string label = prefix + (name.empty() ? Trim(ChildText(server, "Host")) : name);
  if (changed)
    candidate.notes.push_back("the name \"" + name + "\" was changed so that the sites file can hold it");

  const std::optional<int64_t> protocolValue = Number(ChildText(server, "Protocol"));
  // A missing or unreadable protocol number counts as 0 and so becomes FTP with explicit TLS, note
  // included.
  const std::optional<Mapping> mapping = MapFileZillaProtocol(protocolValue.value_or(0));
  if (!mapping) {
    preview.notes.push_back(label + ": its protocol (" + ChildText(server, "Protocol") +
                            ") is not FTP, FTPS or SFTP; not imported");
    return;
  }
  if (mapping->note != nullptr) candidate.notes.emplace_back(mapping->note);
  site.Protocol = mapping->protocol;
  site.TLS = mapping->tls;
  site.Host = Trim(ChildText(server, "Host"));
  // Needs Protocol and TLS set first: without a usable port, implicit TLS gives 990 and SFTP gives
  // 22.
  site.Port = PortOr(Number(ChildText(server, "Port")), DefaultPort(site.Protocol, site.TLS));
  // Not trimmed, unlike the host, because blanks may belong to a user name; the password below is
  // taken as it stands too.
  site.User = ChildText(server, "User");

  // 0 anonymous, 1 normal, 2 ask, 3 interactive, 4 account, 5 key file.
  const int64_t logon = Number(ChildText(server, "Logontype")).value_or(1);
  const pugi::xml_node pass = server.child("Pass");
  // The anonymous login replaces whatever user name the entry holds.
  if (logon == 0) {
    site.User = "anonymous";
  } else if (logon == 5 && site.Protocol == kProtocolSFTP) {
    site.KeyFile = ChildText(server, "Keyfile");
  }
  // Without a Logontype the entry counts as normal, so its password is still read. No encoding
  // attribute means plain text, and an encoding other than plain or base64 is treated as
  // encrypted: the site is imported without its password.
  if (pass && (logon == 1 || logon == 4)) {
    const std::string encoding = LowerAscii(pass.attribute("encoding").value());
    if (encoding.empty() || encoding == "plain") {
      site.Pass = pass.text().get();
    } else if (encoding == "base64") {
      if (std::optional<std::string> decoded = DecodeBase64(pass.text().get())) {
        site.Pass = std::move(*decoded);
      } else {
        candidate.notes.push_back(std::string(kPasswordNotImported) + ": it is not valid base64");
      }
    } else {
      candidate.notes.push_back(std::string(kPasswordNotImported) + ": the file keeps it encrypted");
    }
  } else if (logon == 2 || logon == 3) {
    candidate.notes.push_back(std::string(kPasswordNotImported) + ": the file does not hold it");
  }

  const std::string remoteDir = Trim(ChildText(server, "RemoteDir"));
  if (!remoteDir.empty()) {
    site.StartFolder = DecodeFileZillaRemoteDir(remoteDir);
    // The root folder decodes to "/", so an empty result can only mean that the text was not
    // understood.
    if (site.StartFolder.empty())
      candidate.notes.push_back("the remote folder could not be read; left empty");
  }
  site.Name = prefix + cleanName;
  if (!UsableValues(site, label, preview.notes)) return;
  preview.candidates.push_back(std::move(candidate));
}

// Walks the tree depth first, so candidates come in the file's order. Each level adds its cleaned
// name to the prefix: server "web" in folder "Work" becomes "Work/web".
void ReadFileZillaFolder(const pugi::xml_node& folder, const std::string& prefix, size_t depth,
                         ImportPreview& preview) {
  for (const pugi::xml_node& child : folder.children()) {
    const std::string_view element = child.name();
    if (element == "Server") {
      ReadFileZillaServer(child, prefix, preview);
    } else if (element == "Folder") {
      const std::string name = OwnText(child);
      // The top call has depth 0, so 31 levels of folders are read and a folder inside the 31st is
      // skipped with its whole content.
      if (depth + 1 >= kMaxFolderDepth) {
        preview.notes.push_back(prefix + name + ": folders nested this deep are not imported");
        continue;
      }
      bool changed = false;
      std::string part = CleanNamePart(name, changed);
      if (part.empty()) part = "Folder";
      if (changed)
        preview.notes.push_back("the folder \"" + name + "\" is named \"" + part + "\" in site names");
      ReadFileZillaFolder(child, prefix + part + "/", depth + 1, preview);
    }
  }
}

size_t LineAt(std::string_view text, ptrdiff_t offset) {
  const size_t end = std::min(text.size(), static_cast<size_t>(std::max<ptrdiff_t>(offset, 0)));
  return static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n')) + 1;
}

ImportPreview ReadFileZilla(const fs::path& path) {
  const std::string text = ReadWhole(path);
  pugi::xml_document document;
  // No DOCTYPE is kept and no entity but XML's own is expanded: the reader
  // has no notion of external entities at all.
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    throw ImportError(path.string() + " is not valid XML (line " +
                      std::to_string(LineAt(text, parsed.offset)) + ": " + parsed.description() + ")");
  }
  // Well-formed XML of another kind stops here, so it is reported and not shown as a file without
  // sites.
  const pugi::xml_node root = document.child("FileZilla3");
  if (!root) throw ImportError(path.string() + " is not a site manager file: it has no FileZilla3 element");
  ImportPreview preview;
  for (const pugi::xml_node& servers : root.children("Servers")) ReadFileZillaFolder(servers, "", 0, preview);
  return preview;
}

// ---- WinSCP.ini ----

constexpr std::string_view kSessionsPrefix = "sessions\\";

// Each section that begins with "Sessions\" is one site, its name percent-encoded:
// "Sessions\Work%2Fweb" becomes "Work/web". Numbers are read as they stand, text values through
// `value`, which also gives an empty string for a missing key.
ImportPreview ReadWinScp(const fs::path& path) {
  const IniDocument ini = IniDocument::Parse(ReadWhole(path));
  ImportPreview preview;
  for (const std::string& section : ini.SectionNames()) {
    if (!LowerAscii(section).starts_with(kSessionsPrefix)) continue;
    const std::string encodedName = section.substr(kSessionsPrefix.size());
    const std::string fullName = PercentDecode(encodedName);
    if (fullName == "Default Settings") continue;  // the template of new sessions, not a site
    auto value = [&](std::string_view key) { return PercentDecode(ini.Get(section, key).value_or("")); };

    ImportCandidate candidate;
    TSiteInfo& site = candidate.site;
    // "/" separates folders; each part is cleaned on its own.
    std::string name;
    bool changed = false;
    // The end is clamped to the size when no "/" is left, and `start` then passes the size, which
    // ends the loop. Empty parts are dropped, so "Work//web" gives "Work/web".
    for (size_t start = 0; start <= fullName.size();) {
      const size_t slash = std::min(fullName.find('/', start), fullName.size());
      std::string part = CleanNamePart(std::string_view(fullName).substr(start, slash - start), changed);
      if (!part.empty()) name += (name.empty() ? "" : "/") + part;
      start = slash + 1;
    }
    if (changed)
      candidate.notes.push_back("the name \"" + fullName +
                                "\" was changed so that the sites file can hold it");

    // 0 SCP, 1 SFTP falling back to SCP, 2 SFTP, 5 FTP, 6 WebDAV, 7 S3.
    const int64_t protocol = Number(ini.Get(section, "FSProtocol").value_or("")).value_or(1);
    // A missing FSProtocol was read as 1 and so gives SFTP.
    if (protocol == 0 || protocol == 1 || protocol == 2) {
      site.Protocol = kProtocolSFTP;
      if (protocol == 0)
        candidate.notes.emplace_back("the site used SCP; imported as SFTP, on the same SSH server");
    } else if (protocol == 5) {
      site.Protocol = kProtocolFTP;
      // 0 none, 1 implicit, 2 and 3 explicit.
      const int64_t ftps = Number(ini.Get(section, "Ftps").value_or("")).value_or(0);
      if (ftps == 1) {
        site.TLS = kTlsImplicit;
      } else if (ftps == 2 || ftps == 3) {
        site.TLS = kTlsExplicit;
      } else if (ftps != 0) {
        // An unknown FTPS mode leaves the entry out, because importing it without TLS could send
        // the password in the clear.
        preview.notes.push_back(fullName + ": its FTPS setting (" + std::to_string(ftps) +
                                ") is not known; not imported");
        continue;
      }
    } else {
      preview.notes.push_back(fullName + ": its protocol (" + std::to_string(protocol) +
                              ") is not FTP, FTPS or SFTP; not imported");
      continue;
    }
    site.Host = Trim(value("HostName"));
    site.Port =
        PortOr(Number(ini.Get(section, "PortNumber").value_or("")), DefaultPort(site.Protocol, site.TLS));
    site.User = value("UserName");
    if (site.Protocol == kProtocolSFTP) site.KeyFile = value("PublicKeyFile");
    site.StartFolder = value("RemoteDirectory");
    // The file keeps passwords obfuscated, not protected: they are left there.
    if (ini.Get(section, "Password")) candidate.notes.emplace_back(kPasswordNotImported);
    site.Name = name;
    // Runs on the decoded values: a "%0A" in a host is harmless in the ini file but is a line
    // break by now.
    if (!UsableValues(site, fullName, preview.notes)) continue;
    preview.candidates.push_back(std::move(candidate));
  }
  return preview;
}

}  // namespace

// Each lambda cuts what it has read off the front of `text`. "1 0 4 home 5 alice" reads type 1, an
// empty prefix, then two segments, and gives "/home/alice". "1 0" has no segments and gives "/".
std::string DecodeFileZillaRemoteDir(std::string_view text) {
  // Reads "<length> <text>" where the length counts characters (UTF-8
  // sequences), the text followed by a blank or the end.
  auto readNumber = [&text]() -> std::optional<size_t> {
    size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Fails on a sign, a leading blank or a number too large for size_t, as from_chars accepts
    // none of them.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return value;
  };
  auto skipBlank = [&text]() {
    if (text.empty()) return true;
    if (text.front() != ' ') return false;
    text.remove_prefix(1);
    return true;
  };
  auto readCounted = [&]() -> std::optional<std::string> {
    const std::optional<size_t> length = readNumber();
    if (!length || !skipBlank()) return std::nullopt;
    if (*length == 0) return std::string();  // "0" alone: nothing follows it
    size_t bytes = 0;
    for (size_t chars = 0; chars < *length; ++chars) {
      // Ends the loop as soon as the text runs out, so a huge length costs no more steps than
      // there are characters.
      if (bytes >= text.size()) return std::nullopt;
      const auto lead = static_cast<unsigned char>(text[bytes]);
      // The lead byte tells how long a UTF-8 sequence is: "3 été" counts 3 characters but takes 2
      // + 1 + 2 = 5 bytes.
      bytes += lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    }
    // The last sequence may be cut short, which moves `bytes` past the end.
    if (bytes > text.size()) return std::nullopt;
    std::string out(text.substr(0, bytes));
    text.remove_prefix(bytes);
    // Catches a wrong length: "3 home" leaves "e" where a blank is due.
    if (!skipBlank()) return std::nullopt;
    return out;
  };

  const std::optional<size_t> type = readNumber();
  // 0 default, 1 Unix, 9 Cygwin: "/"-separated paths without a prefix.
  if (!type || (*type != 0 && *type != 1 && *type != 9) || !skipBlank()) return {};
  const std::optional<std::string> prefix = readCounted();
  if (!prefix || !prefix->empty()) return {};
  std::string path;
  while (!text.empty()) {
    const std::optional<std::string> segment = readCounted();
    // An empty segment would double the "/", and a "/" inside one would add a folder level the
    // file did not mean.
    if (!segment || segment->empty() || segment->find('/') != std::string::npos ||
        HasLineBreakOrNul(*segment)) {
      return {};
    }
    path += "/" + *segment;
  }
  return path.empty() ? "/" : path;
}

ImportPreview ReadImport(ImportKind kind, const fs::path& path) {
  return ReadImport(kind, path, SitesFilePath());
}

// The reader knows nothing of the sites file; Finish brings in the names already there.
ImportPreview ReadImport(ImportKind kind, const fs::path& path, const fs::path& sitesFile) {
  ImportPreview preview = kind == ImportKind::FileZillaSites ? ReadFileZilla(path) : ReadWinScp(path);
  Finish(preview, sitesFile);
  return preview;
}

ImportPreview ReadSshImport(const std::vector<SshHostForImport>& hosts) {
  return ReadSshImport(hosts, SitesFilePath());
}

ImportPreview ReadSshImport(const std::vector<SshHostForImport>& hosts, const fs::path& sitesFile) {
  ImportPreview preview;
  for (const SshHostForImport& host : hosts) {
    ImportCandidate candidate;
    TSiteInfo& site = candidate.site;
    bool changed = false;
    site.Name = CleanNamePart(host.alias, changed);
    if (changed)
      candidate.notes.push_back("the name \"" + host.alias +
                                "\" was changed so that the sites file can hold it");
    site.Protocol = kProtocolSFTP;
    site.TLS = kTlsNone;
    site.User = host.user;
    // 0 means the configuration named no port, so SSH's own default is used.
    site.Port = host.port != 0 ? host.port : 22;
    // Without a jump host the resolved host name is stored, and the alias stands in when there is
    // none.
    if (host.proxyJump.empty()) {
      site.Host = host.hostName.empty() ? host.alias : host.hostName;
    } else {
      site.Host = host.alias;
      candidate.notes.push_back(
          "reached through " + host.proxyJump +
          ": the site keeps the alias, so that connecting reads the SSH configuration again");
    }
    if (!host.identityFiles.empty()) site.KeyFile = host.identityFiles.front();
    if (host.identityFiles.size() > 1) {
      candidate.notes.emplace_back("only the first IdentityFile is kept; the site holds one key file");
    }
    candidate.notes.insert(candidate.notes.end(), host.notes.begin(), host.notes.end());
    if (!UsableValues(site, host.alias, preview.notes)) continue;
    preview.candidates.push_back(std::move(candidate));
  }
  Finish(preview, sitesFile);
  return preview;
}

ImportResult AddImported(const fs::path& sitesFile, const std::vector<ImportCandidate>& candidates,
                         const std::vector<ImportDecision>& decisions) {
  // Decisions are matched to candidates by position, so a differing count is refused before
  // anything is read or written.
  if (decisions.size() != candidates.size())
    throw std::invalid_argument("one decision per candidate is needed");
  ImportResult result;
  // Looked at again now: a site added since the preview was never asked about.
  std::set<std::string> existing;
  // Outside the try below on purpose: when the sites file cannot be read, the exception leaves
  // before the first write.
  for (const std::string& name : LoadSiteNames(sitesFile)) existing.insert(LowerAscii(name));
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (decisions[i] == ImportDecision::Skip) continue;
    const TSiteInfo& site = candidates[i].site;
    // Only Add gives way to an existing name; Replace goes straight on to SaveSite.
    if (decisions[i] == ImportDecision::Add && existing.count(LowerAscii(site.Name)) != 0) {
      result.kept.push_back(site.Name);
      continue;
    }
    try {
      SaveSite(sitesFile, site);
      // Entered after a successful save, so a later Add of the same name in this run is kept back,
      // while a name whose save failed stays free.
      existing.insert(LowerAscii(site.Name));
      result.added.push_back(site.Name);
    } catch (const std::exception& e) {
      result.failed.push_back(site.Name + ": " + e.what());
    }
  }
  return result;
}

}  // namespace wendmark::settings
