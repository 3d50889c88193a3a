// Saved sites brought over from other clients' files and from the user's
// SSH configuration: first read into a preview (nothing written), then the
// entries the user chose are added to sites.ini. A site of the same name is
// replaced only when the user said so for that entry.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/sites.h"

namespace wendmark::settings {

enum class ImportKind {
  FileZillaSites,  // sitemanager.xml
  WinScpIni,       // WinSCP.ini: its [Sessions\...] sections
};

// A file that cannot be imported at all: missing, unreadable, too large, not
// valid XML (the text names the line), or not a file of that kind. Nothing
// is then offered.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImportCandidate {
  TSiteInfo site;  // Protocol is always set; Pass only where the file held one
  // A site of this name is already in the sites file (names compare without
  // regard to case, as the file's sections do).
  bool exists = false;
  // What the user should know about this entry: a password not imported, a
  // name changed so that the sites file can hold it, a folder left out.
  std::vector<std::string> notes;
};

struct ImportPreview {
  std::vector<ImportCandidate> candidates;  // in the file's order
  // Entries that are not offered (a protocol this client does not speak, no
  // host), and what else was left out of the file.
  std::vector<std::string> notes;
};

// Reads `path` and checks each entry's name against the sites file. Throws
// ImportError as described above, IniError when the sites file cannot be used.
ImportPreview ReadImport(ImportKind kind, const std::filesystem::path& path);
ImportPreview ReadImport(ImportKind kind, const std::filesystem::path& path,
                         const std::filesystem::path& sitesFile);

// A host of the user's SSH configuration as the engine resolved it for its
// alias (the settings know nothing of the engine).
struct SshHostForImport {
  std::string alias;
  std::string hostName;
  std::string user;
  int port = 0;  // 0: not said
  std::vector<std::string> identityFiles;
  std::string proxyJump;  // the hops as the file writes them; empty: none
  std::vector<std::string> notes;
};

// SFTP sites named by their aliases. A host reached through ProxyJump keeps
// its alias as the host, so that connecting takes the configuration again.
ImportPreview ReadSshImport(const std::vector<SshHostForImport>& hosts);
ImportPreview ReadSshImport(const std::vector<SshHostForImport>& hosts,
                            const std::filesystem::path& sitesFile);

enum class ImportDecision {
  Skip,
  Add,      // only when no site of the name is there when it is written
  Replace,  // writes over a site of the same name
};

struct ImportResult {
  std::vector<std::string> added;   // names written, in order
  std::vector<std::string> kept;    // Add refused: a site of that name was there
  std::vector<std::string> failed;  // "name: why" for a site that could not be written
};

// Writes the candidates whose decision is Add or Replace through SaveSite
// (passwords protected as always); sites not chosen are never touched.
// `decisions` holds one decision per candidate (std::invalid_argument when
// the sizes differ). A site that cannot be written is listed in `failed` and
// the others are still written; IniError when the sites file cannot be used
// at all (nothing is then written).
ImportResult AddImported(const std::filesystem::path& sitesFile,
                         const std::vector<ImportCandidate>& candidates,
                         const std::vector<ImportDecision>& decisions);

// A folder as the remote directory of sitemanager.xml writes it ("1 0 4 home
// 5 alice": the server type, the prefix, then each segment after its length
// in characters); empty when it is not a Unix-style path this can decode.
std::string DecodeFileZillaRemoteDir(std::string_view text);

}  // namespace wendmark::settings
