#include "settings/ini_file.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace wendmark::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string SectionName(std::string_view section) {
  std::string_view name = TrimBlanks(section);
  if (name.empty() || HasLineBreakOrNul(name) || name.find(']') != std::string_view::npos) {
    throw IniError("an INI section cannot be named \"" + std::string(section) + "\"");
  }
  return std::string(name);
}

std::string KeyName(std::string_view key) {
  std::string_view name = TrimBlanks(key);
  if (name.empty() || HasLineBreakOrNul(name) || name.find('=') != std::string_view::npos ||
      name.front() == '[' || name.front() == ';' || name.front() == '#') {
    throw IniError("an INI key cannot be named \"" + std::string(key) + "\"");
  }
  return std::string(name);
}

// Quotes a value that reading would otherwise change: surrounding blanks, or a
// pair of matching quotes that reading strips.
std::string EncodeValue(std::string_view value) {
  if (HasLineBreakOrNul(value)) throw IniError("an INI value cannot hold a line break");
  bool needsQuotes =
      !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                         (value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back()));
  return needsQuotes ? "\"" + std::string(value) + "\"" : std::string(value);
}

std::string DecodeValue(std::string_view lineText) {
  std::string_view value = TrimBlanks(lineText.substr(lineText.find('=') + 1));
  if (value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace

std::string Trim(std::string_view text) {
  auto isSpace = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<int64_t> ParseWholeNumber(std::string_view text) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  if (text.substr(0, kBom.size()) == kBom) {
    doc.bom_ = true;
    text.remove_prefix(kBom.size());
  }
  bool eolKnown = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(raw.size());
    // The line end is the line's own: "\n", "\r\n", "\r\r\n"..., or none at all.
    size_t contentSize = raw.size() - (raw.back() == '\n' ? 1 : 0);
    while (contentSize > 0 && raw[contentSize - 1] == '\r') --contentSize;

    Line line;
    line.text = std::string(raw.substr(0, contentSize));
    line.end = std::string(raw.substr(contentSize));
    if (!eolKnown && raw.back() == '\n') {
      doc.eol_ = contentSize + 1 < raw.size() ? "\r\n" : "\n";
      eolKnown = true;
    }
    std::string_view trimmed = TrimBlanks(line.text);
    if (!trimmed.empty() && trimmed.front() == '[') {
      size_t close = trimmed.find(']');
      if (close != std::string_view::npos) {
        line.kind = Kind::kSection;
        line.name = std::string(TrimBlanks(trimmed.substr(1, close - 1)));
      }
    } else if (!trimmed.empty() && trimmed.front() != ';' && trimmed.front() != '#') {
      size_t equals = trimmed.find('=');
      if (equals != std::string_view::npos && !TrimBlanks(trimmed.substr(0, equals)).empty()) {
        line.kind = Kind::kKey;
        line.name = std::string(TrimBlanks(trimmed.substr(0, equals)));
      }
    }
    doc.lines_.push_back(std::move(line));
  }
  return doc;
}

std::string IniDocument::Serialize() const {
  std::string out;
  if (bom_) out += kBom;
  for (const Line& line : lines_) {
    out += line.text;
    out += line.end;
  }
  return out;
}

void IniDocument::EndWithLineBreak(size_t line) {
  std::string& end = lines_[line].end;
  if (!end.empty() && end.back() == '\n') return;
  end = end.empty() ? eol_ : end + "\n";  // a last line's CRs get their LF
}

std::optional<size_t> IniDocument::FindSection(std::string_view section) const {
  std::string_view name = TrimBlanks(section);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Kind::kSection && SameName(lines_[i].name, name)) return i;
  }
  return std::nullopt;
}

size_t IniDocument::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != Kind::kSection) ++i;
  return i;
}

std::optional<size_t> IniDocument::FindKey(size_t header, std::string_view key) const {
  std::string_view name = TrimBlanks(key);
  for (size_t i = header + 1, end = SectionEnd(header); i < end; ++i) {
    if (lines_[i].kind == Kind::kKey && SameName(lines_[i].name, name)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  std::optional<size_t> header = FindSection(section);
  if (!header) return std::nullopt;
  std::optional<size_t> line = FindKey(*header, key);
  if (!line) return std::nullopt;
  return DecodeValue(lines_[*line].text);
}

bool IniDocument::HasSection(std::string_view section) const { return FindSection(section).has_value(); }

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> names;
  for (const Line& line : lines_) {
    if (line.kind != Kind::kSection) continue;
    bool seen = false;
    for (const std::string& name : names) seen = seen || SameName(name, line.name);
    if (!seen) names.push_back(line.name);
  }
  return names;
}

std::vector<std::string> IniDocument::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  std::optional<size_t> header = FindSection(section);
  if (!header) return names;
  for (size_t i = *header + 1, end = SectionEnd(*header); i < end; ++i) {
    if (lines_[i].kind != Kind::kKey) continue;
    bool seen = false;
    for (const std::string& name : names) seen = seen || SameName(name, lines_[i].name);
    if (!seen) names.push_back(lines_[i].name);
  }
  return names;
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  std::string sectionName = SectionName(section);
  std::string keyName = KeyName(key);
  std::string encoded = EncodeValue(value);

  std::optional<size_t> header = FindSection(sectionName);
  if (!header) {
    if (!lines_.empty()) EndWithLineBreak(lines_.size() - 1);
    lines_.push_back(Line{Kind::kSection, "[" + sectionName + "]", eol_, sectionName});
    lines_.push_back(Line{Kind::kKey, keyName + "=" + encoded, eol_, keyName});
    return true;
  }
  if (std::optional<size_t> existing = FindKey(*header, keyName)) {
    Line& line = lines_[*existing];
    if (DecodeValue(line.text) == value) return false;  // the line keeps its layout
    line.text = line.name + "=" + encoded;              // the key its spelling, the line its end
    return true;
  }
  size_t insertAt = *header + 1;
  for (size_t i = *header + 1, end = SectionEnd(*header); i < end; ++i) {
    if (lines_[i].kind == Kind::kKey) insertAt = i + 1;
  }
  EndWithLineBreak(insertAt - 1);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt),
                Line{Kind::kKey, keyName + "=" + encoded, eol_, keyName});
  return true;
}

bool IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  std::optional<size_t> header = FindSection(section);
  if (!header) return false;
  bool changed = false;
  while (std::optional<size_t> line = FindKey(*header, key)) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*line));
    changed = true;
  }
  return changed;
}

bool IniDocument::EraseSection(std::string_view section) {
  bool changed = false;
  while (std::optional<size_t> header = FindSection(section)) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*header),
                 lines_.begin() + static_cast<std::ptrdiff_t>(SectionEnd(*header)));
    changed = true;
  }
  return changed;
}

IniFile::IniFile(fs::path path) : path_(std::move(path)) {}

bool IniFile::Exists() const {
  std::error_code ec;
  return fs::exists(path_, ec);
}

IniDocument IniFile::Load() const {
  try {
    std::optional<std::string> text = platform::ReadDataFile(path_);
    return text ? IniDocument::Parse(*text) : IniDocument();
  } catch (const platform::FileRefusedError& e) {
    throw IniError(e.what());
  } catch (const std::system_error& e) {
    throw IniError(e.what());
  }
}

IniDocument IniFile::LoadForRead() const {
  try {
    return Load();
  } catch (const IniError&) {
    return IniDocument();  // the reader's defaults; a write reports the problem
  }
}

template <typename Change>
void IniFile::Modify(Change change) {
  // Only a missing file may start empty; rewriting one that could not be read
  // would lose its content.
  IniDocument doc = Load();
  if (!change(doc)) return;
  try {
    platform::WriteDataFile(path_, doc.Serialize());
  } catch (const platform::FileRefusedError& e) {
    throw IniError(e.what());
  } catch (const std::system_error& e) {
    throw IniError(e.what());
  }
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const {
  std::optional<std::string> value = LoadForRead().Get(section, key);
  return value ? *value : std::string(defaultValue);
}

int64_t IniFile::ReadInteger(std::string_view section, std::string_view key, int64_t defaultValue) const {
  std::optional<std::string> value = LoadForRead().Get(section, key);
  if (!value) return defaultValue;
  return ParseWholeNumber(*value).value_or(defaultValue);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniFile::SectionExists(std::string_view section) const { return LoadForRead().HasSection(section); }

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return LoadForRead().Get(section, key).has_value();
}

std::vector<std::string> IniFile::SectionNames() const { return LoadForRead().SectionNames(); }

std::vector<std::string> IniFile::KeyNames(std::string_view section) const {
  return LoadForRead().KeyNames(section);
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Modify([&](IniDocument& doc) { return doc.Set(section, key, value); });
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  Modify([&](IniDocument& doc) { return doc.DeleteKey(section, key); });
}

void IniFile::EraseSection(std::string_view section) {
  Modify([&](IniDocument& doc) { return doc.EraseSection(section); });
}

}  // namespace wendmark::settings
