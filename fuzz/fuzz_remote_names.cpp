// Fuzzes names from a server (SFTP and FTP listings) on their way to the
// local name checks: the bytes become text that is valid UTF-8 and keeps
// every ASCII byte where it was, so the checks judge the text exactly as
// they judge the bytes; a name they accept is one element of a local path
// (not empty, not "." or "..", no "/", no NUL) and stays inside the folder
// it is put in, after the repair of doubly encoded UTF-8 too; the check of a
// remote path judges its last element, and refuses a NUL anywhere. The local
// file name made of a server's name holds no control character (C0, DEL,
// C1), has an "_" for each one the text had and every other character in
// its place, so the name checks judge it as they judge the text, but for a
// NUL.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/local/local_names.h"
#include "engine/remote/remote_names.h"

namespace {

namespace fs = std::filesystem;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

std::string AsciiOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

bool ValidUtf8(std::string_view s) { return wendmark::NameFromServerBytes(s) == s; }

// The text with every C0, DEL and C1 character as "_" (the text is valid
// UTF-8, so a C1 character is 0xC2 and a byte below 0xA0).
std::string Underscored(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    out += (c < 0x20 || c == 0x7F || c1) ? '_' : text[i];
    if (c1) ++i;
  }
  return out;
}

void CheckAccepted(std::string_view name) {
  if (!wendmark::LocalNameProblem(name).empty()) return;
  Require(!name.empty() && name != "." && name != "..");
  Require(name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos);
  const fs::path folder = "/base/folder";
  const fs::path element{std::string(name)};
  Require(!element.has_parent_path() && !element.is_absolute() && element.filename() == element);
  Require((folder / element).lexically_normal().parent_path() == folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = wendmark::NameFromServerBytes(bytes);
  Require(ValidUtf8(text));
  Require(AsciiOf(text) == AsciiOf(bytes));
  if (ValidUtf8(bytes)) Require(text == bytes);
  Require(wendmark::LocalNameProblem(text).empty() == wendmark::LocalNameProblem(bytes).empty());
  CheckAccepted(bytes);
  CheckAccepted(text);

  const std::string local = wendmark::LocalFileNameFor(bytes);
  Require(ValidUtf8(local));
  Require(local == Underscored(text));
  for (char c : local) Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  if (text.find('\0') == std::string::npos) {
    Require(wendmark::LocalNameProblem(local).empty() == wendmark::LocalNameProblem(text).empty());
  }
  CheckAccepted(local);

  const std::string repaired = wendmark::RepairUtf8Name(text);
  Require(ValidUtf8(repaired));
  Require(AsciiOf(repaired) == AsciiOf(text));
  CheckAccepted(repaired);

  // As the last element of a remote path, and with a NUL before it.
  for (const std::string& folder : {std::string("/remote/dir/"), std::string("/remote/d\0r/", 12)}) {
    const std::string path = folder + text;
    const bool accepted = wendmark::RemoteFileNameProblem(path).empty();
    const bool lastAccepted = wendmark::LocalNameProblem(wendmark::LastPathElement(path)).empty();
    Require(accepted == (path.find('\0') == std::string::npos && lastAccepted));
    if (accepted) CheckAccepted(wendmark::LastPathElement(path));
  }
  return 0;
}
