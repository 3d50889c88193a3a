// Fuzzes the INI document: any text parses and writes back unchanged; a set,
// delete or erase changes only the lines it is about, and what it wrote reads
// back the same, in memory and after parsing the new text again. Quadratic
// work shows as a libFuzzer time-out.
//
// Input: one byte choosing the change, one choosing the section and key among
// those in the text, then the text. The value set is cut from the text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/ini_file.h"

namespace {

using wendmark::settings::IniDocument;
using wendmark::settings::IniError;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// The lines after a byte order mark, each with its own line end.
std::vector<std::string_view> Lines(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

// True when `after` is `before` with `count` lines added and nothing else
// changed, except that the last line of `before` may have gained a line end.
bool OnlyAdded(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after,
               size_t count) {
  size_t i = 0;
  size_t j = 0;
  size_t added = 0;
  while (i < before.size() && j < after.size()) {
    const bool lastGainedEnd = i + 1 == before.size() && before[i].find('\n') == std::string_view::npos &&
                               after[j].size() > before[i].size() &&
                               after[j].substr(0, before[i].size()) == before[i] && after[j].back() == '\n';
    if (after[j] == before[i] || lastGainedEnd) {
      ++i;
      ++j;
    } else {
      ++j;
      ++added;
    }
  }
  return i == before.size() && added + (after.size() - j) == count;
}

// True when `after` is `before` with some lines taken out.
bool OnlyRemoved(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after) {
  size_t j = 0;
  for (size_t i = 0; i < before.size() && j < after.size(); ++i) {
    if (before[i] == after[j]) ++j;
  }
  return j == after.size();
}

// The end of a line: its trailing CRs and LF.
std::string_view EndOf(std::string_view line) {
  size_t content = line.size() - (!line.empty() && line.back() == '\n' ? 1 : 0);
  while (content > 0 && line[content - 1] == '\r') --content;
  return line.substr(content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t change = data[0];
  const uint8_t pick = data[1];
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  IniDocument doc = IniDocument::Parse(text);
  Require(doc.Serialize() == text);

  const std::vector<std::string> sections = doc.SectionNames();
  for (const std::string& name : sections) Require(doc.HasSection(name));
  const std::string section = sections.empty() ? "S" : sections[pick % sections.size()];
  const std::vector<std::string> keys = doc.KeyNames(section);
  for (const std::string& name : keys) Require(doc.Get(section, name).has_value());
  const std::string key = keys.empty() ? "K" : keys[(pick / 16) % keys.size()];
  const std::string value = text.substr(text.size() / 2, change / 4 % 24);

  const std::optional<std::string> old = doc.Get(section, key);
  const bool hadSection = doc.HasSection(section);
  const std::vector<std::string_view> before = Lines(text);
  bool changed = false;
  try {
    switch (change % 3) {
      case 0:
        changed = doc.Set(section, key, value);
        Require(doc.Get(section, key) == value);
        break;
      case 1:
        changed = doc.DeleteKey(section, key);
        Require(changed == old.has_value() && !doc.Get(section, key));
        break;
      default:
        changed = doc.EraseSection(section);
        Require(changed == hadSection && !doc.HasSection(section));
        break;
    }
  } catch (const IniError&) {
    // A name or value the format cannot hold: nothing may have changed.
    Require(doc.Serialize() == text);
    return 0;
  }

  const std::string written = doc.Serialize();
  Require(changed == (written != text));
  const std::vector<std::string_view> after = Lines(written);
  if (change % 3 == 0 && changed) {
    if (old) {
      // The key's own line alone changed, and it kept its line end.
      Require(after.size() == before.size());
      size_t differing = 0;
      for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) continue;
        ++differing;
        Require(EndOf(before[i]) == EndOf(after[i]));
      }
      Require(differing == 1);
    } else {
      // A key line, after a header line when the section is new.
      Require(OnlyAdded(before, after, hadSection ? 1 : 2));
    }
  } else if (changed) {
    Require(OnlyRemoved(before, after));
  }

  // What the change left reads the same once written and parsed again.
  IniDocument again = IniDocument::Parse(written);
  Require(again.Serialize() == written);
  Require(again.SectionNames() == doc.SectionNames());
  Require(again.Get(section, key) == doc.Get(section, key));
  return 0;
}
