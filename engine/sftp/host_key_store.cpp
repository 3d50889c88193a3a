#include "engine/sftp/host_key_store.h"

#include <fcntl.h>
#include <libssh2.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "engine/net/socket.h"
#include "engine/remote/remote_error.h"

namespace wendmark::sftp {

namespace fs = std::filesystem;

namespace {

// The knownhost functions need a session only for memory and error texts.
struct KnownHosts {
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_KNOWNHOSTS* hosts = nullptr;
  KnownHosts() {
    session = libssh2_session_init();
    if (session) hosts = libssh2_knownhost_init(session);
    if (!hosts)
      throw RemoteError(RemoteError::Kind::LocalFile, "cannot set up the host-key check (out of memory)");
  }
  ~KnownHosts() {
    if (hosts) libssh2_knownhost_free(hosts);
    if (session) libssh2_session_free(session);
  }
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;
};

int KeyBits(int hostKeyType) {
  switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return 0;
  }
}

// A name that a known_hosts line can hold as a plain host: no separators,
// no pattern or marker characters.
bool StorableHostName(const std::string& host) {
  if (host.empty()) return false;
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7f || ch == ',' || ch == '#' || ch == '*' || ch == '?' || ch == '!' || ch == '[' ||
        ch == ']' || ch == '|' || ch == '@') {
      return false;
    }
  }
  return true;
}

}  // namespace

HostKeyStore::HostKeyStore(fs::path folder) : file_(folder / kFileName) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) {
    throw RemoteError(RemoteError::Kind::LocalFile, "cannot create the key folder " + folder.string() + ": " +
                                                        (ec ? ec.message() : std::string("not a folder")));
  }
}

HostKeyCheck HostKeyStore::Check(const ServerHostKey& key) const {
  KnownHosts known;
  std::ifstream in(file_, std::ios::binary);
  if (!in && fs::exists(file_)) {
    throw RemoteError(RemoteError::Kind::LocalFile, "cannot read the known host keys in " + file_.string());
  }
  // Line by line: a line the library cannot read (a key type it does not
  // know) must not hide the lines after it.
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    libssh2_knownhost_readline(known.hosts, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  struct libssh2_knownhost* found = nullptr;
  // Port -1: keys are filed under the host name alone.
  const int rc =
      libssh2_knownhost_checkp(known.hosts, key.host.c_str(), -1, key.blob.data(), key.blob.size(),
                               LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, &found);
  switch (rc) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return HostKeyCheck::Match;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return HostKeyCheck::Mismatch;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return HostKeyCheck::NotFound;
    default:
      throw RemoteError(RemoteError::Kind::Connection,
                        "the host key of " + key.host + " could not be checked");
  }
}

void HostKeyStore::Store(const ServerHostKey& key) {
  if (!StorableHostName(key.host)) {
    throw RemoteError(RemoteError::Kind::Argument,
                      "the host name \"" + key.host + "\" cannot be kept in the known host keys");
  }
  const int bits = KeyBits(key.libssh2Type);
  if (bits == 0)
    throw RemoteError(RemoteError::Kind::Connection, "the server's host key is of an unknown type");
  KnownHosts known;
  struct libssh2_knownhost* entry = nullptr;
  if (libssh2_knownhost_addc(known.hosts, key.host.c_str(), nullptr, key.blob.data(), key.blob.size(),
                             nullptr, 0, LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | bits,
                             &entry) != 0) {
    throw RemoteError(RemoteError::Kind::LocalFile, "cannot record the host key of " + key.host);
  }
  std::string line(16384, '\0');
  size_t length = 0;
  if (libssh2_knownhost_writeline(known.hosts, entry, line.data(), line.size(), &length,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
    throw RemoteError(RemoteError::Kind::LocalFile, "cannot record the host key of " + key.host);
  }
  line.resize(length);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  // Appended in one write, so lines the user keeps there stay untouched.
  const int fd = ::open(file_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw RemoteError(RemoteError::Kind::LocalFile,
                      "cannot write " + file_.string() + ": " + net::ErrnoText(errno));
  }
  // A last line the user left without its line break stays a line of its own.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  char last = '\n';
  if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n') line.insert(0, "\n");
  const ssize_t written = ::write(fd, line.data(), line.size());
  const int writeErrno = errno;
  const bool closed = ::close(fd) == 0;
  if (written != static_cast<ssize_t>(line.size()) || !closed) {
    throw RemoteError(RemoteError::Kind::LocalFile, "cannot write " + file_.string() + ": " +
                                                        net::ErrnoText(written < 0 ? writeErrno : EIO));
  }
}

}  // namespace wendmark::sftp
