/*
 * Carries out remote file operations over one SSH login by passing them to an SftpClient that runs
 * on an SshTransport. Impl owns both, along with the transports of the jump hosts. Opening builds
 * the chain from the first jump host outward, then the server's transport, then the client;
 * CloseNow takes it down in reverse. File operations get the client through Impl::Client, which
 * throws a Connection error unless Open has succeeded and both layers are still usable.
 */
#include "engine/sftp/sftp_session.h"

#include <limits>
#include <utility>

#include "engine/sftp/sftp_client.h"

namespace wendmark::sftp {

namespace {

using Kind = RemoteError::Kind;

// How long the goodbye may take.
constexpr int kCloseTimeoutMs = 3000;

// Trailing slashes go first, so "/srv/data/" gives "data". The loop leaves one character, so "//"
// gives "/" rather than an empty name; a path without a slash comes back whole.
std::string LastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

}  // namespace

struct SftpSession::Impl {
  explicit Impl(SftpSessionSettings s) : settings(std::move(s)) {}

  SftpSessionSettings settings;
  // The jump hosts' connections, first hop first; each carries the next.
  std::vector<std::unique_ptr<SshTransport>> hops;
  // Declaration order matters: members are destroyed in reverse, so the client goes before the
  // transport it was built on, and that before the hops that carry it.
  std::unique_ptr<SshTransport> transport;
  std::unique_ptr<SftpClient> client;
  // Set last in Open and cleared first in CloseNow, so a half-built session counts as closed.
  bool open = false;

  bool Stopped() const {
    return (settings.abandoned && settings.abandoned()) || (settings.interrupted && settings.interrupted());
  }

  // The transport is dereferenced only after `open` and `client` have been tested, since Open sets
  // those once the transport exists.
  SftpClient& Client() {
    if (!open || !client || !client->Usable() || !transport->Usable()) {
      throw RemoteError(Kind::Connection, "the SFTP session is not connected");
    }
    return *client;
  }

  void Open() {
    SftpClient::Options options;
    options.readTimeoutMs = settings.readTimeoutMs;
    // Holds `this`, so the Impl must stay at one address while the transports and the client live;
    // the session keeps it behind a unique_ptr.
    options.stop = [this] { return Stopped(); };

    SshSettings ssh;
    ssh.host = settings.host;
    ssh.port = settings.port;
    ssh.user = settings.user;
    ssh.password = settings.password;
    ssh.connectTimeoutMs = settings.connectTimeoutMs;
    ssh.readTimeoutMs = settings.readTimeoutMs;
    ssh.stop = options.stop;
    ssh.resolver = settings.resolver;
    ssh.checkHostKey = settings.checkHostKey;
    ssh.acceptHostKey = settings.acceptHostKey;
    ssh.knownHostKeyTypes = settings.knownHostKeyTypes;
    ssh.agentSocket = settings.agentSocket;
    ssh.keyFiles = settings.keyFiles;
    ssh.keyFilesNamed = settings.keyFilesNamed;
    ssh.shownKeyFile = settings.shownKeyFile;
    ssh.keyPassphrases = settings.keyPassphrases;
    ssh.askPassphrase = settings.askPassphrase;
    ssh.passphraseOpened = settings.passphraseOpened;
    ssh.loggedIn = settings.loggedIn;
    ssh.receiveWindow = options.receiveWindow;
    // Comes after the other fields are filled in, because each hop starts as a copy of `ssh`.
    ssh.connection = ThroughJumps(ssh);
    transport = std::make_unique<SshTransport>(std::move(ssh));
    transport->Open();
    client = std::make_unique<SftpClient>(*transport, std::move(options));
    client->Start();
    open = true;
  }

  // Logs in to each jump host in turn, over the forwarding of the one
  // before; the stream that reaches the server, or none without jumps.
  std::shared_ptr<platform::UniqueFd> ThroughJumps(const SshSettings& server) {
    std::shared_ptr<platform::UniqueFd> through;
    for (size_t i = 0; i < settings.jumps.size(); ++i) {
      const SshJumpHost& jump = settings.jumps[i];
      // The copy gives the hop the server's timeouts, stop check and host key checks; address,
      // user and keys are replaced below.
      SshSettings hop = server;
      hop.host = jump.host;
      hop.port = jump.port;
      hop.user = jump.user;
      hop.password.clear();
      hop.passwordLogin = false;
      hop.startSftp = false;
      hop.keyFiles = jump.keyFiles;
      hop.keyFilesNamed = jump.keyFilesNamed;
      if (!jump.useAgent) hop.agentSocket.clear();
      // Replaces the copied callback, so that a hop's login is reported through jumpLoggedIn and
      // the server's alone through loggedIn.
      hop.loggedIn = [this, jump](const std::string& how) {
        if (settings.jumpLoggedIn) settings.jumpLoggedIn(jump, how);
      };
      // Null for the first hop, which has nothing before it.
      hop.connection = through;
      // Stored before Open, so that CloseNow also reaches this hop if its login throws.
      hops.push_back(std::make_unique<SshTransport>(std::move(hop)));
      hops.back()->Open();
      const bool last = i + 1 == settings.jumps.size();
      // With two jumps, the first forwards to the second's host and port, the second to the
      // server's, and that last stream is returned.
      const std::string& nextHost = last ? server.host : settings.jumps[i + 1].host;
      const int nextPort = last ? server.port : settings.jumps[i + 1].port;
      through = std::make_shared<platform::UniqueFd>(hops.back()->Forward(nextHost, nextPort));
    }
    return through;
  }

  // Can run at any stage and more than once: pointers are tested or reset, and an emptied session
  // leaves nothing to do.
  void CloseNow() noexcept {
    open = false;
    client.reset();
    if (transport) transport->CloseNow();
    transport.reset();
    // The server's connection first: each hop carries the one after it.
    while (!hops.empty()) {
      hops.back()->CloseNow();
      hops.pop_back();
    }
  }

  // Says goodbye to the jump hosts after the server, last hop first.
  void GoodbyeToJumps() {
    // The timeout is passed afresh to each hop, so two jumps and the server together are allowed 3
    // x 3000 = 9000 ms.
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) (*hop)->Goodbye(kCloseTimeoutMs);
  }

  // The name is cut from the path asked for, so following a link still yields the link's own name.
  std::optional<RemoteEntry> StatOf(const std::string& path, bool follow) {
    const std::optional<Attributes> attrs = Client().Stat(path, follow);
    if (!attrs) return std::nullopt;
    return SftpClient::EntryOf(LastElement(path), *attrs);
  }
};

SftpSession::SftpSession(SftpSessionSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

SftpSession::~SftpSession() { impl_->CloseNow(); }

// A failure at any step takes down what was already built and passes the exception on unchanged.
void SftpSession::Open() {
  try {
    impl_->Open();
  } catch (...) {
    impl_->CloseNow();
    throw;
  }
}

bool SftpSession::Active() const {
  const Impl& impl = *impl_;
  return impl.open && impl.client && impl.client->Usable() && impl.transport->Usable();
}

// The goodbye is sent only while the session is active, to the server before the hops that carry
// it. Everything is closed afterwards, even when the goodbye throws.
void SftpSession::Disconnect() {
  try {
    if (Active()) {
      impl_->transport->Goodbye(kCloseTimeoutMs);
      impl_->GoodbyeToJumps();
    }
  } catch (...) {
    impl_->CloseNow();
    throw;
  }
  impl_->CloseNow();
}

void SftpSession::Close() noexcept { impl_->CloseNow(); }

const SshMethods& SftpSession::Methods() const {
  // Stands in while there is no transport, before Open or after a close.
  static const SshMethods none;
  return impl_->transport ? impl_->transport->Methods() : none;
}

void SftpSession::KeepAlive() { impl_->Client().Ping(); }

std::string SftpSession::CurrentDir() { return impl_->Client().RealPath("."); }

std::string SftpSession::RealPath(const std::string& path) { return impl_->Client().RealPath(path); }

void SftpSession::ChangeDir(const std::string& path) {
  if (!impl_->Client().CanOpenDir(path)) throw RemoteError(Kind::Reply, "cannot open the folder " + path);
}

std::optional<std::vector<RemoteEntry>> SftpSession::ReadFolder(const std::string& path, bool* openFailed) {
  // Set before Client() is called, so a session that is not connected counts as a failure to open.
  if (openFailed) *openFailed = true;
  return impl_->Client().ReadDir(path, openFailed);
}

std::vector<RemoteEntry> SftpSession::List(const std::string& path) {
  auto entries = ReadFolder(path.empty() ? std::string(".") : path);
  if (!entries) throw RemoteError(Kind::Reply, "cannot open the folder " + path);
  return std::move(*entries);
}

void SftpSession::MakeDir(const std::string& path) { impl_->Client().MakeDir(path); }

void SftpSession::RemoveDir(const std::string& path) { impl_->Client().RemoveDir(path); }

void SftpSession::Delete(const std::string& path) { impl_->Client().Remove(path); }

int64_t SftpSession::Size(const std::string& path) {
  std::optional<Attributes> attrs;
  try {
    attrs = impl_->Client().Stat(path, true);
  } catch (const RemoteError& e) {
    // Only the server's refusal becomes -1; a lost connection still throws, so it is not taken for
    // an unknown size.
    if (e.IsReply()) return -1;
    throw;
  }
  if (!attrs || !attrs->Has(Attributes::kSize) || attrs->size > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(attrs->size);
}

std::optional<RemoteEntry> SftpSession::Stat(const std::string& path) { return impl_->StatOf(path, true); }

std::optional<RemoteEntry> SftpSession::LinkStat(const std::string& path) {
  return impl_->StatOf(path, false);
}

void SftpSession::Rename(const std::string& from, const std::string& to) { impl_->Client().Rename(from, to); }

void SftpSession::SetPermissions(const std::string& path, int mode) {
  Attributes attrs;
  attrs.flags = Attributes::kPermissions;
  // Keeps the low twelve bits, so file type bits are dropped: 0100644 is sent as 0644.
  attrs.permissions = static_cast<uint32_t>(mode) & 07777;
  impl_->Client().SetStat(path, attrs);
}

// Accepts 0 to 4294967295 and throws before asking the server otherwise; a plain cast would turn
// 4294967296 into 0.
void SftpSession::SetModified(const std::string& path, int64_t unixSeconds) {
  // Version 3 carries times as unsigned 32-bit seconds.
  if (unixSeconds < 0 || unixSeconds > std::numeric_limits<uint32_t>::max()) {
    throw RemoteError(Kind::Argument, "the time " + std::to_string(unixSeconds) + " cannot be set over SFTP");
  }
  // Both times go together; the access time is kept as it is.
  const std::optional<Attributes> now = impl_->Client().Stat(path, true);
  if (!now) throw RemoteError(Kind::Reply, "cannot change the time of " + path + ": no such file");
  Attributes attrs;
  attrs.flags = Attributes::kTimes;
  attrs.mtime = static_cast<uint32_t>(unixSeconds);
  // A server that reports no times leaves nothing to keep, so the access time then takes the new
  // modified time.
  attrs.atime = now->Has(Attributes::kTimes) ? now->atime : attrs.mtime;
  impl_->Client().SetStat(path, attrs);
}

void SftpSession::Upload(DataSource& source, const std::string& path, int64_t offset, int64_t total,
                         TransferObserver& observer) {
  impl_->Client().Upload(source, path, offset, total, observer);
}

void SftpSession::Download(const std::string& path, DataSink& sink, int64_t offset,
                           TransferObserver& observer) {
  impl_->Client().Download(path, offset, sink, observer);
}

}  // namespace wendmark::sftp
