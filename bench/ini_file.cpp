// Speed of the INI layer on large files: loading the connection settings,
// listing the sections and writing one key, on a 16 MB file (just under the
// 16 MiB the INI layer reads at most) and on a file of 40,000 sections. Every result is checked, so that a
// broken operation never counts as a fast one. A measurement, not a test: it prints figures and exits
// non-zero only when a result is wrong.
//
//   wendmark_bench_ini [--mb 16] [--sections 40000] [--runs 3] [--folder DIR]
#include "settings/ini_file.h"

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using wendmark::settings::ConnectionFields;
using wendmark::settings::IniFile;

struct Options {
  int megabytes = 16;
  int sections = 40000;
  int runs = 3;
  fs::path folder = fs::temp_directory_path();
};

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: wendmark_bench_ini [--mb N] [--sections N] [--runs N] [--folder DIR]\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) Usage();
    const char* value = argv[++i];
    if (name == "--mb") {
      options.megabytes = std::atoi(value);
    } else if (name == "--sections") {
      options.sections = std::atoi(value);
    } else if (name == "--runs") {
      options.runs = std::atoi(value);
    } else if (name == "--folder") {
      options.folder = value;
    } else {
      Usage();
    }
  }
  // A larger file is refused by the INI layer, unread.
  if (options.megabytes < 1 || options.megabytes > 16 || options.sections < 1 || options.runs < 1) Usage();
  return options;
}

// Sites of `keysPerSection` keys each until the text reaches `bytes`, then the
// connection settings last, where a search from the top finds them last.
struct Made {
  std::string text;
  size_t sections = 0;
};

Made MakeText(size_t bytes, size_t maxSections, size_t keysPerSection) {
  Made made;
  made.text.reserve(bytes + 4096);
  char line[160];
  while (made.text.size() < bytes && made.sections < maxSections) {
    std::snprintf(line, sizeof line, "[Site %zu]\n", made.sections);
    made.text += line;
    for (size_t k = 0; k < keysPerSection; ++k) {
      std::snprintf(line, sizeof line, "Key%zu=host%zu.example.org:2121 user%zu %s\n", k, made.sections, k,
                    "PassDPAPI-like-text-of-some-length");
      made.text += line;
    }
    ++made.sections;
  }
  made.text +=
      "[Connection]\nServer=ftp.example.org\nPort=2121\nPortFTP=2121\nUser=bob\nProtocol=0\nTLS=1\n"
      "[Transfer]\nDownloadDir=/home/bob/in\n";
  made.sections += 2;
  return made;
}

double Seconds(const std::function<void()>& action) {
  auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool failed = false;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "wrong result: %s\n", what);
    failed = true;
  }
}

// Times the three operations on `made`, each `runs` times, and prints one line.
void Measure(const char* label, const Made& made, const fs::path& file, int runs) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << made.text;
  }
  IniFile ini(file);
  std::vector<double> load, list, write;
  for (int run = 0; run < runs; ++run) {
    load.push_back(Seconds([&] {
      ConnectionFields fields;
      wendmark::settings::LoadConnectionSettings(ini, file.parent_path() / "protection.key", fields);
      Check(fields.server == "ftp.example.org" && fields.port == "2121" && fields.tlsIndex == 1 &&
                fields.downloadDir == "/home/bob/in",
            "connection settings");
    }));
    list.push_back(Seconds([&] { Check(ini.SectionNames().size() == made.sections, "section count"); }));
    const std::string server = "changed" + std::to_string(run) + ".example.org";
    write.push_back(Seconds([&] { ini.WriteString("Connection", "Server", server); }));
    Check(ini.ReadString("Connection", "Server", "") == server, "written key");
    ini.WriteString("Connection", "Server", "ftp.example.org");
  }
  std::printf(
      "%s (%.1f MB, %zu sections): load connection settings %.3f s, list sections %.3f s, write one key %.3f "
      "s\n",
      label, static_cast<double>(made.text.size()) / 1e6, made.sections, Median(load), Median(list),
      Median(write));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  std::string pattern = (options.folder / "wendmark-bench-ini-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  std::printf("INI layer, median of %d runs; MB = 10^6 bytes\n", options.runs);

  // Big: a few thousand sections of many keys each.
  Measure("large file", MakeText(static_cast<size_t>(options.megabytes) * 1000000, SIZE_MAX, 500),
          work / "large.ini", options.runs);
  // Many: small sections, as a long site list has.
  Measure("many sections", MakeText(SIZE_MAX, static_cast<size_t>(options.sections) - 2, 2),
          work / "many.ini", options.runs);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024);
  std::error_code ec;
  fs::remove_all(work, ec);
  return failed ? 1 : 0;
}
