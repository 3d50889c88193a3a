// The FTP/FTPS client: one control connection, passive data connections,
// explicit or implicit TLS.
//
// Reading list: RFC 959 (FTP; ABOR 4.1.3, replies 4.2), RFC 2228 (AUTH, PBSZ,
// PROT), RFC 2389 (FEAT, OPTS), RFC 2428 (EPSV), RFC 2577 (FTP security: the
// bounce attack), RFC 3659 (SIZE, REST STREAM, MLSD), RFC 4217 (FTP over TLS).
#include "engine/ftp/ftp_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "engine/ftp/features.h"
#include "engine/ftp/tls.h"

namespace wendmark::ftp {
namespace {

using Kind = RemoteError::Kind;
using Clock = std::chrono::steady_clock;

// Data moves in blocks of this size when nothing asks for smaller ones:
// large enough that per-block costs (callbacks, system calls) vanish beside
// the copying, small enough to stay in the CPU cache; 1 MiB blocks made each
// page-cache write several times slower on our test machines.
constexpr size_t kBlockSize = size_t{256} << 10;
// TLS downloads hand the file smaller blocks, each written while it is still
// in the CPU cache: against 256 KiB, 64 KiB blocks cut the kernel's copy into
// the page cache by about half (1 GiB, paired runs), and with the TLS layer's
// larger read buffer take fewer system calls per MiB, not more. Plain ones
// keep 256 KiB blocks (a block is what the receive calls have brought so
// far): 64 KiB blocks took twice the calls.
constexpr size_t kTlsDownloadBlockSize = size_t{64} << 10;

// Preliminary replies (1xx) a command may bring before its final one; a
// server that sends more is not answering.
constexpr int kMaxPreliminaryReplies = 16;

bool IsPositive(const FtpReply& r) { return r.code >= 200 && r.code < 300; }
bool IsPreliminary(const FtpReply& r) { return r.code >= 100 && r.code < 200; }

RemoteError ReplyError(const FtpReply& r) { return RemoteError(Kind::Reply, r.text, r.code); }

// A command argument must stay one line: a CR or LF from a remote listing or
// a user's text would otherwise smuggle in a second command.
void CheckArgument(const std::string& value, const char* what) {
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw RemoteError(Kind::Argument, std::string(what) + " contains a line break or NUL and cannot be sent");
  }
}

// A passive data connection: the plain socket, and TLS over it when the
// data channel is protected. Torn down TLS first.
class DataConnection {
 public:
  DataConnection(net::Socket socket, int timeoutMs)
      : socket_(std::move(socket)),
        plain_(std::make_unique<net::PlainStream>(socket_, timeoutMs)),
        timeoutMs_(timeoutMs) {}
  // A stream of a transport that is not TCP: no TLS.
  DataConnection(std::unique_ptr<net::Stream> stream, int timeoutMs)
      : plain_(std::move(stream)), timeoutMs_(timeoutMs) {}
  DataConnection(const DataConnection&) = delete;
  DataConnection& operator=(const DataConnection&) = delete;

  void StartTls(const TlsContext& context, const std::string& host, SslSessionPtr session) {
    if (!socket_.IsOpen()) throw RemoteError(Kind::Tls, "TLS needs a network connection");
    tls_ = std::make_unique<TlsStream>(context, socket_, host, std::move(session), timeoutMs_);
  }
  bool SessionReused() const { return tls_ && tls_->SessionReused(); }
  net::Stream& stream() { return tls_ ? static_cast<net::Stream&>(*tls_) : *plain_; }

  // After a download or listing has read the end of the data: answer the
  // server's close_notify with ours, then close.
  void FinishReceiving() {
    if (tls_) tls_->ShutdownNoWait();
    Close();
  }
  // After an upload: close_notify, wait for the server's, then close. Closing
  // right after our close_notify loses the end of the data on TLS 1.3 under
  // load (vsftpd: "426 Failure reading network stream").
  void FinishSending() {
    if (tls_) tls_->ShutdownAndWait();
    Close();
  }
  // Abandoned (error or stop): no shutdown, no waiting.
  void Close() {
    tls_.reset();
    plain_.reset();
    socket_.Close();
  }

 private:
  net::Socket socket_;
  std::unique_ptr<net::Stream> plain_;
  int timeoutMs_;
  std::unique_ptr<TlsStream> tls_;
};

// Reads one block: waits for the first bytes, then takes whatever else is
// already there, up to `size`. 0 only at the end of the stream.
size_t FillBlock(net::Stream& stream, char* buffer, size_t size) {
  size_t n = stream.Read(buffer, size);
  while (n > 0 && n < size) {
    const size_t more = stream.ReadNow(buffer + n, size - n);
    if (more == 0) break;
    n += more;
  }
  return n;
}

// A listing must keep moving: a server that trickles it (a byte every few
// seconds, each read well within the time-out) is given up once less than
// 1 KiB came in a whole window.
class StallCheck {
 public:
  explicit StallCheck(int windowMs) : window_(std::chrono::milliseconds(windowMs)) {}
  void Received(size_t n) {
    bytes_ += n;
    const auto now = Clock::now();
    if (now - start_ < window_) return;
    if (bytes_ < kMinBytes) {
      throw RemoteError(
          RemoteError::Kind::Connection,
          "the server sent less than 1 KiB of the listing in " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(window_).count()) + " ms");
    }
    start_ = now;
    bytes_ = 0;
  }

 private:
  static constexpr size_t kMinBytes = 1024;
  std::chrono::steady_clock::duration window_;
  std::chrono::steady_clock::time_point start_ = Clock::now();
  size_t bytes_ = 0;
};

// The size of the next block: the observer's share up to `largest`, never 0.
size_t NextBlock(TransferObserver* observer, size_t largest = kBlockSize) {
  if (!observer) return largest;
  return std::clamp<size_t>(observer->MaxBlock(), 1, largest);
}

}  // namespace

struct FtpClient::Impl {
  // The session's state, changed only by SetState().
  enum class State { Closed, Connected, LoggedIn };

  // What this server has shown it cannot do, so the next command does not ask
  // again. Reset with every connection.
  struct Refusals {
    // EPSV answered 500/502: older servers and some NAT gateways that rewrite
    // only PASV replies; from then on PASV.
    bool epsv = false;
    // MLSD answered 500/502 although FEAT listed MLST (seen behind proxies
    // that pass FEAT through unchanged); from then on LIST.
    bool mlsd = false;
    // SIZE answered 500/502: servers without RFC 3659; Size() is -1 then.
    bool size = false;
  };

  explicit Impl(FtpClient& owner) : o(owner) {}

  FtpClient& o;  // the settings
  State state = State::Closed;

  // Layers of the control connection, torn down in reverse order.
  net::Socket control;
  std::unique_ptr<net::Stream> plain;  // over `control`, or the transport's
  std::unique_ptr<TlsContext> tlsContext;
  std::unique_ptr<TlsStream> tls;
  net::Stream* stream = nullptr;  // tls or plain
  ReplyReader reader;
  net::SocketAddress peer;

  ServerFeatures features;
  bool featuresKnown = false;
  Refusals refused;
  bool binaryType = false;   // TYPE I in force
  bool protectData = false;  // PROT P accepted
  SslSessionPtr keptSession;
  bool lastDataReused = false;
  bool resyncing = false;  // the user's stop does not end these waits
  // The folder the connection is in, as the last PWD said or the last CWD
  // to an absolute path named it; empty when not known.
  std::string knownDir;
  std::vector<char> block;

  // ------------------------------------------------------------- state

  void SetState(State next) {
    state = next;
    if (next == State::Closed) {
      // Reverse order of the layers: TLS, then the socket.
      stream = nullptr;
      tls.reset();
      plain.reset();
      control.Close();
      reader.Reset();
      keptSession.reset();
      featuresKnown = false;
      features = {};
      refused = {};
      binaryType = false;
      protectData = false;
      knownDir.clear();
    }
  }

  // The connection is lost or cannot be trusted to be in step: close it.
  void Drop() { SetState(State::Closed); }

  // An orderly close after QUIT: close_notify without waiting (vsftpd
  // closes after "221" without one, and that is normal).
  void CloseOrderly() {
    if (tls) tls->ShutdownNoWait();
    SetState(State::Closed);
  }

  void Trace(std::string_view line) {
    if (o.OnTrace) o.OnTrace(line);
  }

  void RequireSession() const {
    if (state == State::Closed) throw RemoteError(Kind::Connection, "Not connected");
  }

  // ---------------------------------------------------- control channel

  // Runs I/O on the control connection. A failure there (network, TLS, a
  // malformed reply, a wait given up) leaves the connection out of step with
  // the server, so the session ends with it.
  template <typename Body>
  auto OnControl(Body&& body) -> decltype(body()) {
    try {
      return body();
    } catch (const FtpProtocolError& e) {
      Drop();
      throw RemoteError(Kind::Connection, std::string("Malformed reply from the server: ") + e.what());
    } catch (const RemoteError& e) {
      Drop();
      if (e.IsStop()) throw RemoteError(Kind::Stopped, "Stopped while waiting for the server's reply");
      throw;
    }
  }

  // The control connection's waits end when the owner gives up, or when the
  // user stops, except while a transfer is being cleaned up after.
  bool ControlStopped() const {
    if (o.Abandoned && o.Abandoned()) return true;
    return !resyncing && o.Interrupted && o.Interrupted();
  }

  void Send(const std::string& command) {
    // Commands are built from checked arguments; this is the last guard.
    CheckArgument(command, "The command");
    if (!stream) throw RemoteError(Kind::Connection, "Not connected");
    const bool isPass = command.rfind("PASS ", 0) == 0;
    Trace(isPass ? std::string_view("PASS ****") : std::string_view(command));
    std::string line = command;
    line += "\r\n";
    OnControl([&] { stream->Write(line.data(), line.size()); });
  }

  // The next reply, which must be whole by `deadline`. A 421 means the
  // server is closing the session: it is closed here, and the reply thrown.
  FtpReply ReadReply(Clock::time_point deadline) {
    if (!stream) throw RemoteError(Kind::Connection, "Not connected");
    FtpReply reply = OnControl([&] {
      control.SetDeadline(
          deadline, "the server's reply did not arrive within " + std::to_string(o.ReadTimeoutMs) + " ms");
      struct Clear {
        net::Socket& s;
        ~Clear() { s.ClearDeadline(); }
      } clear{control};
      for (;;) {
        if (std::optional<FtpReply> next = reader.Next()) return std::move(*next);
        char buffer[4096];
        const size_t n = stream->Read(buffer, sizeof buffer);
        if (n == 0) throw net::NetworkError("The server closed the control connection");
        reader.Feed(std::string_view(buffer, n));
      }
    });
    Trace(reply.text);
    if (reply.code == 421) {
      Drop();
      throw ReplyError(reply);
    }
    return reply;
  }

  Clock::time_point ReplyDeadline() const {
    return Clock::now() + std::chrono::milliseconds(o.ReadTimeoutMs);
  }

  FtpReply ReadReply() { return ReadReply(ReplyDeadline()); }

  // The final reply to a command, after at most a few preliminary 1xx
  // replies, all within one deadline.
  FtpReply ReadFinalReply() {
    const Clock::time_point deadline = ReplyDeadline();
    FtpReply reply = ReadReply(deadline);
    for (int preliminary = 0; IsPreliminary(reply); ++preliminary) {
      if (preliminary == kMaxPreliminaryReplies) {
        Drop();
        throw RemoteError(
            Kind::Connection,
            "The server sent more than " + std::to_string(kMaxPreliminaryReplies) + " preliminary replies");
      }
      reply = ReadReply(deadline);
    }
    return reply;
  }

  FtpReply Command(const std::string& command) {
    Send(command);
    return ReadFinalReply();
  }

  // A command that must end in a 2xx reply.
  FtpReply CommandPositive(const std::string& command) {
    FtpReply reply = Command(command);
    if (!IsPositive(reply)) throw ReplyError(reply);
    return reply;
  }

  void ReadFeatures() {
    const FtpReply reply = Command("FEAT");
    if (IsPositive(reply)) {
      features = ParseFeatures(reply.text);
      featuresKnown = true;
    }
    // Refused: a server without RFC 2389 (or one that wants the login
    // first, asked again then) has no extensions to offer.
  }

  void EnsureBinary() {
    if (binaryType) return;
    CommandPositive("TYPE I");
    binaryType = true;
  }

  // ------------------------------------------------------------- connect

  void Connect() {
    if (state != State::Closed) Drop();
    try {
      ConnectSteps();
    } catch (...) {
      Drop();
      throw;
    }
  }

  void ConnectSteps() {
    if (o.Port < 0 || o.Port > 65535) throw net::NetworkError("Invalid port " + std::to_string(o.Port));
    const uint16_t port = static_cast<uint16_t>(o.Port == 0 ? 21 : o.Port);
    if (o.Tls != TlsMode::None) {
      CertificatePolicy policy;
      policy.trustSelfSigned = o.TrustSelfSignedCertificate;
      policy.ignoreValidity = o.IgnoreServerCertificateValidity;
      policy.ignoreConstraints = o.IgnoreServerCertificateConstraints;
      policy.decide = o.DecideCertificate;
      tlsContext = std::make_unique<TlsContext>(policy, o.LimitToTls12);
    } else {
      tlsContext.reset();
    }
    if (o.Transport) {
      if (o.Tls != TlsMode::None) throw RemoteError(Kind::Tls, "TLS needs a network connection");
      plain = o.Transport->ConnectControl();
    } else {
      control = net::Socket::Connect(
          o.HostName, port, o.ConnectTimeoutMs, [this] { return ControlStopped(); }, o.Resolver);
      // Commands are small and each waits for its reply.
      control.SetNoDelay();
      peer = control.Peer();
      plain = std::make_unique<net::PlainStream>(control, o.ReadTimeoutMs);
    }
    stream = plain.get();
    SetState(State::Connected);
    if (o.Tls == TlsMode::Implicit) StartControlTls();

    const FtpReply greeting = ReadFinalReply();  // "120 ready in n minutes" is followed by 220
    if (greeting.code != 220) throw ReplyError(greeting);
    // Explicit TLS asks for the features once the channel is protected.
    if (o.Tls != TlsMode::Explicit) ReadFeatures();
  }

  void StartControlTls() {
    tls = std::make_unique<TlsStream>(*tlsContext, control, o.HostName, nullptr, o.ReadTimeoutMs);
    stream = tls.get();
  }

  void Login() {
    RequireSession();
    CheckArgument(o.Username, "The user name");
    CheckArgument(o.Password, "The password");
    if (o.Tls == TlsMode::Explicit && !tls) {
      const FtpReply reply = Command("AUTH TLS");
      // The user asked for TLS: without it the name and password never go
      // out in clear text.
      if (reply.code != 234) throw ReplyError(reply);
      // Bytes that came after the 234 were sent before TLS and could have
      // been injected by anyone on the path: they may not be read as replies.
      if (reader.HasPartial()) {
        Drop();
        throw RemoteError(Kind::Connection, "Data after the AUTH TLS reply, before the handshake");
      }
      OnControl([&] { StartControlTls(); });
      ReadFeatures();
    }

    FtpReply reply = Command("USER " + o.Username);
    if (reply.code == 331) reply = Command("PASS " + o.Password);
    if (reply.code != 230 && reply.code != 202) throw ReplyError(reply);
    SetState(State::LoggedIn);

    if (tls && o.EncryptDataChannel) {
      CommandPositive("PBSZ 0");
      CommandPositive("PROT P");
      protectData = true;
    }
    if (!featuresKnown) ReadFeatures();
    if (o.UseUTF8 && features.utf8) {
      // Optional: names are sent as UTF-8 whatever the answer.
      Command("OPTS UTF8 ON");
    }
    EnsureBinary();
  }

  void Disconnect() {
    if (state == State::Closed) return;
    std::optional<RemoteError> failure;
    try {
      const FtpReply reply = Command("QUIT");
      if (!IsPositive(reply)) failure.emplace(ReplyError(reply));
    } catch (const RemoteError& e) {
      failure.emplace(e);
    }
    if (state != State::Closed) CloseOrderly();
    if (failure) throw *failure;
  }

  // -------------------------------------------------------- data channel

  // EPSV, or PASV where EPSV was refused, then a connection to the control
  // connection's peer. The address a PASV reply names is never used: it
  // would let a server aim us at a third host (the FTP bounce attack).
  std::unique_ptr<DataConnection> OpenData(const net::StopCheck& stop) {
    std::optional<uint16_t> port;
    if (!refused.epsv) {
      const FtpReply reply = Command("EPSV");
      if (reply.code == 229) {
        port = ParseEpsvReply(reply.text);
        if (!port) throw ReplyError(reply);
      } else if (reply.code == 500 || reply.code == 501 || reply.code == 502 || reply.code == 504) {
        refused.epsv = true;
      } else {
        throw ReplyError(reply);
      }
    }
    if (!port) {
      const FtpReply reply = Command("PASV");
      if (reply.code != 227) throw ReplyError(reply);
      port = ParsePasvReply(reply.text);
      if (!port) throw ReplyError(reply);
    }
    try {
      if (o.Transport)
        return std::make_unique<DataConnection>(o.Transport->ConnectData(*port), o.ReadTimeoutMs);
      return std::make_unique<DataConnection>(
          net::Socket::Connect(peer.WithPort(*port), o.ConnectTimeoutMs, stop), o.ReadTimeoutMs);
    } catch (const RemoteError& e) {
      // Nothing is pending on the control connection yet.
      if (e.IsStop()) throw;
      throw RemoteError(e.kind(), std::string("Data connection failed: ") + e.what());
    }
  }

  // A copy of the control connection's session for one data connection.
  // Taken from the control connection each time: after the login a TLS 1.3
  // ticket has arrived, and each copy is used once (OpenSSL marks a resumed
  // TLS 1.3 session as used).
  SslSessionPtr SessionForData() {
    SslSessionPtr current = tls->Session();
    if (current && SSL_SESSION_is_resumable(current.get()) == 1) keptSession = std::move(current);
    if (!keptSession) return nullptr;
    return SslSessionPtr(SSL_SESSION_dup(keptSession.get()));
  }

  // Sends REST (when restartAt > 0) and the transfer command, and reads its
  // preliminary reply. A refusal closes the data connection unused.
  void StartTransfer(const std::string& command, int64_t restartAt) {
    if (restartAt > 0) {
      const FtpReply rest = Command("REST " + std::to_string(restartAt));
      if (rest.code != 350) throw ReplyError(rest);
    }
    Send(command);
    const FtpReply reply = ReadReply();
    if (!IsPreliminary(reply)) throw ReplyError(reply);
  }

  // Runs the part of a transfer that moves data, then reads the transfer's
  // final reply. On failure: close the data connection, bring the control
  // connection back in step, then throw what went wrong, marked as having
  // happened during the transfer.
  template <typename Body>
  void MoveData(DataConnection& data, Body&& body) {
    std::optional<RemoteError> failure;
    try {
      if (protectData) {
        // After the 150: vsftpd starts its side of the handshake only then.
        data.StartTls(*tlsContext, o.HostName, SessionForData());
        lastDataReused = data.SessionReused();
      }
      body(data.stream());
    } catch (const RemoteError& e) {
      failure.emplace(e);
    } catch (const std::exception& e) {
      failure.emplace(Kind::LocalFile, e.what());
    }
    if (failure) {
      data.Close();
      Resynchronise(*failure);
      throw failure->MarkDuringTransfer();
    }
    try {
      const FtpReply reply = ReadFinalReply();
      if (!IsPositive(reply)) throw ReplyError(reply);
    } catch (RemoteError& e) {
      throw e.MarkDuringTransfer();
    }
  }

  // After an abandoned transfer: ABOR, then every reply still pending, read
  // within the time-out. How many there are cannot be told from their codes:
  // vsftpd answers the transfer and ABOR apart (426 or 226, then 225),
  // pure-ftpd with one "226" for both, others with 426 then 226. So once the
  // first final reply is in, a NOOP follows, and everything before its 200
  // belongs to the transfer or to ABOR. If the replies do not come in time the
  // session is dropped: a late reply must never be taken as the answer to the
  // next command.
  void Resynchronise(const RemoteError& failure) {
    constexpr int kMaxStrayReplies = 16;
    resyncing = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{resyncing};
    try {
      Send("ABOR");
      ReadFinalReply();
      Send("NOOP");
      for (int i = 0;; ++i) {
        if (i == kMaxStrayReplies) throw net::NetworkError("too many replies after ABOR");
        if (ReadReply().code == 200) break;
      }
    } catch (const RemoteError& e) {
      Drop();
      if (failure.IsStop()) return;  // the stop is what the user is told
      throw RemoteError(failure.kind(),
                        std::string(failure.what()) + "; the control connection did not recover: " + e.what(),
                        failure.ReplyCode());
    }
  }

  char* Block() {
    if (block.empty()) block.resize(kBlockSize);
    return block.data();
  }

  // A data connection's waits end on the owner's or the user's stop.
  net::StopCheck DataStop(TransferObserver* observer) const {
    net::StopCheck abandoned = o.Abandoned;
    return [abandoned, observer] {
      return (abandoned && abandoned()) || (observer && observer->StopRequested());
    };
  }

  void Download(const std::string& path, DataSink& sink, int64_t restartAt, TransferObserver& observer) {
    CheckArgument(path, "The path");
    RequireSession();
    EnsureBinary();
    std::unique_ptr<DataConnection> data = OpenData(DataStop(&observer));
    StartTransfer("RETR " + path, restartAt);
    char* buffer = Block();
    const size_t largest = protectData ? kTlsDownloadBlockSize : kBlockSize;
    MoveData(*data, [&](net::Stream& in) {
      sink.Begin();  // the server has agreed to send
      int64_t received = 0;
      while (const size_t n = FillBlock(in, buffer, NextBlock(&observer, largest))) {
        sink.Write(buffer, n);
        received += static_cast<int64_t>(n);
        observer.Progress(0, received);
      }
      observer.Progress(received, received);
      data->FinishReceiving();
    });
  }

  void Upload(DataSource& source, const std::string& path, int64_t restartAt, int64_t total,
              TransferObserver& observer) {
    CheckArgument(path, "The path");
    RequireSession();
    EnsureBinary();
    std::unique_ptr<DataConnection> data = OpenData(DataStop(&observer));
    StartTransfer("STOR " + path, restartAt);
    char* buffer = Block();
    const int64_t announced = total > 0 ? total : 0;
    MoveData(*data, [&](net::Stream& out) {
      // An empty upload still runs the TLS handshake and shutdown: vsftpd
      // ends the session ("500 OOPS") when a data connection skips them.
      observer.Progress(announced, 0);
      int64_t sent = 0;
      while (const size_t n = source.Read(buffer, NextBlock(&observer))) {
        out.Write(buffer, n);
        sent += static_cast<int64_t>(n);
        observer.Progress(announced, sent);
      }
      data->FinishSending();
    });
  }

  // The folder is entered first and listed without an argument: LIST takes
  // a path and no options (RFC 959), but some servers hand the argument to
  // ls, which splits it at blanks and expands wildcards (inetutils ftpd).
  std::vector<FtpListEntry> List(const std::string& path) {
    CheckArgument(path, "The path");
    RequireSession();
    if (!path.empty() && path != knownDir) ChangeDir(path);
    bool mlsd = features.mlst && !refused.mlsd;
    for (;;) {
      std::unique_ptr<DataConnection> data = OpenData(DataStop(nullptr));
      try {
        // Plain LIST, without "-a": servers that do not imitate ls read
        // "-a" as a name and answer 550 or an empty listing.
        StartTransfer(mlsd ? "MLSD" : "LIST", 0);
      } catch (const RemoteError& e) {
        if (!mlsd || !e.IsReply() || (e.ReplyCode() != 500 && e.ReplyCode() != 502)) throw;
        refused.mlsd = true;
        mlsd = false;
        continue;
      }
      std::vector<FtpListEntry> entries;
      std::optional<std::string> unreadable;
      MoveData(*data, [&](net::Stream& in) {
        ListingParser parser(mlsd);
        char* buffer = Block();
        StallCheck stall(o.ListingStallMs);
        try {
          while (const size_t n = FillBlock(in, buffer, kBlockSize)) {
            parser.Feed(std::string_view(buffer, n));
            stall.Received(n);
          }
          entries = parser.Finish();
        } catch (const ListingTooLarge& e) {
          throw RemoteError(Kind::Connection, e.what());
        } catch (const ListingUnreadable& e) {
          unreadable = e.what();  // the transfer itself ended well: its reply is read first
        }
        data->FinishReceiving();
      });
      if (unreadable) throw RemoteError(Kind::Connection, *unreadable);
      return entries;
    }
  }

  void ChangeDir(const std::string& path) {
    CheckArgument(path, "The path");
    RequireSession();
    knownDir.clear();  // whatever happens, the folder is not known for sure
    CommandPositive("CWD " + path);
    if (!path.empty() && path.front() == '/') knownDir = path;
  }

  int64_t Size(const std::string& path) {
    CheckArgument(path, "The path");
    RequireSession();
    if (refused.size) return -1;
    EnsureBinary();
    const FtpReply reply = Command("SIZE " + path);
    if (reply.code == 213) return ParseSizeReply(reply.LastLineText()).value_or(-1);
    if (reply.code == 500 || reply.code == 502) refused.size = true;
    return -1;
  }

  void Abort() {
    RequireSession();
    // Transfers run inside this client's calls and resynchronise before they
    // return, so here no transfer runs: ABOR has one reply (225 or 226).
    FtpReply reply = Command("ABOR");
    // Some servers answer a transfer they still thought open with 426 first.
    if (reply.code == 426) reply = ReadFinalReply();
    if (!IsPositive(reply)) throw ReplyError(reply);
  }
};

FtpClient::FtpClient() : impl_(std::make_unique<Impl>(*this)) {}

FtpClient::~FtpClient() { Close(); }

void FtpClient::Connect() { impl_->Connect(); }

void FtpClient::Login() {
  try {
    impl_->Login();
  } catch (...) {
    // A half-done login leaves nothing to go on with.
    impl_->Drop();
    throw;
  }
}

bool FtpClient::Active() const { return impl_->state != Impl::State::Closed; }

void FtpClient::Disconnect() { impl_->Disconnect(); }

void FtpClient::Close() noexcept {
  // No QUIT here: closing must not wait on the network.
  impl_->Drop();
}

void FtpClient::Noop() {
  impl_->RequireSession();
  impl_->CommandPositive("NOOP");
}

void FtpClient::Abort() { impl_->Abort(); }

bool FtpClient::PeerClosed() const { return impl_->control.IsOpen() && impl_->control.PeerClosed(); }

void FtpClient::ChangeDir(const std::string& path) { impl_->ChangeDir(path); }

std::string FtpClient::GetCurrentDir() {
  impl_->RequireSession();
  const FtpReply reply = impl_->Command("PWD");
  std::optional<std::string> path;
  if (reply.code == 257) path = ParsePwdReply(reply.text);
  if (!path) throw ReplyError(reply);
  impl_->knownDir = *path;
  return std::move(*path);
}

std::vector<FtpListEntry> FtpClient::List(const std::string& path) { return impl_->List(path); }

void FtpClient::MakeDir(const std::string& path) {
  CheckArgument(path, "The path");
  impl_->RequireSession();
  impl_->CommandPositive("MKD " + path);
}

void FtpClient::RemoveDir(const std::string& path) {
  CheckArgument(path, "The path");
  impl_->RequireSession();
  impl_->CommandPositive("RMD " + path);
}

void FtpClient::Delete(const std::string& path) {
  CheckArgument(path, "The path");
  impl_->RequireSession();
  impl_->CommandPositive("DELE " + path);
}

void FtpClient::Rename(const std::string& from, const std::string& to) {
  CheckArgument(from, "The path");
  CheckArgument(to, "The new path");
  impl_->RequireSession();
  // RNFR is answered 350 (more is needed), RNTO then with 250.
  const FtpReply asked = impl_->Command("RNFR " + from);
  if (asked.code != 350) throw ReplyError(asked);
  impl_->CommandPositive("RNTO " + to);
}

void FtpClient::SetPermissions(const std::string& path, int mode) {
  CheckArgument(path, "The path");
  impl_->RequireSession();
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode) & 07777u);
  impl_->CommandPositive("SITE CHMOD " + std::string(octal) + " " + path);
}

int64_t FtpClient::Size(const std::string& path) { return impl_->Size(path); }

void FtpClient::Upload(DataSource& source, const std::string& remotePath, int64_t restartAt, int64_t total,
                       TransferObserver& observer) {
  impl_->Upload(source, remotePath, restartAt, total, observer);
}

void FtpClient::Download(const std::string& remotePath, DataSink& sink, int64_t restartAt,
                         TransferObserver& observer) {
  impl_->Download(remotePath, sink, restartAt, observer);
}

std::string FtpClient::TlsVersion() const { return impl_->tls ? impl_->tls->Version() : std::string(); }

bool FtpClient::LastDataSessionReused() const { return impl_->lastDataReused; }

}  // namespace wendmark::ftp
