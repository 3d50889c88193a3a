// Turns lang/messages.tsv into C++: the flat text table and the named message
// numbers. Rejects a table that is not complete, so a broken edit fails the
// build instead of shipping a hole.
//
// Format: a header line, then one line per message number 0..N-1:
//   id <TAB> key <TAB> text in each language, in the header's order.
// The header must name exactly the program's languages, in its order.
// A key is empty only for a number that is not used (all texts empty).
// Texts are taken byte for byte (leading and trailing blanks included).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lang/catalogue_size.h"
#include "lang/languages.h"

namespace {

constexpr int kLanguages = wendmark::lang::kLanguageCount;
constexpr int kMessages = wendmark::lang::kMessageCount;
constexpr const char* kQuotedReason =
    "cell is quoted the way a spreadsheet saves it (\"\"); edit lang/messages.tsv as plain text";

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      cells.push_back(line.substr(start));
      return cells;
    }
    cells.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// Octal escapes never run into the next character, unlike \x.
std::string CppLiteral(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (extra == 9 || i + extra >= s.size() + (extra == 0)) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

int Fail(const std::string& message) {
  std::cerr << "catalogue: " << message << "\n";
  return 1;
}

// A spreadsheet saves a cell holding a quote as "...""...", and with "quote
// all text" every cell as "...". Cells here are stored bare, so such a cell
// would reach the user with its quotes. A real text never holds "" and is
// never one quoted run without a quote inside.
bool SpreadsheetQuoted(const std::string& cell) {
  if (cell.find("\"\"") != std::string::npos) return true;
  return cell.size() >= 2 && cell.front() == '"' && cell.back() == '"' &&
         cell.find('"', 1) == cell.size() - 1;
}

// "id", "key", then the program's language codes.
std::vector<std::string> ExpectedHeader() {
  std::vector<std::string> header = {"id", "key"};
  for (std::string_view code : wendmark::lang::kLanguageCodes) header.emplace_back(code);
  return header;
}

// Empty when the header is the expected one, else what is wrong with it.
std::string HeaderProblem(const std::string& line) {
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) return "starts with a byte-order mark; save as UTF-8 without one";
  const std::vector<std::string> expected = ExpectedHeader();
  std::string names;
  for (const auto& name : expected) names += (names.empty() ? "" : " ") + name;
  const std::vector<std::string> header = SplitTabs(line);
  if (header.size() != expected.size()) {
    return "expected " + std::to_string(expected.size()) + " columns (" + names + "), got " +
           std::to_string(header.size());
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (header[i] != expected[i]) {
      return "column " + std::to_string(i + 1) + " is \"" + header[i] + "\", expected \"" + expected[i] +
             "\" (the program's columns: " + names + ")";
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: catalogue_gen messages.tsv out.cpp out.h");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return Fail(std::string("cannot read ") + argv[1]);

  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') return Fail("CR in line 1");
  if (std::string problem = HeaderProblem(line); !problem.empty()) return Fail("header: " + problem);

  std::vector<std::string> keys(kMessages);
  std::vector<std::string> texts(kMessages * kLanguages);
  std::set<std::string> seenKeys;
  int row = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') return Fail("CR in line " + std::to_string(row + 2));
    if (line.empty()) continue;
    auto cells = SplitTabs(line);
    if (cells.size() != 2 + kLanguages) {
      return Fail("message " + cells[0] + ": expected " + std::to_string(2 + kLanguages) + " cells, got " +
                  std::to_string(cells.size()));
    }
    if (cells[0] != std::to_string(row))
      return Fail("expected message " + std::to_string(row) + ", got " + cells[0]);
    if (row >= kMessages) return Fail("too many messages");
    keys[row] = cells[1];
    if (SpreadsheetQuoted(keys[row])) return Fail("message " + cells[0] + " [key]: " + kQuotedReason);
    if (!keys[row].empty() && !seenKeys.insert(keys[row]).second) return Fail("duplicate key " + keys[row]);
    for (int l = 0; l < kLanguages; ++l) {
      const std::string& t = cells[2 + l];
      const std::string where =
          "message " + cells[0] + " [" + std::string(wendmark::lang::kLanguageCodes[l]) + "]";
      if (!ValidUtf8(t)) return Fail(where + ": invalid UTF-8");
      if (SpreadsheetQuoted(t)) return Fail(where + ": " + kQuotedReason);
      if (keys[row].empty() && !t.empty()) return Fail("message " + cells[0] + " has text but no key");
      texts[row * kLanguages + l] = t;
    }
    ++row;
  }
  if (row != kMessages)
    return Fail("expected " + std::to_string(kMessages) + " messages, got " + std::to_string(row));

  std::ostringstream cpp;
  cpp << "// Generated from lang/messages.tsv. Do not edit.\n"
      << "#include <string_view>\n\nnamespace wendmark::lang::detail {\n"
      << "extern const std::string_view kMessageTable[" << kMessages * kLanguages << "];\n"
      << "const std::string_view kMessageTable[" << kMessages * kLanguages << "] = {\n";
  for (int m = 0; m < kMessages; ++m) {
    for (int l = 0; l < kLanguages; ++l)
      cpp << "    std::string_view(" << CppLiteral(texts[m * kLanguages + l]) << ", "
          << texts[m * kLanguages + l].size() << "),\n";
  }
  cpp << "};\n}  // namespace wendmark::lang::detail\n";

  std::ostringstream hdr;
  hdr << "// Generated from lang/messages.tsv. Do not edit.\n#pragma once\n\n"
      << "namespace wendmark::lang::msg {\n";
  for (int m = 0; m < kMessages; ++m) {
    if (!keys[m].empty()) hdr << "inline constexpr int " << keys[m] << " = " << m << ";\n";
  }
  hdr << "}  // namespace wendmark::lang::msg\n";

  // Write only on change, so an unchanged table rebuilds nothing.
  auto writeIfChanged = [](const char* path, const std::string& content) {
    std::ifstream old(path, std::ios::binary);
    std::stringstream oldContent;
    oldContent << old.rdbuf();
    if (old && oldContent.str() == content) return true;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
  };
  if (!writeIfChanged(argv[2], cpp.str()) || !writeIfChanged(argv[3], hdr.str()))
    return Fail("cannot write output");
  return 0;
}
