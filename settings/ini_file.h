// INI files of our own: "[Section]" lines, "Key=Value" lines below them.
// Section and key names compare without regard to ASCII letter case; of
// repeated sections or keys the first one counts. Values are trimmed of
// surrounding blanks and of one pair of matching quotes when read; a value
// that needs them is written quoted, so every value without a line break reads
// back exactly as written. A write keeps every other line as it was (order,
// comments, blank lines, unknown sections and keys, each line's own line
// end); new lines end as the first line does. Parse then Serialize gives back
// the very same text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wendmark::settings {

// A write that failed (the old file is then unchanged), or a name or value the
// format cannot hold (a line break in a value, "=" in a key, "]" in a section).
class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text trimmed of leading and trailing blanks and control characters.
std::string Trim(std::string_view text);

// A whole number in decimal with an optional sign, surrounding blanks allowed;
// nullopt for anything else or a number that does not fit.
std::optional<int64_t> ParseWholeNumber(std::string_view text);

// The content of one INI file in memory: the text itself, as it was read, and
// an index of its section headers with their names hashed. Every operation
// takes time linear in the text at most; a change rewrites only its own line.
class IniDocument {
 public:
  static IniDocument Parse(std::string text);
  std::string Serialize() const { return text_; }
  // The same text without a copy; valid until the document changes.
  std::string_view Text() const { return text_; }

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  bool HasSection(std::string_view section) const;
  std::vector<std::string> SectionNames() const;  // in file order, each once
  std::vector<std::string> KeyNames(std::string_view section) const;

  // Each returns whether the text changed. Set throws IniError for a name or
  // value that the format cannot hold.
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  bool DeleteKey(std::string_view section, std::string_view key);
  bool EraseSection(std::string_view section);  // every section of that name

 private:
  struct Header {
    size_t line;  // where its line starts in text_
    size_t nameStart;
    size_t nameSize;
  };
  // A line of text_: [start, contentEnd) without its line end, which runs to `end`.
  struct Span {
    size_t start;
    size_t contentEnd;
    size_t end;
  };

  size_t FirstLine() const;  // after a byte order mark
  Span LineAt(size_t start) const;
  std::string_view Content(const Span& line) const;
  std::string_view NameOf(const Header& header) const;
  std::optional<size_t> FindSection(std::string_view section) const;  // index in headers_
  size_t BodyStart(size_t header) const;
  size_t BodyEnd(size_t header) const;
  std::optional<Span> FindKey(size_t header, std::string_view key) const;
  std::string_view LineBreakToAdd() const;  // before a line is added at the very end
  void EraseRanges(const std::vector<std::pair<size_t, size_t>>& ranges);
  void IndexSections();

  std::string text_;
  std::vector<Header> headers_;  // in file order
  // The first of headers_ for each section name, by its name in lower case.
  std::unordered_map<std::string, size_t> sections_;
  std::string_view eol_ = "\n";  // for new lines: that of the first line with a line break
};

// The largest INI file read: far above any real settings or sites file, so
// that a damaged or hostile one costs neither seconds nor hundreds of MB.
inline constexpr std::uintmax_t kMaxIniFileBytes = 16 * 1024 * 1024;

// An INI file on disk. Every read reads the file afresh, and every write
// changes the file at once (there is no save step): the whole new text goes to
// a temporary file that is flushed and renamed over the old one, so a failed
// write leaves the old file as it was. A missing or unreadable file, a missing
// key and a number that is not one read as the caller's default.
//
// Only a regular file is read or written, and it is opened without blocking:
// a fifo, socket, device or folder in its place reads as missing and makes a
// write fail; so does a file of more than kMaxIniFileBytes, which is never
// read (a write would have to read it first). A symbolic link is followed only to a regular file of the
// user's; a write then replaces that file (beside it) and keeps the link.
class IniFile {
 public:
  explicit IniFile(std::filesystem::path path);

  const std::filesystem::path& Path() const { return path_; }
  bool Exists() const;

  // The whole file, read once: for a caller that reads many values. Empty for
  // a missing file; throws IniError, saying why, when the file is there but
  // cannot be used (too large included).
  IniDocument Load() const;

  std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  int64_t ReadInteger(std::string_view section, std::string_view key, int64_t defaultValue) const;
  // A whole number: 0 is false, any other is true.
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::vector<std::string> SectionNames() const;
  std::vector<std::string> KeyNames(std::string_view section) const;

  // Each throws IniError when the file cannot be written; the file is created
  // when missing (its folder must exist).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);  // "1" or "0"
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);

 private:
  IniDocument LoadForRead() const;
  template <typename Change>
  void Modify(Change change);

  std::filesystem::path path_;
};

}  // namespace wendmark::settings
