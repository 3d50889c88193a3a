/*
 * Turns a queue's remaining items and its connection into JSON text and back, and keeps that text
 * in one file. Writing runs from QueueFileText through a temporary file to a rename; reading runs
 * from ReadQueueFile through ParseQueueFile, which throws at the first field it finds wrong. Both
 * directions must agree on the key names, including the "Hex" twin that a byte string gets when it
 * is not UTF-8. Nothing is kept in memory between calls.
 */
#include "engine/queue/queue_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "engine/remote/remote_names.h"
#include "platform/files.h"

namespace wendmark {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Compared for equality on reading, so a file with another number is refused, not half understood.
// The message in ParseQueueFile spells out the 1 and has to change along with it.
constexpr int kVersion = 1;
// A queue of a hundred thousand long paths stays well below this.
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

// Valid UTF-8 is the only text NameFromServerBytes leaves as it is.
bool IsUtf8(const std::string& s) { return NameFromServerBytes(s) == s; }

// Two lowercase digits for each byte, high half first: 0xE9 gives 14 and 9, so "e9". The loop
// variable is unsigned because a negative char would shift to a negative index.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Undoes Hex and takes capitals too: "e9" gives 14 * 16 + 9 = 233, the byte 0xE9. An empty string
// gives an empty result.
std::string FromHex(const std::string& hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("a hex field holds a character that is not a hex digit");
  };
  // Checked before the loop, which reads hex[i + 1] and would run past the last digit.
  if (hex.size() % 2 != 0) throw std::runtime_error("a hex field has an odd length");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  return out;
}

// Paths are bytes (a server's names, local names) that need not be UTF-8,
// which JSON text must be: those that are not are kept as hex.
void PutBytes(json& j, const char* key, const std::string& bytes) {
  if (IsUtf8(bytes)) {
    j[key] = bytes;
  } else {
    // "local" becomes "localHex"; one of the two keys is written, not both.
    j[std::string(key) + "Hex"] = Hex(bytes);
  }
}

// The plain key wins if both are there. A value that is not a string raises a json exception,
// which ParseQueueFile turns into its own error.
std::string GetBytes(const json& j, const char* key) {
  if (j.contains(key)) return j.at(key).get<std::string>();
  const std::string hexKey = std::string(key) + "Hex";
  if (j.contains(hexKey)) return FromHex(j.at(hexKey).get<std::string>());
  throw std::runtime_error(std::string("an item has no \"") + key + "\"");
}

const char* StateName(TQueueState state) {
  switch (state) {
    case TQueueState::Failed:
      return "failed";
    case TQueueState::Stopped:
      return "stopped";
    // Running and finished states would land here too, but TransferQueueCore::Save turns running
    // items into stopped ones and leaves finished ones out.
    default:
      return "waiting";
  }
}

TQueueState StateFromName(const std::string& name) {
  if (name == "waiting") return TQueueState::Waiting;
  if (name == "failed") return TQueueState::Failed;
  if (name == "stopped") return TQueueState::Stopped;
  throw std::runtime_error("an item's state \"" + name + "\" is not waiting, failed or stopped");
}

}  // namespace

std::string QueueFileText(const QueueFileContent& content) {
  const TFTPCommand& c = content.connection.Connect;
  // Only the fields put in here and just below reach the file. The command also carries a password
  // and a key passphrase, which must stay out.
  json connection = {{"protocol", c.Protocol == 1 ? "sftp" : "ftp"}, {"port", c.Port}, {"tls", c.TLSMode}};
  PutBytes(connection, "server", c.Server);
  PutBytes(connection, "user", c.Username);
  // An empty optional field is left out altogether; the parser looks for the key first and leaves
  // the string empty without it.
  if (!c.KeyFile.empty()) PutBytes(connection, "keyFile", c.KeyFile);
  if (!content.connection.SiteName.empty()) PutBytes(connection, "site", content.connection.SiteName);
  json items = json::array();
  for (const TQueueItem& item : content.items) {
    json j = {{"upload", item.Upload},  {"folder", item.IsFolder},        {"size", item.Size},
              {"done", item.BytesDone}, {"state", StateName(item.State)}, {"resume", item.Resume}};
    PutBytes(j, "local", item.LocalPath);
    PutBytes(j, "remote", item.RemotePath);
    if (!item.Reason.empty()) PutBytes(j, "reason", item.Reason);
    items.push_back(std::move(j));
  }
  json doc = {{"version", kVersion}, {"connection", connection}, {"items", items}};
  // dump() throws on a string that is not valid UTF-8, which is why path and name bytes go through
  // PutBytes.
  return doc.dump(1) + "\n";
}

QueueFileContent ParseQueueFile(const std::string& text) {
  QueueFileContent content;
  // Syntax errors, missing keys and wrong types come from the library as json::exception, which is
  // not a runtime_error. They are rethrown as one below, so callers meet the promised type.
  try {
    const json doc = json::parse(text);
    if (!doc.is_object()) throw std::runtime_error("it is not a JSON object");
    if (doc.at("version").get<int>() != kVersion) throw std::runtime_error("its version is not 1");
    const json& c = doc.at("connection");
    TFTPCommand& connect = content.connection.Connect;
    connect.CmdType = ftpConnect;
    const std::string protocol = c.at("protocol").get<std::string>();
    if (protocol != "ftp" && protocol != "sftp") throw std::runtime_error("its protocol is not ftp or sftp");
    connect.Protocol = protocol == "sftp" ? 1 : 0;
    connect.Server = GetBytes(c, "server");
    connect.Port = c.at("port").get<int32_t>();
    if (connect.Port < 0 || connect.Port > 65535) throw std::runtime_error("its port is out of range");
    connect.Username = GetBytes(c, "user");
    connect.TLSMode = c.at("tls").get<int32_t>();
    if (connect.TLSMode < 0 || connect.TLSMode > 2) throw std::runtime_error("its TLS mode is not 0, 1 or 2");
    // Both spellings are looked for, as a path that is not UTF-8 is stored under the "Hex" key
    // alone.
    if (c.contains("keyFile") || c.contains("keyFileHex")) connect.KeyFile = GetBytes(c, "keyFile");
    if (c.contains("site") || c.contains("siteHex")) content.connection.SiteName = GetBytes(c, "site");
    for (const json& j : doc.at("items")) {
      TQueueItem item;
      item.Upload = j.at("upload").get<bool>();
      item.IsFolder = j.at("folder").get<bool>();
      item.Size = j.at("size").get<int64_t>();
      // A negative count is raised to 0. Size is left as it is, since the queue uses -1 for a size
      // it does not know.
      item.BytesDone = std::max<int64_t>(0, j.at("done").get<int64_t>());
      item.State = StateFromName(j.at("state").get<std::string>());
      item.Resume = j.at("resume").get<bool>();
      item.LocalPath = GetBytes(j, "local");
      item.RemotePath = GetBytes(j, "remote");
      if (item.LocalPath.empty() || item.RemotePath.empty())
        throw std::runtime_error("an item has an empty path");
      if (j.contains("reason") || j.contains("reasonHex")) item.Reason = GetBytes(j, "reason");
      content.items.push_back(std::move(item));
    }
  } catch (const json::exception& e) {
    throw std::runtime_error(e.what());
  }
  return content;
}

void WriteQueueFile(const fs::path& file, const QueueFileContent& content) {
  // An empty queue is stored as no file at all. Removing a file that is not there sets no error,
  // so saving an empty queue twice works.
  if (content.items.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw std::system_error(ec, "cannot remove " + file.string());
    return;
  }
  const std::string text = QueueFileText(content);
  // Beside the target, so that the rename stays within one file system and replaces the old file
  // in one step: a reader finds the old content or the new, not a part.
  const fs::path temp = file.string() + ".tmp";
  std::error_code ec;
  fs::remove(temp, ec);  // left by a write that was cut short
  if (!platform::CreateFileExclusively(temp, text, 0600)) {
    throw std::runtime_error("cannot write " + temp.string() + ": it is in the way");
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    // Kept before the clean-up, which may change errno.
    const int err = errno;
    fs::remove(temp, ec);
    throw std::system_error(err, std::generic_category(), "cannot replace " + file.string());
  }
}

// Leaves `why` untouched when there is no file; Load tells that case from a damaged file by its
// string still being empty.
std::optional<QueueFileContent> ReadQueueFile(const fs::path& file, std::string* why) {
  std::string problem;
  try {
    std::optional<std::string> text = platform::ReadDataFile(file, kMaxFileBytes);
    if (!text) return std::nullopt;
    return ParseQueueFile(*text);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  // Once moved, the unreadable content is out of the way of the next WriteQueueFile, which would
  // replace it.
  const fs::path aside = file.string() + ".damaged";
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (why) {
    *why = "the queue file " + file.string() + " could not be read (" + problem + ")" +
           (ec ? "; it could not be moved aside: " + ec.message() : "; it was moved to " + aside.string());
  }
  return std::nullopt;
}

}  // namespace wendmark
