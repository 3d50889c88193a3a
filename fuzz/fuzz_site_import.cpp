// Fuzzes the importers of other clients' site files: the input is written to
// a file and read both as sitemanager.xml and as WinSCP.ini, against a sites
// file of our own that already holds two sites.
//
// Checked: only ImportError leaves a reader; every site offered has a name
// the sites file can hold and no other site offered has, a host, a port, a
// protocol and a TLS mode this client knows, and values without a line
// break; "exists" says whether the sites file holds the name; and the sites
// offered, written into a sites file in memory as saving does, read back as
// written, one section each.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "settings/ini_file.h"
#include "settings/settings.h"
#include "settings/site_import.h"
#include "settings/sites.h"

namespace {

namespace fs = std::filesystem;
using namespace wendmark::settings;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

fs::path folder;

void RemoveFolder() {
  std::error_code error;
  fs::remove_all(folder, error);
}

struct Files {
  fs::path input;
  fs::path sites;
};

const Files& Folder() {
  static const Files files = [] {
    std::string pattern = (fs::temp_directory_path() / "wendmark-fuzz-site-import.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::atexit(RemoveFolder);
    std::ofstream(folder / "sites.ini")
        << "[Home]\nHost=home.example\nPort=21\n[Work (2)]\nHost=work.example\n";
    return Files{folder / "import", folder / "sites.ini"};
  }();
  return files;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void Check(const ImportPreview& preview) {
  IniDocument written = IniDocument::Parse({});
  std::set<std::string> names;
  for (const ImportCandidate& candidate : preview.candidates) {
    const TSiteInfo& site = candidate.site;
    Require(SiteNameProblem(site.Name).empty());
    Require(names.insert(Lower(site.Name)).second);
    Require(candidate.exists == (Lower(site.Name) == "home" || Lower(site.Name) == "work (2)"));
    Require(!Trim(site.Host).empty());
    Require(site.Port >= 1 && site.Port <= 65535);
    Require(site.Protocol == kProtocolFTP || site.Protocol == kProtocolSFTP);
    Require(site.TLS >= 0 && site.TLS <= 2);
    Require(site.Protocol == kProtocolFTP || site.TLS == 0);
    for (const std::string* value : {&site.Host, &site.User, &site.KeyFile, &site.StartFolder}) {
      Require(!HasLineBreak(*value));
    }
    try {
      written.Set(site.Name, "Host", site.Host);
      written.Set(site.Name, "User", site.User);
      written.Set(site.Name, "KeyFile", site.KeyFile);
      written.Set(site.Name, "StartFolder", site.StartFolder);
    } catch (const IniError&) {
      Require(false);
    }
  }
  const IniDocument again = IniDocument::Parse(written.Serialize());
  Require(again.SectionNames().size() == preview.candidates.size());
  for (const ImportCandidate& candidate : preview.candidates) {
    const TSiteInfo& site = candidate.site;
    Require(again.Get(site.Name, "Host") == site.Host);
    Require(again.Get(site.Name, "User") == site.User);
    Require(again.Get(site.Name, "KeyFile") == site.KeyFile);
    Require(again.Get(site.Name, "StartFolder") == site.StartFolder);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Files& files = Folder();
  {
    std::ofstream out(files.input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  for (const ImportKind kind : {ImportKind::FileZillaSites, ImportKind::WinScpIni}) {
    try {
      Check(ReadImport(kind, files.input, files.sites));
    } catch (const ImportError&) {
      // Not a file of that kind: nothing offered.
    }
  }
  // The remote folder decoder on the bare input too.
  const std::string folderText =
      DecodeFileZillaRemoteDir(std::string_view(reinterpret_cast<const char*>(data), size));
  Require(folderText.empty() || folderText.front() == '/');
  Require(!HasLineBreak(folderText));
  return 0;
}
