// Runs the built catalogue generator on broken copies of the real catalogue.
// Each copy must be refused with a message naming the row, the language and
// the reason; the unbroken copy must be accepted, so a refusal is always the
// broken cell's and never the harness's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lang/languages.h"

namespace wendmark::lang {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR and every other byte as stored. A file that cannot be opened reads as an
// empty string, which SetUp rejects for the catalogue and which fails the searches in the
// generated files.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The catalogue as rows of cells, header first: message n is row n + 1.
using Table = std::vector<std::vector<std::string>>;

// A final newline adds no extra row, while a tab at the end of a line does give a last, empty
// cell, because the rest after the last tab is always pushed. So "a\tb\t" becomes three cells, and
// Join puts the same line together again.
Table Split(const std::string& text) {
  Table table;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cells.push_back(line.substr(start, tab - start));
    }
    cells.push_back(line.substr(start));
    table.push_back(std::move(cells));
  }
  return table;
}

// Every row gets a newline, the last one too, even where the text given to Split had none.
std::string Join(const Table& table) {
  std::string out;
  for (const auto& row : table) {
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "\t" : "") + row[i];
    out += '\n';
  }
  return out;
}

// Column of a language code in the real header.
size_t Column(std::string_view code) {
  // Two cells, the number and the key, stand before the languages. The result counts from zero but
  // the generator's messages count from one: "fr" is language 2, so cell 4 here and "column 5" in
  // a message.
  for (size_t l = 0; l < kLanguageCodes.size(); ++l) {
    if (kLanguageCodes[l] == code) return 2 + l;
  }
  ADD_FAILURE() << "no language " << code;
  // The failure is already recorded; 2 is merely an index that exists, so the caller can go on.
  return 2;
}

struct Result {
  // Stays -1 when the generator could not be started, a value no exit code can have.
  int status = -1;
  std::string output;
};

class CatalogueGenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so the string must be writable and
    // names the folder only after the call.
    std::string pattern = (fs::temp_directory_path() / "catalogue_gen_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    original_ = ReadFile(WENDMARK_CATALOGUE_TSV);
    ASSERT_FALSE(original_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Result Generate(const std::string& tsv) {
    const fs::path input = dir_ / "messages.tsv";
    // The unnamed stream closes at the end of this statement, so the whole table is on disk before
    // the generator opens it.
    std::ofstream(input, std::ios::binary) << tsv;
    // The quotes keep a path with blanks in one piece, and 2>&1 brings the error messages into the
    // pipe that is read below.
    const std::string command = std::string("'") + WENDMARK_CATALOGUE_GEN + "' '" + input.string() + "' '" +
                                (dir_ / "out.cpp").string() + "' '" + (dir_ / "out.h").string() + "' 2>&1";
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buf[512];
    // Read to the end before pclose, so that the generator can finish writing. The block has no
    // terminating zero, hence the explicit length.
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) result.output.append(buf, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  fs::path dir_;
  std::string original_;
};

TEST_F(CatalogueGenTest, AcceptsTheRealCatalogue) {
  const Result result = Generate(original_);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(ReadFile(dir_ / "out.h").find("inline constexpr int AppTitle = 0;"), std::string::npos);
}

// Quotes a text may rightly hold, at either end or both, pass untouched.
TEST_F(CatalogueGenTest, AcceptsQuotesThatBelongToTheText) {
  Table table = Split(original_);
  // Row 190 is message 189, since the header is row 0. The three texts have a quote at the start,
  // at the end and at both ends.
  table[190][Column("de")] = "\"%s\" erstellt";
  table[190][Column("fr")] = "Dossier créé : \"%s\"";
  table[190][Column("es")] = "\"%s\" / \"%s\"";
  const Result result = Generate(Join(table));
  EXPECT_EQ(result.status, 0) << result.output;
  // Unescaped, this looks for \"%s\" / \"%s\", the text as a C++ literal in the generated source.
  EXPECT_NE(ReadFile(dir_ / "out.cpp").find("\\\"%s\\\" / \\\"%s\\\""), std::string::npos);
}

TEST_F(CatalogueGenTest, RefusesBrokenCatalogues) {
  struct Case {
    std::string_view name;
    std::function<void(Table&)> breakIt;
    std::vector<std::string> expected;  // each must appear in the message
  };
  // Rows are one ahead of the message numbers: t[7] is message 6. Erasing row 101 removes message
  // 100, so 101 turns up where 100 is expected.
  const Case cases[] = {
      {"languages swapped in the header",
       [](Table& t) { std::swap(t[0][Column("fr")], t[0][Column("de")]); },
       {"header", "column 5 is \"de\", expected \"fr\""}},
      {"a code the program does not have",
       [](Table& t) { t[0][Column("cy")] = "ga"; },
       {"header", "column 15 is \"ga\", expected \"cy\""}},
      {"a language missing from the header",
       [](Table& t) { t[0].pop_back(); },
       {"header", "expected 15 columns", "got 14"}},
      {"byte-order mark",
       [](Table& t) { t[0][0] = "\xEF\xBB\xBF" + t[0][0]; },
       {"header", "byte-order mark"}},
      {"spreadsheet quoting around a quote",
       [](Table& t) { t[190][Column("de")] = "\"Ordner \"\"%s\"\" erstellt\""; },
       {"message 189 [de]", "quoted the way a spreadsheet saves it"}},
      {"spreadsheet quoting of a plain text",
       [](Table& t) { t[7][Column("fr")] = '"' + t[7][Column("fr")] + '"'; },
       {"message 6 [fr]", "quoted the way a spreadsheet saves it"}},
      {"spreadsheet quoting of a key",
       [](Table& t) { t[7][1] = '"' + t[7][1] + '"'; },
       {"message 6 [key]", "quoted the way a spreadsheet saves it"}},
      {"a cell missing", [](Table& t) { t[11].pop_back(); }, {"message 10", "expected 15 cells, got 14"}},
      {"invalid UTF-8", [](Table& t) { t[4][Column("ru")] += "\xFF"; }, {"message 3 [ru]", "invalid UTF-8"}},
      {"duplicate key", [](Table& t) { t[8][1] = t[7][1]; }, {"duplicate key BtnConnect"}},
      {"a row missing", [](Table& t) { t.erase(t.begin() + 101); }, {"expected message 100, got 101"}},
      {"Windows line ends", [](Table& t) { t[3].back() += '\r'; }, {"CR in line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Split anew for each case, so that one case's damage never reaches the next.
    Table table = Split(original_);
    ASSERT_GT(table.size(), 101u);
    c.breakIt(table);
    const Result result = Generate(Join(table));
    // A generator that never ran also gives a status other than 0; the expected texts below are
    // what prove a refusal for the right reason.
    EXPECT_NE(result.status, 0) << result.output;
    for (const auto& part : c.expected)
      EXPECT_NE(result.output.find(part), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace wendmark::lang
