/*
 * Keeps SSH host keys in known_hosts format and judges a presented key against them. Reading goes
 * over the store's own file and then the user's files: ForEachLineOf splits the lines, picks those
 * that name the host and hands each to a callback, from which Lookup draws its verdict and
 * KeyTypes its list. Writing touches the own file alone: Store appends a line, and Replace
 * rewrites the file without the host's old entries. Both get their line from LineFor, which
 * refuses unusable names and keys before the file is opened. Nothing is cached, so each call reads
 * the files as they are at that moment.
 */
#include "engine/sftp/host_key_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/net/socket.h"
#include "engine/remote/remote_error.h"
#include "engine/sftp/base64.h"

namespace wendmark::sftp {

namespace fs = std::filesystem;

namespace {

using Kind = RemoteError::Kind;

// A name that a known_hosts line can hold as a plain host: no separators,
// no pattern or marker characters.
bool StorableHostName(const std::string& host) {
  if (host.empty()) return false;
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    // These characters mean something to the line format: "a,b" would be read back as two hosts,
    // and "[" starts the form used for other ports. A colon is allowed, so IPv6 addresses can be
    // stored.
    if (c <= ' ' || c == 0x7f || ch == ',' || ch == '#' || ch == '*' || ch == '?' || ch == '!' || ch == '[' ||
        ch == ']' || ch == '|' || ch == '@') {
      return false;
    }
  }
  return true;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// "|1|salt|hash": HMAC-SHA1 of the host name under the salt. OpenSSH
// hashes the name in lower case.
bool HashedNameMatches(std::string_view entry, std::string host) {
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // EntryMatches has seen the leading "|1|"; a shorter entry must not get here.
  entry.remove_prefix(3);
  const size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  const auto salt = Base64Decode(entry.substr(0, bar));
  const auto hash = Base64Decode(entry.substr(bar + 1));
  // An HMAC-SHA1 is 20 bytes long. The size must be checked here because the comparison below
  // reads 20 bytes from `hash`.
  if (!salt || !hash || hash->size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &length)) {
    return false;
  }
  return length == 20 && std::equal(mac, mac + 20, reinterpret_cast<const unsigned char*>(hash->data()));
}

bool EntryMatches(std::string_view entry, const std::string& name) {
  return entry.substr(0, 3) == "|1|" ? HashedNameMatches(entry, name) : EqualsIgnoringAsciiCase(entry, name);
}

// The host field is a comma-separated list, and one matching entry is enough. For "a,b" the entry
// "a" is tried first, then "b".
bool HostsMatch(std::string_view hosts, const std::string& name) {
  while (!hosts.empty()) {
    const size_t comma = hosts.find(',');
    if (EntryMatches(hosts.substr(0, comma), name)) return true;
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return false;
}

// Cuts the next field off the front of `line`, so repeated calls walk through it. At the end of
// the line it returns an empty view. The field points into the caller's text and is not a copy.
std::string_view NextField(std::string_view& line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const size_t end = line.find_first_of(" \t");
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// One readable line, valid during the callback only: `type` points into the reader's line buffer,
// which the next line overwrites. A callback that keeps the type must copy it.
struct KnownLine {
  int number = 0;  // from 1
  bool revoked = false;
  std::string_view type;
  std::optional<std::string> key;
};

// Calls `each` for every line that names `name`; lines it cannot read are
// skipped, so that they do not hide the lines after them. A missing file
// has no lines.
void ForEachLineOf(const fs::path& file, const std::string& name,
                   const std::function<void(const KnownLine&)>& each) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A file that exists but cannot be read is an error. Taken as empty, it would make a host with
    // a stored key look unknown.
    if (fs::exists(file, ec)) {
      throw RemoteError(Kind::LocalFile, "cannot read the known host keys in " + file.string());
    }
    return;
  }
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    std::string_view line(text);
    // getline leaves the "\r" of a CRLF line, which would stick to a key at the end of the line
    // and spoil its base64 length.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view first = NextField(line);
    if (first.empty() || first.front() == '#') continue;
    KnownLine known;
    known.number = number;
    if (first.front() == '@') {
      if (first == "@cert-authority") continue;  // certificates are not used
      if (first != "@revoked") continue;
      known.revoked = true;
      // The marker took the first field, so the hosts are in the next one.
      first = NextField(line);
    }
    if (!HostsMatch(first, name)) continue;
    known.type = NextField(line);
    known.key = Base64Decode(NextField(line));
    if (known.type.empty() || !known.key) continue;
    each(known);
  }
}

// The whole file; empty when it does not exist.
std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (fs::exists(file, ec)) throw RemoteError(Kind::LocalFile, "cannot read " + file.string());
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `line` without the entries of its host field that name `name`; nothing
// when no entry is left. Marked lines and lines that do not name it come
// back as they are.
std::optional<std::string> WithoutName(const std::string& line, const std::string& name) {
  std::string_view rest(line);
  const size_t start = rest.find_first_not_of(" \t");
  // Marked lines stay, so replacing a host's key does not lift a revocation.
  if (start == std::string_view::npos || rest[start] == '#' || rest[start] == '@') return line;
  // "\r" ends the field too, so it is not taken for part of a host name.
  const size_t end = rest.find_first_of(" \t\r", start);
  const std::string_view hosts =
      rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::string kept;
  bool removed = false;
  std::string_view left = hosts;
  while (!left.empty()) {
    const size_t comma = left.find(',');
    const std::string_view entry = left.substr(0, comma);
    if (EntryMatches(entry, name)) {
      removed = true;
    } else {
      kept += (kept.empty() ? "" : ",") + std::string(entry);
    }
    if (comma == std::string_view::npos) break;
    left.remove_prefix(comma + 1);
  }
  if (!removed) return line;
  if (kept.empty()) return std::nullopt;
  // With the name "a", "a,b ssh-rsa K" becomes "b ssh-rsa K". What stands before and after the
  // host field is copied unchanged, including a trailing comment.
  return line.substr(0, start) + kept + (end == std::string::npos ? std::string() : line.substr(end));
}

// write() may take only part of the data, so the loop goes on from the first byte not yet written.
// A call interrupted by a signal is repeated.
void WriteAll(int fd, const std::string& data, const fs::path& file) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw RemoteError(Kind::LocalFile, "cannot write " + file.string() + ": " + net::ErrnoText(errno));
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// The blob starts with a four-byte big-endian length and then the type name: 00 00 00 0b is
// followed by the 11 characters of "ssh-ed25519". A length that is zero, above 64 or beyond the
// end of the blob gives an empty result.
std::string KeyAlgorithmOf(const std::string& blob) {
  if (blob.size() < 4) return {};
  const uint32_t length = (uint32_t{static_cast<unsigned char>(blob[0])} << 24) |
                          (uint32_t{static_cast<unsigned char>(blob[1])} << 16) |
                          (uint32_t{static_cast<unsigned char>(blob[2])} << 8) |
                          uint32_t{static_cast<unsigned char>(blob[3])};
  // The size test above keeps `blob.size() - 4` from wrapping around.
  if (length == 0 || length > 64 || length > blob.size() - 4) return {};
  return blob.substr(4, length);
}

std::string KeyTypeName(const std::string& algorithm) {
  if (algorithm == "ssh-ed25519") return "ED25519";
  // rfind from position 0 is a prefix test, so the keys of all curves share one name.
  if (algorithm.rfind("ecdsa-sha2-", 0) == 0) return "ECDSA";
  if (algorithm == "ssh-rsa") return "RSA";
  if (algorithm == "ssh-dss") return "DSA";
  return algorithm;
}

std::string KnownHostsName(const std::string& host, int port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::string KeyFingerprint(const std::string& blob) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(blob.data(), blob.size(), hash, &length, EVP_sha256(), nullptr);
  // 32 hash bytes encode to 44 characters with one "=", so 43 remain without padding.
  std::string text = Base64Encode(std::string_view(reinterpret_cast<const char*>(hash), length), false);
  return "SHA256:" + text;
}

// Makes sure the folder exists, but does not create the key file: readers take a missing file as
// one without lines, and Store or Replace creates it.
HostKeyStore::HostKeyStore(fs::path folder, std::vector<fs::path> userFiles)
    : file_(folder / kFileName), userFiles_(std::move(userFiles)) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) {
    throw RemoteError(Kind::LocalFile, "cannot create the key folder " + folder.string() + ": " +
                                           (ec ? ec.message() : std::string("not a folder")));
  }
}

// The own file comes first, so among equally good candidates Lookup reports its line before one
// from the user's files.
std::vector<fs::path> HostKeyStore::Files() const {
  std::vector<fs::path> files{file_};
  files.insert(files.end(), userFiles_.begin(), userFiles_.end());
  return files;
}

// Gathers from the lines of the host whether the key is revoked, stored, or differs from what is
// stored, and decides afterwards. Revoked outranks a match, and a match outranks a mismatch,
// whatever the order of the lines within a file.
HostKeyLookup HostKeyStore::Lookup(const ServerHostKey& key) const {
  const std::string name = KnownHostsName(key.host, key.port);
  const std::string algorithm = KeyAlgorithmOf(key.blob);
  HostKeyLookup result;
  bool matched = false;
  bool named = false;
  bool sameType = false;
  for (const fs::path& file : Files()) {
    ForEachLineOf(file, name, [&](const KnownLine& line) {
      const bool same = *line.key == key.blob;
      if (line.revoked) {
        if (same && result.check != HostKeyCheck::Revoked) {
          result.check = HostKeyCheck::Revoked;
          result.knownFile = file;
          result.knownLine = line.number;
        }
        // A revoked line is no stored key: it counts neither as a match nor as a mismatch.
        return;
      }
      matched = matched || same;
      if (same) return;
      // The one shown as stored: the first of the presented key's type, else
      // the first of all.
      const bool typeMatches = KeyAlgorithmOf(*line.key) == algorithm;
      if (!named || (typeMatches && !sameType)) {
        result.knownTypeName = KeyTypeName(KeyAlgorithmOf(*line.key));
        result.knownFingerprint = KeyFingerprint(*line.key);
        result.knownFile = file;
        result.knownLine = line.number;
        sameType = typeMatches;
      }
      named = true;
    });
    // The return inside the callback ends one line only; this ends the search through the files.
    if (result.check == HostKeyCheck::Revoked) break;
  }
  if (result.check == HostKeyCheck::Revoked) {
    // Lines with other keys may have filled these before the revocation was found.
    result.knownTypeName.clear();
    result.knownFingerprint.clear();
    return result;
  }
  // A host may have several keys, so one equal key is enough. The fresh result drops the details
  // that differing lines left behind.
  if (matched) return HostKeyLookup{HostKeyCheck::Match, {}, {}, {}, 0};
  if (named) result.check = HostKeyCheck::Mismatch;
  return result;
}

// Lists the types stored for the host in file order, each once, leaving out revoked lines. The
// type is the text in the line's second field, not the one inside the key.
std::vector<std::string> HostKeyStore::KeyTypes(const std::string& host, int port) const {
  std::vector<std::string> types;
  for (const fs::path& file : Files()) {
    ForEachLineOf(file, KnownHostsName(host, port), [&](const KnownLine& line) {
      if (line.revoked) return;
      std::string type(line.type);
      if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(std::move(type));
    });
  }
  return types;
}

// Builds the complete line, line break included. The type is read from the blob itself, so the
// line's type field agrees with its key.
std::string HostKeyStore::LineFor(const ServerHostKey& key) const {
  if (!StorableHostName(key.host)) {
    throw RemoteError(Kind::Argument,
                      "the host name \"" + key.host + "\" cannot be kept in the known host keys");
  }
  const std::string algorithm = KeyAlgorithmOf(key.blob);
  if (algorithm.empty()) throw RemoteError(Kind::Connection, "the server's host key is of an unknown type");
  return KnownHostsName(key.host, key.port) + " " + algorithm + " " + Base64Encode(key.blob) + "\n";
}

// Adds the key without looking for older entries of the host; those stay until Replace is called.
void HostKeyStore::Store(const ServerHostKey& key) {
  std::string line = LineFor(key);
  // Appended in one write, so lines the user keeps there stay untouched.
  const int fd = ::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw RemoteError(Kind::LocalFile, "cannot write " + file_.string() + ": " + net::ErrnoText(errno));
  }
  // A last line the user left without its line break stays a line of its own.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // Starting with a line break keeps an empty file from getting a blank first line.
  char last = '\n';
  // Reading the last byte is why the file is opened for reading as well; O_APPEND still puts the
  // write at the end.
  if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n') line.insert(0, "\n");
  const ssize_t written = ::write(fd, line.data(), line.size());
  // Saved at once, since close() may change errno.
  const int writeErrno = errno;
  const bool closed = ::close(fd) == 0;
  // A short write sets no errno, so EIO is reported for it, as for a failed close.
  if (written != static_cast<ssize_t>(line.size()) || !closed) {
    throw RemoteError(Kind::LocalFile, "cannot write " + file_.string() + ": " +
                                           net::ErrnoText(written < 0 ? writeErrno : EIO));
  }
}

// Removes the host from the unmarked lines of the own file and adds the new key at the end. The
// user's files are left alone, so an old key stored there is still found by Lookup.
void HostKeyStore::Replace(const ServerHostKey& key) {
  const std::string added = LineFor(key);
  const std::string name = KnownHostsName(key.host, key.port);
  const std::string old = ReadWhole(file_);
  std::string text;
  size_t at = 0;
  while (at < old.size()) {
    size_t end = old.find('\n', at);
    if (end == std::string::npos) end = old.size();
    // A line that named just this host yields nothing and disappears. The others get their line
    // break back, including a last line that had none.
    if (auto kept = WithoutName(old.substr(at, end - at), name)) text += *kept + "\n";
    at = end + 1;
  }
  text += added;

  // A new file renamed over the old one: a failure half-way leaves the old
  // file whole.
  const fs::path temp = file_.string() + ".new";
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail if something has taken the name since the unlink, and 0600 keeps
  // the file private to its owner.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw RemoteError(Kind::LocalFile, "cannot write " + temp.string() + ": " + net::ErrnoText(errno));
  }
  try {
    WriteAll(fd, text, temp);
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0) {
      throw RemoteError(Kind::LocalFile, "cannot write " + temp.string() + ": " + net::ErrnoText(errno));
    }
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // The order matters: when close() reports an error, the rename is not tried and the old file
  // stays in place.
  if (::close(fd) != 0 || ::rename(temp.c_str(), file_.c_str()) != 0) {
    // Kept for the message, because the unlink below may overwrite errno.
    const int error = errno;
    ::unlink(temp.c_str());
    throw RemoteError(Kind::LocalFile, "cannot write " + file_.string() + ": " + net::ErrnoText(error));
  }
}

}  // namespace wendmark::sftp
