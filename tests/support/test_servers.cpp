/*
 * Gives tests the settings of FTP and SSH servers that are already running, and helpers to work on
 * the files those servers serve. The settings come from an env file of KEY=value lines, read and
 * checked once on first use; a missing, empty or malformed entry throws, so a test fails early
 * with the key's name. File helpers take paths relative to the servers' home, check them in one
 * place, and hand what they create to the test account. Log tails are meant for failure messages,
 * while the SHA-256 and random-data helpers stand alone and need no server.
 */
#include "tests/support/test_servers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace wendmark::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kEnvFile[] = WENDMARK_TEST_SERVERS_DIR "/env";

// Splits each line at its first '=', so a value may itself contain '=': "A=b=c" gives A the value
// "b=c". Lines without '=' are skipped, and a key that appears twice keeps its last value. Nothing
// is trimmed or unquoted.
std::map<std::string, std::string> ReadEnv() {
  std::ifstream in(kEnvFile);
  if (!in) {
    throw std::runtime_error(std::string("test servers are not running: cannot read ") + kEnvFile +
                             " (ctest starts them through the servers_start fixture; by hand, as the user "
                             "who runs the tests: tests/servers/start-all " WENDMARK_TEST_SERVERS_DIR
                             ", which uses sudo when not root)");
  }
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// An empty value counts as missing. The reference points into the map, so it must not outlive it;
// Load copies each value before its map goes away.
const std::string& Required(const std::map<std::string, std::string>& env, const std::string& key) {
  const auto it = env.find(key);
  if (it == env.end() || it->second.empty()) {
    throw std::runtime_error("test servers: " + key + " missing in " + kEnvFile);
  }
  return it->second;
}

// Text that is no number, or too large for an int, makes std::stoi throw; that becomes 0 and so
// shares the range error below. "70000" parses but is refused there too, which keeps the cast to
// uint16_t from wrapping.
uint16_t PortValue(const std::map<std::string, std::string>& env, const std::string& key) {
  const std::string& text = Required(env, key);
  int value = 0;
  try {
    value = std::stoi(text);
  } catch (const std::exception&) {
    value = 0;
  }
  if (value <= 0 || value > 65535) {
    throw std::runtime_error("test servers: " + key + "=" + text + " in " + kEnvFile + " is not a port");
  }
  return static_cast<uint16_t>(value);
}

TestServers Load() {
  const auto env = ReadEnv();
  TestServers s;
  s.user = Required(env, "FTP_USER");
  s.password = Required(env, "FTP_PASS");
  s.home = Required(env, "FTP_HOME");
  s.ca_cert = Required(env, "CA_CERT");
  s.vsftpd_plain_port = PortValue(env, "VSFTPD_PLAIN_PORT");
  s.vsftpd_explicit_port = PortValue(env, "VSFTPD_EXPLICIT_PORT");
  s.vsftpd_implicit_port = PortValue(env, "VSFTPD_IMPLICIT_PORT");
  s.pureftpd_port = PortValue(env, "PUREFTPD_PORT");
  s.vsftpd_limited_port = PortValue(env, "VSFTPD_LIMITED_PORT");
  s.vsftpd_limited_log = Required(env, "VSFTPD_LIMITED_LOG");
  s.vsftpd_plain_log = Required(env, "VSFTPD_PLAIN_LOG");
  s.vsftpd_explicit_log = Required(env, "VSFTPD_EXPLICIT_LOG");
  s.vsftpd_implicit_log = Required(env, "VSFTPD_IMPLICIT_LOG");
  s.pureftpd_log = Required(env, "PUREFTPD_LOG");
  s.pureftpd_transfer_log = Required(env, "PUREFTPD_TRANSFER_LOG");
  s.sshd_port = PortValue(env, "SSHD_PORT");
  s.sshd_otherkey_port = PortValue(env, "SSHD_OTHERKEY_PORT");
  s.sshd_kbdonly_port = PortValue(env, "SSHD_KBDONLY_PORT");
  s.sshd_chacha_port = PortValue(env, "SSHD_CHACHA_PORT");
  s.sshd_idle_port = PortValue(env, "SSHD_IDLE_PORT");
  s.sshd_pubkey_port = PortValue(env, "SSHD_PUBKEY_PORT");
  s.sshd_jump_port = PortValue(env, "SSHD_JUMP_PORT");
  s.sshd_log = Required(env, "SSHD_LOG");
  s.sshd_otherkey_log = Required(env, "SSHD_OTHERKEY_LOG");
  s.sshd_kbdonly_log = Required(env, "SSHD_KBDONLY_LOG");
  s.sshd_chacha_log = Required(env, "SSHD_CHACHA_LOG");
  s.sshd_idle_log = Required(env, "SSHD_IDLE_LOG");
  s.sshd_pubkey_log = Required(env, "SSHD_PUBKEY_LOG");
  s.sshd_jump_log = Required(env, "SSHD_JUMP_LOG");
  s.ssh_host_key_pub = Required(env, "SSH_HOST_KEY_PUB");
  s.ssh_other_host_key_pub = Required(env, "SSH_OTHER_HOST_KEY_PUB");
  s.ssh_pubkey_host_key_pub = Required(env, "SSH_PUBKEY_HOST_KEY_PUB");
  s.ssh_client_key = Required(env, "SSH_CLIENT_KEY");
  s.sshd_version = Required(env, "SSHD_VERSION");

  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  // getpwnam_r returns 0 even when no such account exists and reports that only through a null
  // result, so both are tested.
  if (getpwnam_r(s.user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    throw std::runtime_error("test servers: account " + s.user + " named in " + kEnvFile + " does not exist");
  }
  // Only the two numeric ids are kept: the entry's strings live in the local buffer and end with
  // this function.
  s.uid = found->pw_uid;
  s.gid = found->pw_gid;
  return s;
}

// lchown changes a symbolic link itself, not what it points to. Giving a file to another account
// needs privilege, so this throws when the tests run as an ordinary user other than the test
// account.
void GiveToAccount(const fs::path& path, const TestServers& s) {
  if (::lchown(path.c_str(), s.uid, s.gid) != 0) {
    throw std::system_error(errno, std::generic_category(), "chown " + path.string());
  }
}

// Creates the missing folders from the home down to FOLDER, each owned by
// the test account.
void MakeFolders(const fs::path& folder, const TestServers& s) {
  fs::path current = s.home;
  // With home /h and folder /h/a/b the parts are "a" and "b". When the folder is the home itself
  // the relative path is ".", which is skipped, so nothing is created.
  for (const auto& part : folder.lexically_relative(s.home)) {
    if (part == ".") continue;
    current /= part;
    // create_directory returns false for a folder that already exists, so the owner of an existing
    // folder is left as it is.
    if (fs::create_directory(current)) GiveToAccount(current, s);
  }
}

// Two lowercase digits per byte, high half first: 0xAF becomes "af". The bytes must be unsigned,
// or the shift could give a negative index.
std::string Hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

// The last LINES lines of the file, or a note that it cannot be read.
std::string TailOfFile(const fs::path& path, std::size_t lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(cannot read the log)\n";
  // Only the end of a long log matters.
  constexpr std::streamoff kWindow = 64 * 1024;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A log of 100000 bytes is read from offset 34464; one shorter than the window is read from its
  // start.
  in.seekg(std::max<std::streamoff>(0, size - kWindow));
  std::ostringstream text;
  text << in.rdbuf();
  const std::string all = std::move(text).str();
  // Walk back over LINES newlines; the log's final newline ends the last line.
  std::size_t cut = all.size();
  // Stepping over the final newline keeps it from counting as an extra, empty line.
  if (cut > 0 && all[cut - 1] == '\n') --cut;
  std::size_t start = all.size();
  // For "a\nb\nc\n" and two lines, cut starts at 5; the newline at 3 puts start at 4, then the one
  // at 1 puts it at 2, leaving "b\nc\n". Asking for zero lines leaves start at the end, so the
  // result is empty.
  for (std::size_t n = 0; n < lines; ++n) {
    // At cut 0 there is nothing left to search, and cut - 1 would wrap round and search the whole
    // text again.
    const std::size_t nl = cut == 0 ? std::string::npos : all.rfind('\n', cut - 1);
    if (nl == std::string::npos) {
      // Fewer lines than asked for: everything read is returned. In a long log the first of them
      // may be cut short by the window.
      start = 0;
      break;
    }
    start = nl + 1;
    cut = nl;
  }
  return all.substr(start);
}

}  // namespace

// An unlisted value gets a placeholder here, whereas Port and Log throw for it.
std::string_view ServerName(Server server) {
  switch (server) {
    case Server::kVsftpdPlain:
      return "vsftpd plain FTP";
    case Server::kVsftpdExplicit:
      return "vsftpd explicit TLS";
    case Server::kVsftpdImplicit:
      return "vsftpd implicit TLS";
    case Server::kPureFtpd:
      return "pure-ftpd";
  }
  return "unknown server";
}

// The env file is read once per process, so servers restarted on other ports are not noticed. The
// reference stays valid until the program exits.
const TestServers& TestServers::Get() {
  // A throwing initialiser leaves the static uninitialised: the next test
  // tries again and fails with the same message.
  static const TestServers servers = Load();
  return servers;
}

uint16_t TestServers::Port(Server server) const {
  switch (server) {
    case Server::kVsftpdPlain:
      return vsftpd_plain_port;
    case Server::kVsftpdExplicit:
      return vsftpd_explicit_port;
    case Server::kVsftpdImplicit:
      return vsftpd_implicit_port;
    case Server::kPureFtpd:
      return pureftpd_port;
  }
  throw std::invalid_argument("unknown server");
}

const fs::path& TestServers::Log(Server server) const {
  switch (server) {
    case Server::kVsftpdPlain:
      return vsftpd_plain_log;
    case Server::kVsftpdExplicit:
      return vsftpd_explicit_log;
    case Server::kVsftpdImplicit:
      return vsftpd_implicit_log;
    case Server::kPureFtpd:
      return pureftpd_log;
  }
  throw std::invalid_argument("unknown server");
}

// Every helper that takes a relative path goes through here. Absolute paths are refused because
// home / "/x" would yield "/x" and drop the home.
fs::path TestServers::HomePath(std::string_view relative) const {
  const fs::path rel(relative);
  if (rel.empty() || rel.is_absolute()) {
    throw std::invalid_argument("not a path below the servers' home: \"" + std::string(relative) + "\"");
  }
  for (const auto& part : rel) {
    // Whole parts are compared, so a name such as "a..b" is accepted. Even "a/../b" is refused,
    // though it would stay below the home.
    if (part == "..") {
      throw std::invalid_argument("path leaves the servers' home: \"" + std::string(relative) + "\"");
    }
  }
  return (home / rel).lexically_normal();
}

fs::path TestServers::WriteFile(std::string_view relative, std::string_view content) const {
  const fs::path path = HomePath(relative);
  MakeFolders(path.parent_path(), *this);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Small writes sit in the stream's buffer, so an error such as a full disk may show only at
    // the flush.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  // Runs after the block has closed the stream. The file was created by the test process, and
  // would otherwise belong to its user.
  GiveToAccount(path, *this);
  return path;
}

fs::path TestServers::MakeFolder(std::string_view relative) const {
  const fs::path path = HomePath(relative);
  MakeFolders(path, *this);
  return path;
}

// No value means the file cannot be opened or is a folder; an existing empty file gives an empty
// string. The folder test is needed because opening a folder for reading can succeed on Linux.
std::optional<std::string> TestServers::ReadFile(std::string_view relative) const {
  const fs::path path = HomePath(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in || fs::is_directory(path)) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

// Links in the home are removed themselves; what they point to stays. A failed removal throws.
void TestServers::ClearHome() const {
  // Not fs::remove_all(home): the home itself, its owner and mode stay.
  for (const auto& entry : fs::directory_iterator(home)) fs::remove_all(entry.path());
}

std::string TestServers::LogTail(Server server, std::size_t lines) const {
  const fs::path& path = Log(server);
  return "----- " + std::string(ServerName(server)) + " log " + path.string() + " -----\n" +
         TailOfFile(path, lines);
}

// The heading is chosen by comparing the path with the known logs; any other path, the main sshd
// log included, is headed plain "sshd".
std::string TestServers::SshdLogTail(const fs::path& log, std::size_t lines) const {
  std::string name = "sshd";
  if (log == sshd_otherkey_log) {
    name = "sshd other host key";
  } else if (log == sshd_kbdonly_log) {
    name = "sshd keyboard-interactive only";
  } else if (log == sshd_chacha_log) {
    name = "sshd chacha20 only";
  } else if (log == sshd_idle_log) {
    name = "sshd dropping idle clients";
  } else if (log == sshd_pubkey_log) {
    name = "sshd public keys only";
  } else if (log == sshd_jump_log) {
    name = "sshd jump host";
  }
  // sshd -E ends its lines with CR LF.
  std::string tail = TailOfFile(log, lines);
  // Done after the tail is cut, which counts only '\n' and so is not disturbed by the CRs.
  tail.erase(std::remove(tail.begin(), tail.end(), '\r'), tail.end());
  return "----- " + name + " log " + log.string() + " -----\n" + tail;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  // The buffer fits the largest digest OpenSSL has; length says how much was filled, 32 bytes for
  // SHA-256, hence 64 digits.
  return Hex(digest.data(), length);
}

// Hashes in pieces of 64 KiB, so a large file is not held in memory; the result equals Sha256Hex
// of the same bytes.
std::string Sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // The unique_ptr frees the context on every way out, including the throws below.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_DigestInit_ex failed");
  }
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    // The last read usually comes up short and sets the fail state, yet gcount still tells how
    // many bytes arrived: 100000 bytes come as 65536 and then 34464. Without this the end of the
    // file would be left out.
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1) {
      throw std::runtime_error("EVP_DigestUpdate failed");
    }
  }
  // The loop ends on end of file and on read errors alike; only bad() tells them apart, so a
  // partial hash is not returned.
  if (in.bad()) throw std::runtime_error("error reading " + path.string());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    throw std::runtime_error("EVP_DigestFinal_ex failed");
  }
  return Hex(digest.data(), length);
}

std::string RandomData(std::size_t size) {
  std::string data(size, '\0');
  // RAND_bytes takes an int count.
  constexpr std::size_t kStep = 1 << 20;
  // 2.5 MiB is filled in steps of 1, 1 and 0.5 MiB. Size 0 skips the loop and returns an empty
  // string.
  for (std::size_t done = 0; done < size; done += kStep) {
    const std::size_t n = std::min(kStep, size - done);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(data.data() + done), static_cast<int>(n)) != 1) {
      throw std::runtime_error("RAND_bytes failed");
    }
  }
  return data;
}

}  // namespace wendmark::testing
