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

// The content of one INI file in memory.
class IniDocument {
 public:
  static IniDocument Parse(std::string_view text);
  std::string Serialize() const;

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
  enum class Kind { kOther, kSection, kKey };
  struct Line {
    Kind kind = Kind::kOther;
    std::string text;  // as in the file, without the line end
    std::string end;   // the line's own end as in the file: "\n", "\r\n"..., empty for a last line without
    std::string name;  // the section or key name, trimmed
  };

  std::optional<size_t> FindSection(std::string_view section) const;
  size_t SectionEnd(size_t header) const;
  std::optional<size_t> FindKey(size_t header, std::string_view key) const;
  void EndWithLineBreak(size_t line);  // before a line is added after it

  std::vector<Line> lines_;
  std::string eol_ = "\n";  // for new lines: that of the first line with a line break
  bool bom_ = false;
};

// An INI file on disk. Every read reads the file afresh, and every write
// changes the file at once (there is no save step): the whole new text goes to
// a temporary file that is flushed and renamed over the old one, so a failed
// write leaves the old file as it was. A missing or unreadable file, a missing
// key and a number that is not one read as the caller's default.
//
// Only a regular file is read or written, and it is opened without blocking:
// a fifo, socket, device or folder in its place reads as missing and makes a
// write fail. A symbolic link is followed only to a regular file of the
// user's; a write then replaces that file (beside it) and keeps the link.
class IniFile {
 public:
  explicit IniFile(std::filesystem::path path);

  const std::filesystem::path& Path() const { return path_; }
  bool Exists() const;

  // The whole file, read once: for a caller that reads many values. Empty for
  // a missing file; throws IniError, saying why, when the file is there but
  // cannot be used.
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
