#include "engine/sftp/sftp_session.h"

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "engine/sftp/kex_offer.h"

namespace wendmark::sftp {

namespace {

using Kind = RemoteError::Kind;

// The server's first bytes are kept (up to this much) to explain a failed
// key exchange.
constexpr size_t kMaxCapture = 64 * 1024;
// Bounds a listing's memory, as for FTP listings.
constexpr size_t kMaxEntries = 1000000;
// How long the goodbye and the closing of a handle after a stop may take.
constexpr int kCloseTimeoutMs = 3000;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::string Base64NoPadding(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(length > 0 ? static_cast<size_t>(length) : 0);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string KeyTypeName(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return "RSA";
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return "DSA";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return "ECDSA";
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return "ED25519";
    default:
      return "unknown";
  }
}

// The SFTP status codes, in the words of the protocol's drafts.
unsigned int PathLength(const std::string& path) { return static_cast<unsigned int>(path.size()); }

std::string StatusText(unsigned long code) {
  static constexpr const char* kTexts[] = {
      "OK",
      "end of file",
      "no such file",
      "permission denied",
      "failure",
      "bad message",
      "no connection",
      "connection lost",
      "operation unsupported",
      "invalid handle",
      "no such path",
      "file already exists",
      "write protected",
      "no media",
      "no space on device",
      "quota exceeded",
      "unknown principal",
      "lock conflict",
      "folder not empty",
      "not a folder",
      "invalid file name",
      "link loop",
  };
  if (code < std::size(kTexts)) return kTexts[code];
  return "status " + std::to_string(code);
}

}  // namespace

struct SftpSession::Impl {
  explicit Impl(SftpSessionSettings s) : settings(std::move(s)) {}
  ~Impl() { CloseNow(); }

  SftpSessionSettings settings;
  net::Socket socket;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_SFTP* sftp = nullptr;
  bool open = false;      // logged in, subsystem started
  bool broken = false;    // the connection failed or was left mid-exchange
  bool detached = false;  // being freed: the callbacks no longer touch the socket
  bool capturing = true;
  std::string captured;
  std::vector<char> buffer;

  // The session's one transfer buffer, made at its first transfer.
  char* Buffer() {
    buffer.resize(std::max(kReadBlock, kWriteBlock));
    return buffer.data();
  }

  // ---------------------------------------------------------- socket I/O
  // Our own send and receive: no SIGPIPE, the server's first bytes kept,
  // and after Close() no byte reaches a descriptor that may have been
  // reused.
  static ssize_t Send(libssh2_socket_t fd, const void* data, size_t size, int flags, void** abstract) {
    auto* self = static_cast<Impl*>(*abstract);
    if (self->detached) return -EPIPE;
    const ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
    return n < 0 ? -errno : n;
  }
  static ssize_t Receive(libssh2_socket_t fd, void* data, size_t size, int flags, void** abstract) {
    auto* self = static_cast<Impl*>(*abstract);
    if (self->detached) return -ECONNRESET;
    const ssize_t n = ::recv(fd, data, size, flags);
    if (n < 0) return -errno;
    if (n > 0 && self->capturing && self->captured.size() < kMaxCapture) {
      self->captured.append(static_cast<const char*>(data),
                            std::min(static_cast<size_t>(n), kMaxCapture - self->captured.size()));
    }
    return n;
  }

  static void KeyboardInteractive(const char*, int, const char*, int, int count,
                                  const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
                                  LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
    auto* self = static_cast<Impl*>(*abstract);
    const std::string& password = self->settings.password;
    for (int i = 0; i < count; ++i) {
      // The library frees each answer with free().
      auto* text = static_cast<char*>(std::malloc(password.size() + 1));
      if (!text) continue;
      std::memcpy(text, password.data(), password.size());
      text[password.size()] = '\0';
      responses[i].text = text;
      responses[i].length = static_cast<unsigned int>(password.size());
    }
  }

  // Waits for what the library is blocked on. A wait that fails leaves the
  // session in the middle of an exchange: it cannot be used again.
  void WaitSocket(const char* what) {
    // The server's SFTP process has gone (the channel's end has been read)
    // and nothing is left to read: no answer can come any more.
    if (sftp) {
      LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(sftp);
      if (channel && libssh2_channel_eof(channel)) {
        broken = true;
        throw RemoteError(Kind::Connection, std::string(what) + ": the server closed the SFTP channel");
      }
    }
    const int directions = libssh2_session_block_directions(session);
    short events = 0;
    if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    if (events == 0) events = POLLIN;
    try {
      socket.Wait(events, settings.readTimeoutMs, what);
    } catch (...) {
      broken = true;
      throw;
    }
  }

  template <typename F>
  auto Retry(F&& call, const char* what) -> decltype(call()) {
    for (;;) {
      auto rc = call();
      if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
      WaitSocket(what);
    }
  }

  template <typename F>
  auto RetryPointer(F&& call, const char* what) -> decltype(call()) {
    for (;;) {
      auto* p = call();
      if (p || libssh2_session_last_errno(session) != LIBSSH2_ERROR_EAGAIN) return p;
      WaitSocket(what);
    }
  }

  std::string LibraryError() const {
    char* text = nullptr;
    int length = 0;
    libssh2_session_last_error(session, &text, &length, 0);
    return text && length > 0 ? std::string(text, static_cast<size_t>(length))
                              : std::string("unknown SSH error");
  }

  // A refusal by the SFTP server leaves the session usable; anything else
  // (the connection, the SSH layer) does not.
  RemoteError Failure(int rc, const std::string& context) {
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp) {
      const unsigned long code = libssh2_sftp_last_error(sftp);
      return RemoteError(Kind::Reply, context + ": " + StatusText(code), static_cast<int>(code));
    }
    broken = true;
    return RemoteError(Kind::Connection, context + ": " + LibraryError());
  }

  // A time by which a request's answer must be complete, however slowly the
  // server trickles it.
  class Deadline {
   public:
    Deadline(Impl& impl, int ms, const std::string& what) : impl_(impl) {
      impl_.socket.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                               what + " timed out after " + std::to_string(ms) + " ms");
    }
    ~Deadline() { impl_.socket.ClearDeadline(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

   private:
    Impl& impl_;
  };

  // An open remote file or folder, closed on every path.
  class Handle {
   public:
    Handle(Impl& impl, LIBSSH2_SFTP_HANDLE* handle) : impl_(impl), handle_(handle) {}
    ~Handle() {
      try {
        Close(false);
      } catch (...) {
      }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    LIBSSH2_SFTP_HANDLE* Get() const { return handle_; }

    // The server's answer to the close counts for files written: it may be
    // where a full disk shows.
    void Close(bool throwOnError) {
      if (!handle_) return;
      LIBSSH2_SFTP_HANDLE* handle = std::exchange(handle_, nullptr);
      if (impl_.broken || impl_.detached) {
        // Nothing more goes to the server; the call fails at once and frees
        // the library's memory for the handle.
        impl_.detached = true;
        libssh2_sftp_close_handle(handle);
        return;
      }
      Deadline deadline(impl_, throwOnError ? impl_.settings.readTimeoutMs : kCloseTimeoutMs,
                        "closing a file");
      const int rc = impl_.Retry([&] { return libssh2_sftp_close_handle(handle); }, "close");
      if (rc != 0 && throwOnError) throw impl_.Failure(rc, "closing the file failed");
    }

   private:
    Impl& impl_;
    LIBSSH2_SFTP_HANDLE* handle_;
  };

  void RequireOpen() const {
    if (!open || broken) throw RemoteError(Kind::Connection, "the SFTP session is not connected");
  }

  // One request and its answer on the open session, complete within the
  // read time-out; the library's result code.
  template <typename F>
  int Request(const char* what, F&& call) {
    RequireOpen();
    Deadline deadline(*this, settings.readTimeoutMs, what);
    return Retry(std::forward<F>(call), what);
  }

  LIBSSH2_SFTP_HANDLE* OpenPath(const std::string& path, unsigned long flags, long mode, int type) {
    return RetryPointer(
        [&] { return libssh2_sftp_open_ex(sftp, path.data(), PathLength(path), flags, mode, type); }, "open");
  }

  // ---------------------------------------------------------- opening
  void Open() {
    InitLibrary();
    socket = net::Socket::Connect(settings.host, static_cast<uint16_t>(settings.port),
                                  settings.connectTimeoutMs, settings.abandoned, settings.resolver);
    // Without it the library's small requests wait for delayed ACKs and
    // downloads crawl.
    socket.SetNoDelay();

    session = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!session) throw RemoteError(Kind::Connection, "cannot start an SSH session (out of memory)");
    libssh2_session_callback_set(session, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&Impl::Send));
    libssh2_session_callback_set(session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Impl::Receive));
    libssh2_session_set_blocking(session, 0);
    const std::string ciphers(kOfferedCiphers);
    const std::string macs(kOfferedMacs);
    for (int method : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC}) {
      libssh2_session_method_pref(session, method, ciphers.c_str());
    }
    for (int method : {LIBSSH2_METHOD_MAC_CS, LIBSSH2_METHOD_MAC_SC}) {
      libssh2_session_method_pref(session, method, macs.c_str());
    }

    Deadline deadline(*this, settings.readTimeoutMs, "the SSH login");
    const int rc = Retry([&] { return libssh2_session_handshake(session, socket.Fd()); }, "SSH handshake");
    capturing = false;
    if (rc != 0) {
      if (rc == LIBSSH2_ERROR_KEX_FAILURE) {
        if (auto offer = ParseServerKexOffer(captured)) {
          if (std::string why = ExplainNoCommonMethod(*offer); !why.empty()) {
            broken = true;
            throw RemoteError(Kind::Connection, "no common encryption method: " + why);
          }
        }
      }
      throw Failure(rc, "SSH handshake failed");
    }
    std::string().swap(captured);

    CheckNegotiated();
    VerifyHostKey();
    Authenticate();
    sftp = RetryPointer([&] { return libssh2_sftp_init(session); }, "SFTP start");
    if (!sftp) throw Failure(libssh2_session_last_errno(session), "the SFTP subsystem could not be started");
    open = true;
  }

  // The library drops names it does not know without a word, so what was
  // agreed is read back rather than assumed.
  void CheckNegotiated() {
    for (int method : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC}) {
      const char* name = libssh2_session_methods(session, method);
      if (!name || !InNameList(kOfferedCiphers, name)) {
        broken = true;
        throw RemoteError(Kind::Connection, std::string("the session was set up with the cipher ") +
                                                (name ? name : "(none)") +
                                                ", which this client does not use");
      }
    }
    for (int method : {LIBSSH2_METHOD_MAC_CS, LIBSSH2_METHOD_MAC_SC}) {
      const char* name = libssh2_session_methods(session, method);
      if (!name || !InNameList(kOfferedMacs, name)) {
        broken = true;
        throw RemoteError(Kind::Connection, std::string("the session was set up with the MAC ") +
                                                (name ? name : "(none)") +
                                                ", which this client does not use");
      }
    }
  }

  void VerifyHostKey() {
    size_t length = 0;
    int type = 0;
    const char* key = libssh2_session_hostkey(session, &length, &type);
    if (!key || length == 0) throw RemoteError(Kind::Connection, "the server presented no host key");
    ServerHostKey hostKey;
    hostKey.host = settings.host;
    hostKey.blob.assign(key, length);
    hostKey.libssh2Type = type;
    hostKey.typeName = KeyTypeName(type);
    const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!hash) throw RemoteError(Kind::Connection, "cannot take the fingerprint of the server's host key");
    hostKey.fingerprint = "SHA256:" + Base64NoPadding(reinterpret_cast<const unsigned char*>(hash), 32);

    const HostKeyCheck check =
        settings.checkHostKey ? settings.checkHostKey(hostKey) : HostKeyCheck::NotFound;
    if (check == HostKeyCheck::Match) return;
    if (settings.acceptHostKey && settings.acceptHostKey(hostKey, check)) return;
    if (check == HostKeyCheck::Mismatch) {
      throw RemoteError(Kind::Connection,
                        "host key verification failed: " + settings.host + " presented the " +
                            hostKey.typeName + " key " + hostKey.fingerprint +
                            ", which differs from the key stored for it; if the server's key was changed on "
                            "purpose, remove the old key's line for " +
                            settings.host + " from the known_hosts file in the key folder");
    }
    throw RemoteError(Kind::Connection, "host key verification failed: the " + hostKey.typeName + " key " +
                                            hostKey.fingerprint + " of " + settings.host +
                                            " was not accepted");
  }

  void Authenticate() {
    const std::string& user = settings.user;
    const auto userLength = static_cast<unsigned int>(user.size());
    char* list =
        RetryPointer([&] { return libssh2_userauth_list(session, user.data(), userLength); }, "SSH login");
    if (!list) {
      if (libssh2_userauth_authenticated(session)) return;  // the server wants no password
      throw Failure(libssh2_session_last_errno(session), "SSH login failed");
    }
    const std::string methods(list);
    int rc = 0;
    if (InNameList(methods, "password")) {
      rc = Retry(
          [&] {
            return libssh2_userauth_password_ex(session, user.data(), userLength, settings.password.data(),
                                                static_cast<unsigned int>(settings.password.size()), nullptr);
          },
          "SSH login");
    } else if (InNameList(methods, "keyboard-interactive")) {
      rc = Retry(
          [&] {
            return libssh2_userauth_keyboard_interactive_ex(session, user.data(), userLength,
                                                            &Impl::KeyboardInteractive);
          },
          "SSH login");
    } else {
      throw RemoteError(Kind::Connection, "the server offers no password login (it offers: " + methods + ")");
    }
    if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PASSWORD_EXPIRED) {
      throw RemoteError(Kind::Connection, "authentication failed: " + LibraryError());
    }
    if (rc != 0) throw Failure(rc, "SSH login failed");
  }

  // ---------------------------------------------------------- closing
  void Goodbye() {
    if (!session || broken) return;
    Deadline deadline(*this, kCloseTimeoutMs, "the SSH goodbye");
    if (sftp) {
      LIBSSH2_SFTP* s = std::exchange(sftp, nullptr);
      Retry([&] { return libssh2_sftp_shutdown(s); }, "SFTP shutdown");
    }
    const int rc = Retry(
        [&] { return libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION, "Goodbye", ""); },
        "SSH goodbye");
    if (rc != 0) throw Failure(rc, "SSH goodbye failed");
  }

  void CloseNow() noexcept {
    open = false;
    detached = true;
    if (sftp) libssh2_sftp_shutdown(std::exchange(sftp, nullptr));
    if (session) libssh2_session_free(std::exchange(session, nullptr));
    socket.Close();
  }
};

SftpSession::SftpSession(SftpSessionSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

SftpSession::~SftpSession() = default;

void SftpSession::Open() {
  try {
    impl_->Open();
  } catch (...) {
    impl_->CloseNow();
    throw;
  }
}

bool SftpSession::Active() const { return impl_->open && !impl_->broken; }

void SftpSession::Disconnect() {
  try {
    impl_->Goodbye();
  } catch (...) {
    impl_->CloseNow();
    throw;
  }
  impl_->CloseNow();
}

void SftpSession::Close() noexcept { impl_->CloseNow(); }

std::string SftpSession::CurrentDir() {
  Impl& impl = *impl_;
  std::string path(4096, '\0');
  const int rc = impl.Request("reading the current folder", [&] {
    return libssh2_sftp_symlink_ex(impl.sftp, ".", 1, path.data(), PathLength(path), LIBSSH2_SFTP_REALPATH);
  });
  if (rc < 0) throw impl.Failure(rc, "cannot read the current folder");
  path.resize(static_cast<size_t>(rc));
  return path;
}

// The session keeps no folder of its own: this only checks that `path` can
// be opened as a folder.
void SftpSession::ChangeDir(const std::string& path) {
  if (!ReadFolder(path)) {
    throw RemoteError(Kind::Reply, "cannot open the folder " + path);
  }
}

std::optional<std::vector<RemoteEntry>> SftpSession::ReadFolder(const std::string& path, bool* openFailed) {
  Impl& impl = *impl_;
  if (openFailed) *openFailed = true;
  impl.RequireOpen();
  LIBSSH2_SFTP_HANDLE* raw = nullptr;
  {
    Impl::Deadline deadline(impl, impl.settings.readTimeoutMs, "opening the folder");
    raw = impl.OpenPath(path, 0, 0, LIBSSH2_SFTP_OPENDIR);
  }
  if (!raw) {
    const int rc = libssh2_session_last_errno(impl.session);
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL) return std::nullopt;
    throw impl.Failure(rc, "cannot open the folder " + path);
  }
  Impl::Handle handle(impl, raw);
  if (openFailed) *openFailed = false;

  std::vector<RemoteEntry> entries;
  // Longer than any name a file system allows.
  std::vector<char> name(64 * 1024);
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const int n = impl.Retry(
        [&] { return libssh2_sftp_readdir_ex(handle.Get(), name.data(), name.size(), nullptr, 0, &attrs); },
        "reading a folder");
    if (n == 0) break;
    if (n < 0) throw impl.Failure(n, "cannot read the folder " + path);
    if (entries.size() >= kMaxEntries) {
      throw RemoteError(Kind::Connection, "the folder " + path + " holds more than " +
                                              std::to_string(kMaxEntries) + " entries");
    }
    RemoteEntry entry;
    entry.name.assign(name.data(), static_cast<size_t>(n));
    if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
      entry.isDirectory = LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
      entry.isLink = LIBSSH2_SFTP_S_ISLNK(attrs.permissions);
    }
    if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) entry.size = static_cast<int64_t>(attrs.filesize);
    entries.push_back(std::move(entry));
  }
  handle.Close(false);
  return entries;
}

std::vector<RemoteEntry> SftpSession::List(const std::string& path) {
  auto entries = ReadFolder(path.empty() ? std::string(".") : path);
  if (!entries) throw RemoteError(Kind::Reply, "cannot open the folder " + path);
  return std::move(*entries);
}

void SftpSession::MakeDir(const std::string& path) {
  Impl& impl = *impl_;
  const int rc = impl.Request("creating a folder", [&] {
    return libssh2_sftp_mkdir_ex(impl.sftp, path.data(), PathLength(path),
                                 LIBSSH2_SFTP_S_IRWXU | LIBSSH2_SFTP_S_IRGRP | LIBSSH2_SFTP_S_IXGRP |
                                     LIBSSH2_SFTP_S_IROTH | LIBSSH2_SFTP_S_IXOTH);
  });
  if (rc != 0) throw impl.Failure(rc, "cannot create the folder " + path);
}

void SftpSession::RemoveDir(const std::string& path) {
  Impl& impl = *impl_;
  const int rc = impl.Request(
      "removing a folder", [&] { return libssh2_sftp_rmdir_ex(impl.sftp, path.data(), PathLength(path)); });
  if (rc != 0) throw impl.Failure(rc, "cannot remove the folder " + path);
}

void SftpSession::Delete(const std::string& path) {
  Impl& impl = *impl_;
  const int rc = impl.Request(
      "deleting a file", [&] { return libssh2_sftp_unlink_ex(impl.sftp, path.data(), PathLength(path)); });
  if (rc != 0) throw impl.Failure(rc, "cannot delete " + path);
}

int64_t SftpSession::Size(const std::string& path) {
  Impl& impl = *impl_;
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  const int rc = impl.Request("reading a size", [&] {
    return libssh2_sftp_stat_ex(impl.sftp, path.data(), PathLength(path), LIBSSH2_SFTP_STAT, &attrs);
  });
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL) return -1;
  if (rc != 0) throw impl.Failure(rc, "cannot read the size of " + path);
  return (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) ? static_cast<int64_t>(attrs.filesize) : -1;
}

std::optional<RemoteEntry> SftpSession::Stat(const std::string& path) {
  Impl& impl = *impl_;
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  const int rc = impl.Request("reading what a path is", [&] {
    return libssh2_sftp_stat_ex(impl.sftp, path.data(), PathLength(path), LIBSSH2_SFTP_STAT, &attrs);
  });
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL) return std::nullopt;
  if (rc != 0) throw impl.Failure(rc, "cannot read what " + path + " is");
  RemoteEntry entry;
  const size_t slash = path.rfind('/');
  entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
    entry.isDirectory = LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
    entry.permissions = static_cast<int32_t>(attrs.permissions & 07777);
  }
  if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) entry.size = static_cast<int64_t>(attrs.filesize);
  if (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) entry.modified = static_cast<int64_t>(attrs.mtime);
  return entry;
}

void SftpSession::Upload(DataSource& source, const std::string& path, int64_t offset, int64_t total,
                         TransferObserver& observer) {
  Impl& impl = *impl_;
  impl.RequireOpen();
  LIBSSH2_SFTP_HANDLE* raw = nullptr;
  {
    Impl::Deadline deadline(impl, impl.settings.readTimeoutMs, "opening the remote file");
    const unsigned long flags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT |
                                (offset > 0 ? 0UL : static_cast<unsigned long>(LIBSSH2_FXF_TRUNC));
    raw = impl.OpenPath(
        path, flags,
        LIBSSH2_SFTP_S_IRUSR | LIBSSH2_SFTP_S_IWUSR | LIBSSH2_SFTP_S_IRGRP | LIBSSH2_SFTP_S_IROTH,
        LIBSSH2_SFTP_OPENFILE);
  }
  if (!raw)
    throw impl.Failure(libssh2_session_last_errno(impl.session), "cannot open " + path + " for writing");
  Impl::Handle handle(impl, raw);
  if (offset > 0) libssh2_sftp_seek64(handle.Get(), static_cast<libssh2_uint64_t>(offset));

  char* buffer = impl.Buffer();
  int64_t sent = 0;
  observer.Progress(total, 0);
  while (sent < total) {
    const size_t cap = std::max<size_t>(std::min(kWriteBlock, observer.MaxBlock()), 1);
    const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), total - sent));
    size_t filled = 0;
    try {
      while (filled < want) {
        const size_t n = source.Read(buffer + filled, want - filled);
        if (n == 0) break;
        filled += n;
      }
    } catch (const RemoteError&) {
      throw;
    } catch (const std::exception& e) {
      throw RemoteError(Kind::LocalFile, e.what());
    }
    if (filled == 0) break;
    // The library answers once part of the buffer is acknowledged and
    // wants the rest of the same buffer next, so the requests already sent
    // stay in flight.
    size_t done = 0;
    while (done < filled) {
      const ssize_t n = impl.Retry(
          [&] { return libssh2_sftp_write(handle.Get(), buffer + done, filled - done); }, "upload");
      if (n < 0)
        throw impl.Failure(static_cast<int>(n), "upload of " + path + " failed").MarkDuringTransfer();
      done += static_cast<size_t>(n);
      sent += n;
      observer.Progress(total, sent);
    }
  }
  if (sent < total) {
    throw RemoteError(Kind::LocalFile, "the local file ended after " + std::to_string(sent) + " of " +
                                           std::to_string(total) + " bytes")
        .MarkDuringTransfer();
  }
  try {
    handle.Close(true);
  } catch (RemoteError& e) {
    throw e.MarkDuringTransfer();
  }
}

void SftpSession::Download(const std::string& path, DataSink& sink, int64_t offset,
                           TransferObserver& observer) {
  Impl& impl = *impl_;
  impl.RequireOpen();
  LIBSSH2_SFTP_HANDLE* raw = nullptr;
  int64_t expected = -1;
  {
    Impl::Deadline deadline(impl, impl.settings.readTimeoutMs, "opening the remote file");
    raw = impl.OpenPath(path, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (raw) {
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      const int rc = impl.Retry([&] { return libssh2_sftp_fstat_ex(raw, &attrs, 0); }, "fstat");
      if (rc == 0 && (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE)) expected = static_cast<int64_t>(attrs.filesize);
    }
  }
  if (!raw) throw impl.Failure(libssh2_session_last_errno(impl.session), "cannot open " + path);
  Impl::Handle handle(impl, raw);
  if (offset > 0) libssh2_sftp_seek64(handle.Get(), static_cast<libssh2_uint64_t>(offset));
  try {
    sink.Begin();  // the server has opened the file
  } catch (const std::exception& e) {
    throw RemoteError(Kind::LocalFile, e.what());
  }

  char* buffer = impl.Buffer();
  int64_t received = 0;
  for (;;) {
    const size_t want = std::min(kReadBlock, std::max<size_t>(observer.MaxBlock(), 1));
    const ssize_t n = impl.Retry([&] { return libssh2_sftp_read(handle.Get(), buffer, want); }, "download");
    if (n < 0)
      throw impl.Failure(static_cast<int>(n), "download of " + path + " failed").MarkDuringTransfer();
    if (n == 0) break;
    try {
      sink.Write(buffer, static_cast<size_t>(n));
    } catch (const RemoteError&) {
      throw;
    } catch (const std::exception& e) {
      throw RemoteError(Kind::LocalFile, e.what()).MarkDuringTransfer();
    }
    received += n;
    observer.Progress(0, received);
  }
  observer.Progress(received, received);
  handle.Close(false);
  // The end of the file came before the size it had when opened.
  if (expected >= 0 && offset + received < expected) {
    throw RemoteError(Kind::Connection, "the server ended " + path + " after " +
                                            std::to_string(offset + received) + " of " +
                                            std::to_string(expected) + " bytes")
        .MarkDuringTransfer();
  }
}

}  // namespace wendmark::sftp
