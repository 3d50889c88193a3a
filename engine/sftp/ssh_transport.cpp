#include "engine/sftp/ssh_transport.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "engine/sftp/base64.h"
#include "engine/sftp/kex_offer.h"
#include "engine/sftp/key_file.h"
#include "platform/unique_fd.h"

namespace wendmark::sftp {

namespace {

using Kind = RemoteError::Kind;
using Clock = std::chrono::steady_clock;

// How often a wait looks at the stop check.
constexpr int kWaitSliceMs = 100;
// How long the server's identification may wait for its KEXINIT before
// libssh is let on without knowing it (a server that waits for ours first).
constexpr int kHoldMs = 2000;
// Bounds on the server's first bytes: lines before its identification, one
// line, and its KEXINIT packet.
constexpr size_t kMaxPrologue = 64 * 1024;
constexpr size_t kMaxLine = 8 * 1024;
constexpr uint32_t kMaxKexInitPacket = 256 * 1024;
// Host key types in the order libssh2 asked for them, so that a server with
// several keys presents the one earlier versions stored. SHA-1 signatures
// (ssh-rsa) come last, for old servers only.
constexpr std::string_view kHostKeyOrder =
    "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ssh-"
    "rsa";

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

int Pending(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// The host key types to ask for: those stored for the host first.
std::string HostKeyList(const std::vector<std::string>& known) {
  std::vector<std::string> order;
  auto add = [&](std::string_view name) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.emplace_back(name);
  };
  for (const std::string& type : known) {
    if (type == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
      add("ssh-rsa");
    } else if (InNameList(kHostKeyOrder, type)) {
      add(type);
    }
  }
  std::string_view rest = kHostKeyOrder;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    add(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::string out;
  for (const std::string& name : order) out += (out.empty() ? "" : ",") + name;
  return out;
}

// Carries the first bytes of the key exchange between libssh's end of a
// socket pair and the TCP socket, reading each side's first KEXINIT on the
// way. The server's bytes are taken exactly up to the end of its KEXINIT
// (nothing behind it is read) and held from libssh until that KEXINIT is
// whole, so that the ciphers libssh offers can follow what the server
// announced.
class KexRelay {
 public:
  KexRelay(int tcp, platform::UniqueFd ours, std::function<void(const KexInit&)> onServerKexInit)
      : tcp_(tcp), ours_(std::move(ours)), onServerKexInit_(std::move(onServerKexInit)) {}

  // Moves what can move without waiting; true when anything did.
  bool Step() {
    bool moved = FromLibssh();
    moved = ToServer() || moved;
    moved = FromServer() || moved;
    if (!released_ && identifiedAt_ && Clock::now() - *identifiedAt_ > std::chrono::milliseconds(kHoldMs)) {
      released_ = true;
    }
    moved = ToLibssh() || moved;
    return moved;
  }

  // Both first KEXINITs have passed and nothing is left between the two
  // sockets: libssh's end may become the TCP socket.
  bool Done(int libsshFd) const {
    return server_ && client_ && heldSent_ == held_.size() && toServerSent_ == toServer_.size() &&
           Pending(libsshFd) == 0 && Pending(ours_.Get()) == 0;
  }

  short TcpEvents() const {
    short events = 0;
    if (!serverDone_) events |= POLLIN;
    if (toServerSent_ < toServer_.size()) events |= POLLOUT;
    return events;
  }
  int Ours() const { return ours_.Get(); }
  const std::optional<KexInit>& Server() const { return server_; }
  const std::optional<KexInit>& Client() const { return client_; }
  // What the server sent before its KEXINIT was whole: lines, or nothing.
  bool Identified() const { return identifiedAt_.has_value(); }

 private:
  [[noreturn]] static void Broken(const std::string& what) { throw RemoteError(Kind::Connection, what); }

  bool FromLibssh() {
    bool moved = false;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(ours_.Get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        toServer_.append(buffer, static_cast<size_t>(n));
        if (!client_) {
          clientBytes_.append(buffer, static_cast<size_t>(n));
          client_ = ParseKexInitAfterIdentification(clientBytes_);
          if (client_) std::string().swap(clientBytes_);
        }
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return moved;  // nothing more now, or libssh closed its end after an error of its own
    }
  }

  bool ToServer() {
    bool moved = false;
    while (toServerSent_ < toServer_.size()) {
      const ssize_t n =
          ::send(tcp_, toServer_.data() + toServerSent_, toServer_.size() - toServerSent_, MSG_NOSIGNAL);
      if (n > 0) {
        toServerSent_ += static_cast<size_t>(n);
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Broken("sending to the server failed: " + net::ErrnoText(n < 0 ? errno : EPIPE));
    }
    return moved;
  }

  // Takes exactly `n` bytes that a peek has shown to be there.
  void Take(size_t n) {
    const size_t at = held_.size();
    held_.resize(at + n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(tcp_, held_.data() + at + got, n - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        Broken("reading from the server failed");
      }
    }
  }

  bool FromServer() {
    if (serverDone_) return false;
    bool moved = false;
    for (;;) {
      peek_.resize(identified_ ? kMaxKexInitPacket + 4 : kMaxLine);
      const ssize_t n = ::recv(tcp_, peek_.data(), peek_.size(), MSG_PEEK);
      if (n == 0) Broken("the server closed the connection before the key exchange");
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return moved;
        Broken("reading from the server failed: " + net::ErrnoText(errno));
      }
      const std::string_view seen(peek_.data(), static_cast<size_t>(n));
      if (!identified_) {
        const size_t end = seen.find('\n');
        if (end == std::string_view::npos) {
          if (seen.size() >= kMaxLine) Broken("the server sent no SSH identification");
          return moved;
        }
        identified_ = seen.substr(0, 4) == "SSH-";
        if (identified_) identifiedAt_ = Clock::now();
        Take(end + 1);
        if (held_.size() > kMaxPrologue) Broken("the server sent no SSH identification");
        moved = true;
        continue;
      }
      if (seen.size() < 4) return moved;
      const uint32_t length = (uint32_t{static_cast<unsigned char>(seen[0])} << 24) |
                              (uint32_t{static_cast<unsigned char>(seen[1])} << 16) |
                              (uint32_t{static_cast<unsigned char>(seen[2])} << 8) |
                              uint32_t{static_cast<unsigned char>(seen[3])};
      if (length < 2 || length > kMaxKexInitPacket)
        Broken("the server's first key exchange message is malformed");
      if (seen.size() < 4 + size_t{length}) return moved;
      const size_t packetAt = held_.size();
      kexInitAt_ = packetAt;
      releasedAt_ = Clock::now();
      Take(4 + size_t{length});
      serverDone_ = true;
      const auto padding = static_cast<unsigned char>(held_[packetAt + 4]);
      if (uint32_t{padding} + 1 >= length) Broken("the server's first key exchange message is malformed");
      server_ = ParseKexInit(std::string_view(held_).substr(packetAt + 5, length - padding - 1));
      if (!server_) Broken("the server's first key exchange message is malformed");
      if (!released_) onServerKexInit_(*server_);
      released_ = true;
      return true;
    }
  }

  bool ToLibssh() {
    bool moved = false;
    // The server's KEXINIT waits until libssh's own has passed (libssh sends
    // it once it has read the server's identification): told of a KEXINIT it
    // shares no method with, libssh stops, and its own may never leave, so
    // that the server cannot log why the two did not agree. Not longer than
    // kHoldMs, should libssh wait for the server's first.
    size_t releasable = held_.size();
    if (server_ && !client_ && Clock::now() - releasedAt_ <= std::chrono::milliseconds(kHoldMs)) {
      releasable = kexInitAt_;
    }
    while (released_ && heldSent_ < releasable) {
      const ssize_t n = ::send(ours_.Get(), held_.data() + heldSent_, releasable - heldSent_, MSG_NOSIGNAL);
      if (n > 0) {
        heldSent_ += static_cast<size_t>(n);
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // full for now, or libssh gone after an error it reports itself
    }
    return moved;
  }

  int tcp_;
  platform::UniqueFd ours_;
  std::function<void(const KexInit&)> onServerKexInit_;
  std::string toServer_;
  size_t toServerSent_ = 0;
  std::string clientBytes_;
  std::optional<KexInit> client_;
  std::string held_;
  size_t heldSent_ = 0;
  std::string peek_;
  bool identified_ = false;
  std::optional<Clock::time_point> identifiedAt_;
  // Where the server's KEXINIT starts in held_, and when the server's bytes
  // were released to libssh.
  size_t kexInitAt_ = 0;
  Clock::time_point releasedAt_;
  bool serverDone_ = false;
  bool released_ = false;
  std::optional<KexInit> server_;
};

}  // namespace

struct SshTransport::Impl {
  explicit Impl(SshSettings s) : settings(std::move(s)) {}
  ~Impl() { CloseNow(); }

  SshSettings settings;
  net::Socket socket;
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  // libssh's descriptor: its end of the relay's socket pair, then the TCP
  // socket itself. libssh closes it, except when it never started on it or
  // after ssh_disconnect, which only forgets it.
  int libsshFd = -1;
  bool libsshCloses = false;
  std::unique_ptr<KexRelay> relay;
  Clock::time_point deadline;
  std::string ciphersOffered;
  bool open = false;
  bool broken = false;
  // Bytes read since the receive window was last topped up.
  size_t consumedSinceGrow = SIZE_MAX / 2;
  bool sendStalled = false;

  std::string LibraryError() const {
    const char* text = session ? ssh_get_error(session) : nullptr;
    return text && *text ? std::string(text) : std::string("unknown SSH error");
  }

  [[noreturn]] void Fail(const std::string& text) {
    broken = true;
    throw RemoteError(Kind::Connection, text);
  }

  // ------------------------------------------------------------- waiting
  // Whether libssh holds output the socket did not take; it tries to send
  // it on the way. (Its own poll flags keep POLLOUT after the output has
  // gone, so they cannot tell.)
  bool OutputPending() { return session && ssh_blocking_flush(session, 0) == SSH_AGAIN; }

  // One wait for libssh's descriptor (and the relay's while it runs),
  // bounded by the login's deadline and the stop check.
  void WaitIo(const std::string& what) {
    if (settings.stop && settings.stop()) throw ETransferCancelled();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      Fail(what + " timed out after " + std::to_string(settings.readTimeoutMs) + " ms");
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (relay) {
      fds[count++] = {socket.Fd(), relay->TcpEvents(), 0};
      fds[count++] = {relay->Ours(), POLLIN, 0};
    }
    fds[count++] = {libsshFd, static_cast<short>(POLLIN | (OutputPending() ? POLLOUT : 0)), 0};
    const int rc = ::poll(fds, count, static_cast<int>(std::min<int64_t>(left, kWaitSliceMs)));
    if (rc < 0 && errno != EINTR) Fail("poll failed: " + net::ErrnoText(errno));
  }

  // Repeats a non-blocking libssh call until it is no longer to be repeated.
  // A server that has ended the session (a disconnect message, a closed
  // socket) ends it too: libssh would go on saying "again".
  template <typename Call, typename Again>
  int Drive(Call&& call, Again&& again, const std::string& what) {
    for (;;) {
      const int rc = call();
      if (!again(rc)) return rc;
      if (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return SSH_ERROR;
      WaitIo(what);
    }
  }

  // ------------------------------------------------------------- opening
  void SetOption(ssh_options_e option, const void* value) {
    if (ssh_options_set(session, option, value) != 0)
      Fail("cannot set up the SSH session: " + LibraryError());
  }

  void Open() {
    InitLibrary();
    if (settings.connection && *settings.connection) {
      socket = net::Socket::Adopt(std::move(*settings.connection), settings.stop);
    } else {
      socket = net::Socket::Connect(settings.host, static_cast<uint16_t>(settings.port),
                                    settings.connectTimeoutMs, settings.stop, settings.resolver);
      // Without it small requests wait for delayed ACKs and transfers crawl.
      socket.SetNoDelay();
    }
    deadline = Clock::now() + std::chrono::milliseconds(settings.readTimeoutMs);

    session = ssh_new();
    if (!session) Fail("cannot start an SSH session (out of memory)");
    // libssh reads nothing of the user's SSH set-up on its own: no
    // configuration files, no known_hosts (our store decides), no
    // identities; the key files and the agent are those the settings name.
    const bool no = false;
    SetOption(SSH_OPTIONS_PROCESS_CONFIG, &no);
    SetOption(SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    SetOption(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    const int noLog = SSH_LOG_NOLOG;
    SetOption(SSH_OPTIONS_LOG_VERBOSITY, &noLog);
    SetOption(SSH_OPTIONS_USER, settings.user.c_str());
    ciphersOffered = CiphersFor(nullptr);
    SetOption(SSH_OPTIONS_CIPHERS_C_S, ciphersOffered.c_str());
    SetOption(SSH_OPTIONS_CIPHERS_S_C, ciphersOffered.c_str());
    const std::string macs(kOfferedMacs);
    SetOption(SSH_OPTIONS_HMAC_C_S, macs.c_str());
    SetOption(SSH_OPTIONS_HMAC_S_C, macs.c_str());
    SetOption(SSH_OPTIONS_COMPRESSION, "no");
    std::vector<std::string> known;
    if (settings.knownHostKeyTypes) known = settings.knownHostKeyTypes(settings.host, settings.port);
    const std::string hostKeys = HostKeyList(known);
    SetOption(SSH_OPTIONS_HOSTKEYS, hostKeys.c_str());
    if (!settings.agentSocket.empty()) SetOption(SSH_OPTIONS_IDENTITY_AGENT, settings.agentSocket.c_str());
    ssh_set_blocking(session, 0);

    KeyExchange();
    CheckMethods();
    CheckHostKey();
    Login();
    if (settings.startSftp) StartSubsystem();
    open = true;
  }

  void KeyExchange() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      Fail("cannot set up the key exchange: " + net::ErrnoText(errno));
    }
    libsshFd = pair[0];
    relay =
        std::make_unique<KexRelay>(socket.Fd(), platform::UniqueFd(pair[1]), [this](const KexInit& server) {
          // Before libssh has read the server's identification, and so before
          // it has built its own KEXINIT.
          ciphersOffered = CiphersFor(&server);
          SetOption(SSH_OPTIONS_CIPHERS_C_S, ciphersOffered.c_str());
          SetOption(SSH_OPTIONS_CIPHERS_S_C, ciphersOffered.c_str());
        });
    SetOption(SSH_OPTIONS_FD, &libsshFd);

    for (;;) {
      libsshCloses = true;
      const int rc = ssh_connect(session);
      if (rc == SSH_OK) break;
      if (rc == SSH_ERROR) {
        // What libssh wrote before it gave up (its KEXINIT) still reaches
        // the server, which can then log why the two did not agree.
        if (relay) {
          try {
            relay->Step();
          } catch (const RemoteError&) {
          }
        }
        FailKeyExchange();
      }
      bool moved = false;
      if (relay) {
        moved = relay->Step();
        if (relay->Done(libsshFd)) SwitchToTcp();
      }
      // libssh has bytes of ours to read: let it, before waiting.
      if (moved || (relay && Pending(libsshFd) > 0)) continue;
      WaitIo("the SSH key exchange");
    }
    if (relay) {
      // libssh finished on the pair without the relay seeing both KEXINITs
      // leave: that cannot be a real key exchange.
      Fail("the SSH key exchange ended before both sides were seen");
    }
  }

  // From here libssh reads and writes the TCP socket itself.
  void SwitchToTcp() {
    if (::dup3(socket.Fd(), libsshFd, O_CLOEXEC) < 0)
      Fail("cannot hand the connection over: " + net::ErrnoText(errno));
    methods.strictKex = StrictKex(*relay->Client(), *relay->Server());
    server = *relay->Server();
    relay.reset();
  }

  void FailKeyExchange() {
    std::string text = "SSH key exchange failed: " + LibraryError();
    const std::optional<KexInit>& seen = relay ? relay->Server() : server;
    if (seen) {
      if (std::string why = ExplainNoCommonMethod(*seen, ciphersOffered); !why.empty()) {
        text = "no common encryption method: " + why;
      }
    }
    Fail(text);
  }

  // The Terrapin rule, checked on what libssh agreed, whatever was offered.
  void CheckMethods() {
    auto name = [](const char* s) { return std::string(s ? s : ""); };
    methods.kex = name(ssh_get_kex_algo(session));
    methods.cipherIn = name(ssh_get_cipher_in(session));
    methods.cipherOut = name(ssh_get_cipher_out(session));
    methods.macIn = name(ssh_get_hmac_in(session));
    methods.macOut = name(ssh_get_hmac_out(session));
    for (const std::string& cipher : {methods.cipherIn, methods.cipherOut}) {
      if (!InNameList(kOfferedCiphers, cipher)) {
        Fail("the session was set up with the cipher " + cipher + ", which this client does not use");
      }
    }
    if (std::string why = TerrapinRefusal(methods.cipherIn, methods.macIn, methods.cipherOut, methods.macOut,
                                          methods.strictKex);
        !why.empty()) {
      Fail(why);
    }
  }

  void CheckHostKey() {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || !key) Fail("the server presented no host key");
    char* base64 = nullptr;
    const int rc = ssh_pki_export_pubkey_base64(key, &base64);
    ssh_key_free(key);
    std::optional<std::string> blob;
    if (rc == SSH_OK && base64) blob = Base64Decode(base64);
    ssh_string_free_char(base64);
    if (!blob || blob->empty()) Fail("cannot read the server's host key");

    ServerHostKey hostKey;
    hostKey.host = settings.host;
    hostKey.port = settings.port;
    hostKey.blob = std::move(*blob);
    hostKey.algorithm = KeyAlgorithmOf(hostKey.blob);
    hostKey.typeName = KeyTypeName(hostKey.algorithm);
    hostKey.fingerprint = KeyFingerprint(hostKey.blob);
    methods.hostKey = hostKey.algorithm;

    HostKeyLookup lookup;
    if (settings.checkHostKey) lookup = settings.checkHostKey(hostKey);
    if (lookup.check == HostKeyCheck::Match) return;
    const bool accepted = lookup.check != HostKeyCheck::Revoked && settings.acceptHostKey &&
                          settings.acceptHostKey(hostKey, lookup);
    // The owner may have taken a while to decide.
    deadline = Clock::now() + std::chrono::milliseconds(settings.readTimeoutMs);
    if (accepted) return;
    broken = true;
    const std::string name = KnownHostsName(settings.host, settings.port);
    const std::string where =
        lookup.knownFile.string() +
        (lookup.knownLine > 0 ? " (line " + std::to_string(lookup.knownLine) + ")" : "");
    switch (lookup.check) {
      case HostKeyCheck::Mismatch:
        throw RemoteError(Kind::Connection,
                          "host key verification failed: " + name + " presented the " + hostKey.typeName +
                              " key " + hostKey.fingerprint + ", which differs from the " +
                              lookup.knownTypeName + " key " + lookup.knownFingerprint +
                              " stored for it in " + where +
                              "; if the server's key was changed on purpose, remove that line");
      case HostKeyCheck::Revoked:
        throw RemoteError(Kind::Connection, "host key verification failed: the " + hostKey.typeName +
                                                " key " + hostKey.fingerprint + " of " + name +
                                                " is marked as revoked in " + where);
      default:
        throw RemoteError(Kind::Connection, "host key verification failed: the " + hostKey.typeName +
                                                " key " + hostKey.fingerprint + " of " + name +
                                                " was not trusted");
    }
  }

  // ------------------------------------------------------------- login
  // What one method came to: logged in, a step of a login that wants more,
  // refused, or not tried after all (a key file that is not there).
  enum class Attempt { Success, Partial, Refused, Skipped };

  struct LoginState {
    int offered = 0;
    std::vector<std::string> tried;  // "the password (refused)"
  };

  static const auto& AuthAgain() {
    static const auto again = [](int rc) { return rc == SSH_AUTH_AGAIN; };
    return again;
  }

  static std::string Tried(const LoginState& state) {
    std::string text;
    for (size_t i = 0; i < state.tried.size(); ++i) text += (i == 0 ? "" : ", ") + state.tried[i];
    return text;
  }

  // An answer of the server to one login request, as an Attempt; errors
  // of the connection (a server that gives up after too many refused keys)
  // fail the login at once, saying what was tried before.
  Attempt Judge(int rc, const LoginState& state) {
    switch (rc) {
      case SSH_AUTH_SUCCESS:
        return Attempt::Success;
      case SSH_AUTH_PARTIAL:
        return Attempt::Partial;
      case SSH_AUTH_DENIED:
        return Attempt::Refused;
      default:
        Fail("SSH login failed: " + LibraryError() +
             (state.tried.empty() ? std::string() : " (after trying " + Tried(state) + ")"));
    }
  }

  // Records the outcome of `what`; true once logged in.
  bool Note(LoginState& state, Attempt attempt, const std::string& what, const std::string& refused) {
    switch (attempt) {
      case Attempt::Success:
        if (settings.loggedIn) settings.loggedIn(what);
        return true;
      case Attempt::Partial:
        state.tried.push_back(what + " (accepted, but the server wants another method too)");
        break;
      case Attempt::Refused:
        state.tried.push_back(what + " (" + refused + ")");
        break;
      case Attempt::Skipped:
        break;
    }
    state.offered = ssh_userauth_list(session, nullptr);
    return false;
  }

  void Login() {
    int rc = Drive([&] { return ssh_userauth_none(session, nullptr); }, AuthAgain(), "the SSH login");
    if (rc == SSH_AUTH_SUCCESS) {
      if (settings.loggedIn) settings.loggedIn("no authentication (the server asked for none)");
      return;
    }
    if (rc == SSH_AUTH_ERROR) Fail("SSH login failed: " + LibraryError());
    LoginState state;
    state.offered = ssh_userauth_list(session, nullptr);
    const int firstOffered = state.offered;

    if (!settings.agentSocket.empty() && (state.offered & SSH_AUTH_METHOD_PUBLICKEY)) {
      // libssh says no more of an agent it cannot reach than of one whose
      // keys were refused.
      if (!AgentAnswers(settings.agentSocket)) {
        state.tried.push_back("the agent (not reachable at " + settings.agentSocket + ")");
      } else {
        const Attempt agent = Judge(
            Drive([&] { return ssh_userauth_agent(session, nullptr); }, AuthAgain(), "the SSH login"), state);
        if (Note(state, agent, "a key of the agent", "none of its keys was accepted")) return;
      }
    }
    for (const std::string& file : settings.keyFiles) {
      if (!(state.offered & SSH_AUTH_METHOD_PUBLICKEY)) break;
      std::string why;
      const Attempt attempt = KeyFile(file, why, state);
      if (Note(state, attempt, "the key " + Shown(file), why.empty() ? "refused" : why)) return;
    }
    if (!settings.passwordLogin) {
      if (state.offered & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)) {
        state.tried.push_back("no password (the password is for the server behind this one)");
      }
    } else if (state.offered & SSH_AUTH_METHOD_PASSWORD) {
      const Attempt password =
          Judge(Drive([&] { return ssh_userauth_password(session, nullptr, settings.password.c_str()); },
                      AuthAgain(), "the SSH login"),
                state);
      if (Note(state, password, "the password", "refused")) return;
    } else if (state.offered & SSH_AUTH_METHOD_INTERACTIVE) {
      const Attempt interactive = Judge(KeyboardInteractive(), state);
      if (Note(state, interactive, "keyboard-interactive", "refused")) return;
    }
    std::string text = "authentication failed for " + settings.user + "; ";
    if (state.tried.empty()) {
      text += "no method of this client was offered";
    } else {
      text += "tried " + Tried(state);
    }
    Fail(text + "; the server offers: " + MethodNames(firstOffered));
  }

  static bool AgentAnswers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd && ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  std::string Shown(const std::string& file) const {
    return settings.shownKeyFile ? settings.shownKeyFile(file) : file;
  }

  // One key file: its public key offered first (from the file, or from the
  // ".pub" beside it), then the private key, with its passphrase when it
  // has one. `why` says why it was refused or skipped.
  Attempt KeyFile(const std::string& file, std::string& why, const LoginState& state) {
    std::string text;
    // The key's text is wiped however this ends.
    struct Wipe {
      std::string& text;
      ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wipe{text};
    if (!ReadKeyFile(file, text, why)) {
      if (!why.empty()) return Attempt::Refused;
      if (!settings.keyFilesNamed) return Attempt::Skipped;
      why = "no such file";
      return Attempt::Refused;
    }
    const std::optional<KeyFileFacts> facts = InspectKeyFile(text);
    if (!facts) {
      why = "not a private key file";
      return Attempt::Refused;
    }
    if (facts->kdfRounds > kMaxKeyKdfRounds) {
      why = "its passphrase takes " + std::to_string(facts->kdfRounds) + " rounds to open, more than " +
            std::to_string(kMaxKeyKdfRounds);
      return Attempt::Refused;
    }
    KeyHandle publicKey;
    if (!facts->publicBlob.empty()) {
      const std::string base64 = Base64Encode(facts->publicBlob);
      ssh_pki_import_pubkey_base64(
          base64.c_str(), ssh_key_type_from_name(KeyAlgorithmOf(facts->publicBlob).c_str()), &publicKey.key);
    } else {
      ssh_pki_import_pubkey_file((file + ".pub").c_str(), &publicKey.key);
    }
    if (publicKey.key) {
      const Attempt offer =
          Judge(Drive([&] { return ssh_userauth_try_publickey(session, nullptr, publicKey.key); },
                      AuthAgain(), "the SSH login"),
                state);
      if (offer == Attempt::Refused) return offer;
    }
    KeyHandle privateKey;
    if (!facts->encrypted) {
      if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &privateKey.key) != SSH_OK) {
        why = "cannot be read as a private key";
        return Attempt::Refused;
      }
    } else if (!OpenEncrypted(file, text, privateKey, why)) {
      return Attempt::Refused;
    }
    return Judge(Drive([&] { return ssh_userauth_publickey(session, nullptr, privateKey.key); }, AuthAgain(),
                       "the SSH login"),
                 state);
  }

  struct KeyHandle {
    ssh_key key = nullptr;
    KeyHandle() = default;
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() {
      if (key) ssh_key_free(key);
    }
  };

  // False with `why` set when the file is there but cannot be read; false
  // with `why` empty when there is no such file.
  static bool ReadKeyFile(const std::string& file, std::string& text, std::string& why) {
    constexpr size_t kMaxKeyFile = 1 << 20;
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
      if (errno != ENOENT) why = "cannot be read: " + net::ErrnoText(errno);
      return false;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      why = "not a file";
      return false;
    }
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = "cannot be read: " + net::ErrnoText(errno);
        return false;
      }
      if (n == 0) return true;
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() > kMaxKeyFile) {
        why = "too large for a key file";
        return false;
      }
    }
  }

  // The passphrases already known first, then the owner's answers, up to
  // three.
  bool OpenEncrypted(const std::string& file, std::string& text, KeyHandle& key, std::string& why) {
    constexpr int kAsks = 3;
    auto open = [&](const std::string& passphrase) {
      return ssh_pki_import_privkey_base64(text.c_str(), passphrase.c_str(), nullptr, nullptr, &key.key) ==
             SSH_OK;
    };
    for (const std::string& known : settings.keyPassphrases) {
      if (open(known)) return true;
    }
    if (!settings.askPassphrase) {
      why = "skipped: it needs a passphrase and no one was asked";
      return false;
    }
    for (int attempt = 1; attempt <= kAsks; ++attempt) {
      std::optional<KeyPassphrase> answer = settings.askPassphrase(file, attempt);
      // The owner may have taken a while to answer.
      deadline = Clock::now() + std::chrono::milliseconds(settings.readTimeoutMs);
      if (!answer) {
        why = "skipped: no passphrase was given";
        return false;
      }
      const bool opened = open(answer->text);
      if (opened && settings.passphraseOpened) settings.passphraseOpened(file, *answer);
      OPENSSL_cleanse(answer->text.data(), answer->text.size());
      if (opened) return true;
    }
    why = "wrong passphrase, " + std::to_string(kAsks) + " times";
    return false;
  }

  // Every prompt is answered with the password, as a user typing it would.
  int KeyboardInteractive() {
    const auto again = [](int rc) { return rc == SSH_AUTH_AGAIN; };
    int rc = Drive([&] { return ssh_userauth_kbdint(session, nullptr, nullptr); }, again, "the SSH login");
    for (int round = 0; rc == SSH_AUTH_INFO && round < 8; ++round) {
      const int prompts = ssh_userauth_kbdint_getnprompts(session);
      for (int i = 0; i < prompts; ++i) {
        if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned int>(i), settings.password.c_str()) <
            0) {
          Fail("SSH login failed: " + LibraryError());
        }
      }
      rc = Drive([&] { return ssh_userauth_kbdint(session, nullptr, nullptr); }, again, "the SSH login");
    }
    return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
  }

  static std::string MethodNames(int methods) {
    std::string out;
    auto add = [&](int bit, const char* name) {
      if (methods & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    };
    add(SSH_AUTH_METHOD_PUBLICKEY, "publickey");
    add(SSH_AUTH_METHOD_PASSWORD, "password");
    add(SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive");
    add(SSH_AUTH_METHOD_HOSTBASED, "hostbased");
    add(SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic");
    return out.empty() ? "nothing" : out;
  }

  void StartSubsystem() {
    channel = ssh_channel_new(session);
    if (!channel) Fail("cannot open an SSH channel: " + LibraryError());
    const auto again = [](int rc) { return rc == SSH_AGAIN; };
    if (Drive([&] { return ssh_channel_open_session(channel); }, again, "opening an SSH channel") != SSH_OK) {
      Fail("cannot open an SSH channel: " + LibraryError());
    }
    if (Drive([&] { return ssh_channel_request_subsystem(channel, "sftp"); }, again, "starting SFTP") !=
        SSH_OK) {
      Fail("the SFTP subsystem could not be started: " + LibraryError());
    }
  }

  // ---------------------------------------------------------- forwarding
  // The forwarding's channel and our end of its stream belong to the pump's
  // thread, and so does the session while it runs.
  ssh_channel forward = nullptr;
  platform::UniqueFd forwardEnd;
  platform::UniqueFd wakeRead;
  platform::UniqueFd wakeWrite;
  std::atomic<bool> pumpStop{false};
  std::thread pump;

  platform::UniqueFd Forward(const std::string& host, int port) {
    if (!open || broken || !session) throw RemoteError(Kind::Connection, "the SSH connection is closed");
    if (pump.joinable())
      throw RemoteError(Kind::Connection, "the SSH connection carries a forwarding already");
    deadline = Clock::now() + std::chrono::milliseconds(settings.readTimeoutMs);
    forward = ssh_channel_new(session);
    if (!forward) Fail("cannot open an SSH channel: " + LibraryError());
    const auto again = [](int rc) { return rc == SSH_AGAIN; };
    const std::string target = host + ":" + std::to_string(port);
    if (Drive([&] { return ssh_channel_open_forward(forward, host.c_str(), port, "127.0.0.1", 0); }, again,
              "opening a connection to " + target) != SSH_OK) {
      Fail(settings.host + " did not open a connection to " + target + ": " + LibraryError());
    }
    int pair[2];
    int wake[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      Fail("cannot set up the forwarding: " + net::ErrnoText(errno));
    }
    platform::UniqueFd theirs(pair[1]);
    forwardEnd = platform::UniqueFd(pair[0]);
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
      Fail("cannot set up the forwarding: " + net::ErrnoText(errno));
    wakeRead = platform::UniqueFd(wake[0]);
    wakeWrite = platform::UniqueFd(wake[1]);
    pump = std::thread([this] { Pump(); });
    return theirs;
  }

  // Carries bytes both ways until either side ends or the owner stops it.
  // Each way holds a bounded buffer; a full one stops reading that side, so
  // the channel's window (or the socket's) holds the sender back.
  void Pump() noexcept {
    constexpr size_t kHeld = 256 * 1024;
    std::string toLocal;
    std::string toRemote;
    size_t toLocalSent = 0;
    size_t toRemoteSent = 0;
    bool remoteEnded = false;
    bool localEnded = false;
    std::vector<char> buffer(64 * 1024);
    const int fd = forwardEnd.Get();
    auto compact = [](std::string& held, size_t& sent) {
      if (sent == held.size()) {
        held.clear();
        sent = 0;
      } else if (sent > held.size() / 2) {
        held.erase(0, sent);
        sent = 0;
      }
    };
    while (!pumpStop.load()) {
      bool moved = false;
      while (!remoteEnded && toLocal.size() - toLocalSent < kHeld) {
        const int n =
            ssh_channel_read_nonblocking(forward, buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
        if (n > 0) {
          toLocal.append(buffer.data(), static_cast<size_t>(n));
          moved = true;
          continue;
        }
        if (n == SSH_ERROR || ssh_channel_is_eof(forward) || ssh_channel_is_closed(forward))
          remoteEnded = true;
        break;
      }
      while (toLocalSent < toLocal.size()) {
        const ssize_t n =
            ::send(fd, toLocal.data() + toLocalSent, toLocal.size() - toLocalSent, MSG_NOSIGNAL);
        if (n > 0) {
          toLocalSent += static_cast<size_t>(n);
          moved = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        localEnded = remoteEnded = true;  // our side is gone
        toLocal.clear();
        toLocalSent = 0;
        break;
      }
      compact(toLocal, toLocalSent);
      while (!localEnded && toRemote.size() - toRemoteSent < kHeld) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          toRemote.append(buffer.data(), static_cast<size_t>(n));
          moved = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        localEnded = true;
        break;
      }
      while (toRemoteSent < toRemote.size() && !ssh_channel_is_closed(forward)) {
        const size_t count = std::min<size_t>(toRemote.size() - toRemoteSent, 32 * 1024);
        const int n =
            ssh_channel_write(forward, toRemote.data() + toRemoteSent, static_cast<uint32_t>(count));
        if (n < 0) {
          remoteEnded = localEnded = true;
          toRemote.clear();
          toRemoteSent = 0;
          break;
        }
        if (n == 0) break;
        toRemoteSent += static_cast<size_t>(n);
        moved = true;
      }
      compact(toRemote, toRemoteSent);
      if (remoteEnded && toLocal.empty()) {
        // The far side is gone: so is ours, which the server behind sees as
        // a closed connection.
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
      if (localEnded && toRemote.empty()) {
        ssh_channel_send_eof(forward);
        break;
      }
      if (moved) continue;
      pollfd fds[3] = {
          {libsshFd, static_cast<short>(POLLIN | (OutputPending() ? POLLOUT : 0)), 0},
          {fd,
           static_cast<short>((!localEnded && toRemote.size() < kHeld ? POLLIN : 0) |
                              (toLocal.empty() ? 0 : POLLOUT)),
           0},
          {wakeRead.Get(), POLLIN, 0},
      };
      if (::poll(fds, 3, 1000) < 0 && errno != EINTR) break;
      if (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) remoteEnded = true;
    }
    // What libssh holds (the end of the stream) goes out while it can.
    for (int i = 0; i < 20 && OutputPending() && !pumpStop.load(); ++i) {
      pollfd out{libsshFd, POLLOUT, 0};
      ::poll(&out, 1, 50);
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  void StopPump() noexcept {
    if (!pump.joinable()) return;
    pumpStop.store(true);
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite.Get(), &one, 1);
    pump.join();
    forwardEnd.Reset();
    wakeRead.Reset();
    wakeWrite.Reset();
  }

  // ------------------------------------------------------------- closing
  void Goodbye(int timeoutMs) {
    StopPump();
    if (!session || broken || !open) return;
    deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (channel) ssh_channel_close(channel);
    // What libssh still holds goes out before the disconnect message.
    while (OutputPending()) WaitIo("the SSH goodbye");
    ssh_disconnect(session);
    // It has freed the channels and forgotten (not closed) the descriptor.
    channel = nullptr;
    forward = nullptr;
    libsshCloses = false;
  }

  void CloseNow() noexcept {
    StopPump();
    open = false;
    broken = true;
    relay.reset();
    if (forward) ssh_channel_free(std::exchange(forward, nullptr));
    if (channel) ssh_channel_free(std::exchange(channel, nullptr));
    if (session) ssh_free(std::exchange(session, nullptr));
    if (libsshFd >= 0 && !libsshCloses) ::close(libsshFd);
    libsshFd = -1;
    socket.Close();
  }

  SshMethods methods;
  std::optional<KexInit> server;
};

SshTransport::SshTransport(SshSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

SshTransport::~SshTransport() = default;

void SshTransport::Open() {
  try {
    impl_->Open();
    methods_ = impl_->methods;
  } catch (...) {
    impl_->CloseNow();
    throw;
  }
}

platform::UniqueFd SshTransport::Forward(const std::string& host, int port) {
  return impl_->Forward(host, port);
}

bool SshTransport::Usable() const { return impl_->open && !impl_->broken; }

void SshTransport::Goodbye(int timeoutMs) { impl_->Goodbye(timeoutMs); }

void SshTransport::CloseNow() noexcept { impl_->CloseNow(); }

size_t SshTransport::Send(const char* data, size_t size) {
  Impl& impl = *impl_;
  if (!impl.open || impl.broken) throw RemoteError(Kind::Connection, "the SSH connection is closed");
  const auto count = static_cast<uint32_t>(std::min<size_t>(size, INT_MAX / 2));
  const int n = ssh_channel_write(impl.channel, data, count);
  if (n < 0) impl.Fail("sending to the server failed: " + impl.LibraryError());
  // Nothing taken with the window open: libssh is busy (a new key
  // exchange); waiting for input lets it finish.
  impl.sendStalled = n == 0 && count > 0;
  return static_cast<size_t>(n);
}

bool SshTransport::CanSend() {
  Impl& impl = *impl_;
  return impl.open && !impl.broken && !impl.sendStalled && ssh_channel_window_size(impl.channel) > 0;
}

size_t SshTransport::Receive(char* buffer, size_t size, int waitMs) {
  Impl& impl = *impl_;
  if (!impl.open || impl.broken) throw RemoteError(Kind::Connection, "the SSH connection is closed");
  // libssh raises the channel's window to what one read asks for when that
  // is more than the window and what it holds. The counts asked for are
  // kept below that, but for one read each time half the window has been
  // used: one window adjustment per half window, not one per read.
  const size_t window = impl.settings.receiveWindow;
  const bool grow = impl.consumedSinceGrow >= window / 2 && size >= window;
  const size_t count = grow ? window : std::min(size, window - std::min(window, impl.consumedSinceGrow));
  if (grow) impl.consumedSinceGrow = 0;
  if (count == 0) return 0;
  // libssh waits in its own poll, which also sends what it holds.
  const int n = ssh_channel_read_timeout(impl.channel, buffer, static_cast<uint32_t>(count), 0, waitMs);
  impl.sendStalled = false;
  if (n == SSH_ERROR) impl.Fail("reading from the server failed: " + impl.LibraryError());
  if (n > 0) {
    impl.consumedSinceGrow += static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }
  if (ssh_channel_is_eof(impl.channel) || ssh_channel_is_closed(impl.channel)) {
    impl.Fail("the server closed the SFTP channel");
  }
  if (!ssh_is_connected(impl.session))
    impl.Fail("the connection to the server was lost: " + impl.LibraryError());
  return 0;
}

}  // namespace wendmark::sftp
