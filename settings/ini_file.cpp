/*
 * Reads and edits INI files while leaving untouched lines byte for byte as they were. A document
 * holds the whole text plus an index of header offsets; a lookup finds the section in the index,
 * then scans the lines up to the next header. Edits splice the text and rebuild the index, because
 * offsets behind the change have moved. The file class on top loads the file anew for each read or
 * write: reads fall back to an empty document on failure, while writes pass the error on and save
 * only when something changed.
 */
#include "settings/ini_file.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/files.h"

namespace wendmark::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// "\n" is absent because lines are already cut there; "\r" is included, so stray ones around names
// and values vanish.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the argument, not a copy. IndexSections relies on this to compute
// offsets from it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only ASCII letters fold, whatever the locale, so the bytes of multi-byte characters stay as they
// are.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) c = LowerAscii(c);
  return lowered;
}

// Must fold exactly as Lowered does: the section index looks names up by Lowered, while
// EraseSection compares them with this.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool HasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string SectionName(std::string_view section) {
  std::string_view name = TrimBlanks(section);
  // Reading ends a header at its first "]", so a section written as "a]b" would come back as "a".
  if (name.empty() || HasLineBreakOrNul(name) || name.find(']') != std::string_view::npos) {
    throw IniError("an INI section cannot be named \"" + std::string(section) + "\"");
  }
  return std::string(name);
}

std::string KeyName(std::string_view key) {
  std::string_view name = TrimBlanks(key);
  // Reading splits at the first "=": the key "a=b" with value "c" would come back as key "a" with
  // value "b=c". A leading "[", ";" or "#" would turn the line into something that is not a key at
  // all.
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
  // Reading strips one pair, so a value that is itself quoted gets a second pair around it and
  // comes back whole. A lone quote character needs none, since DecodeValue strips only from two
  // characters up.
  bool needsQuotes =
      !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                         (value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back()));
  return needsQuotes ? "\"" + std::string(value) + "\"" : std::string(value);
}

// The name of a section header line "[name]", blanks around it and anything
// after "]" ignored; nullopt for any other line.
std::optional<std::string_view> HeaderNameOf(std::string_view content) {
  std::string_view trimmed = TrimBlanks(content);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  size_t close = trimmed.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // "[]" yields an empty name, not nullopt, so it still starts a section and ends the one before
  // it.
  return TrimBlanks(trimmed.substr(1, close - 1));
}

// The key of a "key=value" line; nullopt for a header, a comment or a line
// without "=" or without a name before it.
std::optional<std::string_view> KeyNameOf(std::string_view content) {
  std::string_view trimmed = TrimBlanks(content);
  // A line that starts with "[" but has no "]" is neither header nor key; it is passed over and
  // stays in the text.
  if (trimmed.empty() || trimmed.front() == '[' || trimmed.front() == ';' || trimmed.front() == '#') {
    return std::nullopt;
  }
  size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimBlanks(trimmed.substr(0, equals));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string DecodeValue(std::string_view lineText) {
  // Expects a line that KeyNameOf accepted. Only the first "=" splits, so k = 'a=b' gives a=b.
  std::string_view value = TrimBlanks(lineText.substr(lineText.find('=') + 1));
  if (value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace

std::string Trim(std::string_view text) {
  // Wider than TrimBlanks: control characters and line breaks go too. Without the cast, bytes from
  // 0x80 up would be negative where char is signed, and would be trimmed as well.
  auto isSpace = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<int64_t> ParseWholeNumber(std::string_view text) {
  text = TrimBlanks(text);
  // from_chars takes a "-" but no "+", so the plus is removed here. "+7" gives 7, while "+-7" must
  // be refused before from_chars would read it as -7.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The whole text must be used up: "12a" stops at the "a" and gives nullopt, as does a number
  // outside the int64_t range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

IniDocument IniDocument::Parse(std::string text) {
  IniDocument doc;
  doc.text_ = std::move(text);
  // The first line alone decides which line break added lines get; existing lines keep their own,
  // even in a mixed file.
  const size_t first = doc.FirstLine();
  const size_t lineBreak = doc.text_.find('\n', first);
  if (lineBreak != std::string::npos && lineBreak > first && doc.text_[lineBreak - 1] == '\r')
    doc.eol_ = "\r\n";
  doc.IndexSections();
  return doc;
}

// Skips a leading byte order mark; otherwise a header on the first line would not begin with "["
// and would be missed.
size_t IniDocument::FirstLine() const {
  return std::string_view(text_).substr(0, kBom.size()) == kBom ? kBom.size() : 0;
}

IniDocument::Span IniDocument::LineAt(size_t start) const {
  // The line end is the line's own: "\n", "\r\n", "\r\r\n"..., or none at all.
  const size_t lineBreak = text_.find('\n', start);
  // `end` lies behind the line break and is where the next line starts. For "a=1\r\n" at 0,
  // contentEnd is 3 and end is 5. It is greater than `start` for a start inside the text, which
  // lets the scanning loops advance.
  const size_t end = lineBreak == std::string::npos ? text_.size() : lineBreak + 1;
  size_t contentEnd = lineBreak == std::string::npos ? text_.size() : lineBreak;
  while (contentEnd > start && text_[contentEnd - 1] == '\r') --contentEnd;
  return Span{start, contentEnd, end};
}

// The view points into text_ and is invalid once the text is edited.
std::string_view IniDocument::Content(const Span& line) const {
  return std::string_view(text_).substr(line.start, line.contentEnd - line.start);
}

std::string_view IniDocument::NameOf(const Header& header) const {
  return std::string_view(text_).substr(header.nameStart, header.nameSize);
}

void IniDocument::IndexSections() {
  headers_.clear();
  sections_.clear();
  const std::string_view text = text_;
  for (size_t pos = FirstLine(); pos < text.size();) {
    const Span line = LineAt(pos);
    if (std::optional<std::string_view> name = HeaderNameOf(Content(line))) {
      // The name is a view into text_, so the pointer difference is its offset. Offsets stay right
      // when the document is copied or moved, where stored views could point into the old text.
      headers_.push_back(Header{line.start, static_cast<size_t>(name->data() - text.data()), name->size()});
      // try_emplace keeps the first header of a name. A later section of the same name is hidden
      // from lookups but still ends the body before it.
      sections_.try_emplace(Lowered(*name), headers_.size() - 1);
    }
    pos = line.end;
  }
}

std::optional<size_t> IniDocument::FindSection(std::string_view section) const {
  auto found = sections_.find(Lowered(TrimBlanks(section)));
  if (found == sections_.end()) return std::nullopt;
  return found->second;
}

size_t IniDocument::BodyStart(size_t header) const { return LineAt(headers_[header].line).end; }

// The next header of whatever name ends the body, so two bodies never overlap.
size_t IniDocument::BodyEnd(size_t header) const {
  return header + 1 < headers_.size() ? headers_[header + 1].line : text_.size();
}

std::optional<IniDocument::Span> IniDocument::FindKey(size_t header, std::string_view key) const {
  const std::string_view name = TrimBlanks(key);
  for (size_t pos = BodyStart(header), end = BodyEnd(header); pos < end;) {
    const Span line = LineAt(pos);
    std::optional<std::string_view> lineKey = KeyNameOf(Content(line));
    // The first match wins; a repeated key further down is not seen by Get or Set.
    if (lineKey && SameName(*lineKey, name)) return line;
    pos = line.end;
  }
  return std::nullopt;
}

// A missing section and a missing key both give nullopt, while "key=" gives an empty string.
std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  std::optional<size_t> header = FindSection(section);
  if (!header) return std::nullopt;
  std::optional<Span> line = FindKey(*header, key);
  if (!line) return std::nullopt;
  return DecodeValue(Content(*line));
}

bool IniDocument::HasSection(std::string_view section) const { return FindSection(section).has_value(); }

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (size_t i = 0; i < headers_.size(); ++i) {
    // Listed at the header that the index holds for its name: the first.
    const std::string_view name = NameOf(headers_[i]);
    // With the headers [A], [b], [a] the index holds 0 for "a", so the result is "A", "b" in file
    // order and first spelling.
    if (sections_.at(Lowered(name)) == i) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> IniDocument::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  std::optional<size_t> header = FindSection(section);
  if (!header) return names;
  std::unordered_set<std::string> seen;
  for (size_t pos = BodyStart(*header), end = BodyEnd(*header); pos < end;) {
    const Span line = LineAt(pos);
    std::optional<std::string_view> key = KeyNameOf(Content(line));
    // A key repeated in another case is listed once, as first written.
    if (key && seen.insert(Lowered(*key)).second) names.emplace_back(*key);
    pos = line.end;
  }
  return names;
}

std::string_view IniDocument::LineBreakToAdd() const {
  // A text that is empty, or holds just the byte order mark, needs no break in front of the first
  // line.
  if (text_.size() <= FirstLine() || text_.back() == '\n') return {};
  return text_.back() == '\r' ? "\n" : eol_;  // a last line's CRs get their LF
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  // All three are checked before the text is touched, so a refused name or value leaves the
  // document unchanged. The return value tells whether the text changed; Modify saves only then.
  const std::string sectionName = SectionName(section);
  const std::string keyName = KeyName(key);
  const std::string encoded = EncodeValue(value);

  std::optional<size_t> header = FindSection(sectionName);
  if (!header) {
    std::string added(LineBreakToAdd());
    added.append("[").append(sectionName).append("]").append(eol_);
    added.append(keyName).append("=").append(encoded).append(eol_);
    text_ += added;
    IndexSections();
    return true;
  }
  if (std::optional<Span> line = FindKey(*header, keyName)) {
    const std::string_view content = Content(*line);
    // Compares decoded values: setting 5 on the line Key = "5" is no change.
    if (DecodeValue(content) == value) return false;  // the line keeps its layout
    // The key keeps its spelling, the line its end.
    std::string changed = std::string(*KeyNameOf(content)) + "=" + encoded;
    // `changed` had to be built before this, since `content` is a view into the text being
    // replaced. Setting "port" to 22 on "Port = 21\r\n" leaves "Port=22\r\n".
    text_.replace(line->start, line->contentEnd - line->start, changed);
    IndexSections();
    return true;
  }
  // After the section's last key, else right after its header.
  size_t insertAt = BodyStart(*header);
  // Blank lines and comments behind the last key stay below the new one. In "[a]\nx=1\n\n[b]\n"
  // the new key goes in at offset 8, and the empty line still separates it from [b].
  for (size_t pos = insertAt, end = BodyEnd(*header); pos < end;) {
    const Span line = LineAt(pos);
    if (KeyNameOf(Content(line))) insertAt = line.end;
    pos = line.end;
  }
  // Only the file's last line can lack a line break.
  std::string added(insertAt == text_.size() ? LineBreakToAdd() : std::string_view());
  added.append(keyName).append("=").append(encoded).append(eol_);
  text_.insert(insertAt, added);
  IndexSections();
  return true;
}

// The ranges must be non-empty, ascending and without overlap; `doomed` is filled in file order,
// which meets this. With 10 bytes and the ranges 2-4 and 6-7, bytes 4-5 move to 2, bytes 7-9 move
// to 4, and the text is cut to 7.
void IniDocument::EraseRanges(const std::vector<std::pair<size_t, size_t>>& ranges) {
  // One pass moves every kept piece to its place, however many ranges go.
  size_t write = ranges.front().first;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const size_t keepFrom = ranges[i].second;
    const size_t keepTo = i + 1 < ranges.size() ? ranges[i + 1].first : text_.size();
    // Source and target may overlap; a forward copy is right because the target lies before the
    // source.
    std::copy(text_.begin() + static_cast<std::ptrdiff_t>(keepFrom),
              text_.begin() + static_cast<std::ptrdiff_t>(keepTo),
              text_.begin() + static_cast<std::ptrdiff_t>(write));
    write += keepTo - keepFrom;
  }
  text_.resize(write);
  IndexSections();
}

bool IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  std::optional<size_t> header = FindSection(section);
  if (!header) return false;
  const std::string_view name = TrimBlanks(key);
  std::vector<std::pair<size_t, size_t>> doomed;
  for (size_t pos = BodyStart(*header), end = BodyEnd(*header); pos < end;) {
    const Span line = LineAt(pos);
    std::optional<std::string_view> lineKey = KeyNameOf(Content(line));
    // Every match in the section goes, not just the first; otherwise a hidden duplicate would
    // become the key's value after the deletion.
    if (lineKey && SameName(*lineKey, name)) doomed.emplace_back(line.start, line.end);
    pos = line.end;
  }
  if (doomed.empty()) return false;
  EraseRanges(doomed);
  return true;
}

bool IniDocument::EraseSection(std::string_view section) {
  const std::string_view name = TrimBlanks(section);
  std::vector<std::pair<size_t, size_t>> doomed;
  for (size_t i = 0; i < headers_.size(); ++i) {
    // Goes through all headers, not the index, which knows only the first of each name. Leaving a
    // second one would bring its keys into view.
    if (SameName(NameOf(headers_[i]), name)) doomed.emplace_back(headers_[i].line, BodyEnd(i));
  }
  if (doomed.empty()) return false;
  EraseRanges(doomed);
  return true;
}

IniFile::IniFile(fs::path path) : path_(std::move(path)) {}

// An error while looking counts as not existing.
bool IniFile::Exists() const {
  std::error_code ec;
  return fs::exists(path_, ec);
}

// No text from the reader gives an empty document. Platform errors become IniError, so callers
// have one type to catch.
IniDocument IniFile::Load() const {
  try {
    std::optional<std::string> text = platform::ReadDataFile(path_, kMaxIniFileBytes);
    return text ? IniDocument::Parse(std::move(*text)) : IniDocument();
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
  // When nothing changed the file is not written at all. An IniError thrown by the change itself
  // also leaves before the write, so the file keeps its content.
  if (!change(doc)) return;
  try {
    platform::WriteDataFile(path_, doc.Text());
  } catch (const platform::FileRefusedError& e) {
    throw IniError(e.what());
  } catch (const std::system_error& e) {
    throw IniError(e.what());
  }
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const {
  // Each read loads and parses the file again, so it sees the current content but is costly in a
  // loop.
  std::optional<std::string> value = LoadForRead().Get(section, key);
  return value ? *value : std::string(defaultValue);
}

int64_t IniFile::ReadInteger(std::string_view section, std::string_view key, int64_t defaultValue) const {
  std::optional<std::string> value = LoadForRead().Get(section, key);
  if (!value) return defaultValue;
  // A value that is not a whole number counts like a missing one.
  return ParseWholeNumber(*value).value_or(defaultValue);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
  // "2" is true as well, while the text "true" is no number and gives the default.
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniFile::SectionExists(std::string_view section) const { return LoadForRead().HasSection(section); }

// A key with an empty value exists; in a file that cannot be read, none does.
bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return LoadForRead().Get(section, key).has_value();
}

std::vector<std::string> IniFile::SectionNames() const { return LoadForRead().SectionNames(); }

std::vector<std::string> IniFile::KeyNames(std::string_view section) const {
  return LoadForRead().KeyNames(section);
}

// Throws IniError for an unusable name or value and for a file that cannot be read or written,
// unlike the read methods.
void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  Modify([&](IniDocument& doc) { return doc.Set(section, key, value); });
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

// Deleting from a missing file changes nothing, so no file is created.
void IniFile::DeleteKey(std::string_view section, std::string_view key) {
  Modify([&](IniDocument& doc) { return doc.DeleteKey(section, key); });
}

void IniFile::EraseSection(std::string_view section) {
  Modify([&](IniDocument& doc) { return doc.EraseSection(section); });
}

}  // namespace wendmark::settings
