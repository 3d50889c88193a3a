// Opening, closing and losing the remote session, and the one place where a
// session's error becomes the log's command error line.
#include <exception>

#include "engine/worker_core.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;

namespace {

// Prefixes some FTP and SSH stacks put before a server's reply; the user
// sees the reply alone.
std::string CleanConnectError(std::string text) {
  for (std::string_view prefix : {std::string_view("FTP server error occurred: "),
                                  std::string_view("SSH/SFTP server error occurred: ")}) {
    size_t at = text.find(prefix);
    if (at != std::string::npos) text.erase(at, prefix.size());
  }
  return text;
}

ftp::TlsMode TlsFromCommand(int32_t tlsMode) {
  switch (tlsMode) {
    case 1:
      return ftp::TlsMode::Explicit;
    case 2:
      return ftp::TlsMode::Implicit;
    default:
      return ftp::TlsMode::None;
  }
}

}  // namespace

// Fixed, untranslated log line of a host key met for the first time, worded
// as OpenSSH words it so that the user can compare it with the server's.
constexpr std::string_view kHostKeyStoredText = "Host key of %s stored: %s key fingerprint is %s";

RemoteSession* WorkerCore::Session() const {
  if (FScFTP) return FScFTP.get();
  return FScSFTP.get();
}

bool WorkerCore::SessionActive() const { return Session() && Session()->Active(); }

// A refused command, and any failure of a call that moves data, is logged as
// the server or the transfer put it, before the handler's own line.
void WorkerCore::LogCommandError(const RemoteError& e, bool transferCall) {
  if (e.IsReply() || transferCall) LogMsg(msg::CommandError, {e.CodeAndText()});
}

namespace {

// Says goodbye while the session can still hear it, then drops it; nothing
// is reported.
template <typename Session>
void EndQuietly(std::unique_ptr<Session>& session) {
  if (!session) return;
  try {
    if (session->Active()) session->Disconnect();
  } catch (...) {
  }
  session.reset();
}

}  // namespace

// Closes an FTP session and its listing connection without a report.
void WorkerCore::CloseFtpSession() { EndQuietly(FScFTP); }

void WorkerCore::CloseSftpSession() { EndQuietly(FScSFTP); }

// The server ended the session, or its connection was lost: the window must
// know at once.
void WorkerCore::ReportSessionLost() {
  if (FScFTP) FScFTP->Close();
  FScFTP.reset();
  if (FScSFTP) FScSFTP->Close();
  FScSFTP.reset();
  StatusMsg(msg::Disconnected);
  RaiseConnected(false);
}

void WorkerCore::DoConnect(TFTPCommand& cmd) {
  if (cmd.Protocol == 1) {
    CloseFtpSession();
    DoConnectSFTP(cmd);
    return;
  }

  LogMsg(msg::ConnectingTo, {cmd.Server, std::to_string(cmd.Port)});
  StatusMsg(msg::StatusConnecting);

  CloseFtpSession();
  CloseSftpSession();

  FTrustSelfSigned = false;
  try {
    FTrustSelfSigned = FOptions.ReadTrustSelfSigned && FOptions.ReadTrustSelfSigned();
  } catch (...) {
    FTrustSelfSigned = false;  // an unreadable setting means no opt-in
  }

  ftp::FtpSessionSettings settings;
  settings.host = cmd.Server;
  settings.port = cmd.Port;
  settings.user = cmd.Username;
  settings.password = cmd.Password;
  settings.tls = TlsFromCommand(cmd.TLSMode);
  settings.trustSelfSigned = FTrustSelfSigned;
  settings.connectTimeoutMs = FOptions.FtpConnectTimeoutMs;
  settings.readTimeoutMs = FOptions.FtpReadTimeoutMs;
  settings.listingStallMs = FOptions.ListingStallMs;
  settings.abandoned = [this] { return FTerminated.load(); };
  settings.interrupted = [this] { return FTransferLoop && FCancelRequested.load(); };
  if (hooks.resolver) settings.resolver = hooks.resolver;

  FRemoteDir.clear();  // read from the server at the first listing
  FScFTP = std::make_unique<ftp::FtpSession>(std::move(settings));
  try {
    // The greeting counts as part of the login: a server that refuses us
    // there (421 too many users) fails the connect with its own words.
    FScFTP->Open();
  } catch (const std::exception& e) {
    FScFTP.reset();
    Log(TReportText::Literal(CleanConnectError(e.what())));
    RaiseConnected(false);
    return;
  }

  // The listing connection's login overlaps the first listing instead of
  // delaying it.
  FScFTP->StartListingConnection();
  FFirstListOnSession = FScFTP->ListingConnectionStarting();

  FLastActiveTick = Now();
  StatusMsg(msg::Connected);
  LogMsg(msg::LoggedIn);
  RaiseConnected(true);
}

void WorkerCore::DoDisconnect() {
  CloseSftpSession();
  if (FScFTP) {
    try {
      if (FScFTP->Active()) FScFTP->Disconnect();
    } catch (const std::exception& e) {
      LogMsg(msg::DisconnectError, {std::string(e.what())});
    }
    FScFTP.reset();
  }
  StatusMsg(msg::Disconnected);
  RaiseConnected(false);
}

bool WorkerCore::ScSSHServerKeyValidate(const sftp::ServerHostKey& key, sftp::HostKeyCheck check) {
  if (check != sftp::HostKeyCheck::NotFound) return false;
  FScFileStorage->Store(key);
  Log(TReportText::Literal(lang::Format(kHostKeyStoredText, key.host, key.typeName, key.fingerprint)));
  return true;
}

void WorkerCore::DoConnectSFTP(TFTPCommand& cmd) {
  LogMsg(msg::ConnectingSftpTo, {cmd.Server, std::to_string(cmd.Port)});
  StatusMsg(msg::StatusConnecting);
  CloseSftpSession();

  if (!FScFileStorage) {
    try {
      FScFileStorage = std::make_unique<sftp::HostKeyStore>(FOptions.KeyFolder);
    } catch (const std::exception& e) {
      // Without a place for host keys no server can be checked. The window
      // is told, so that it does not wait for a connect that never comes.
      LogMsg(msg::CommandError, {std::string(e.what())});
      StatusMsg(msg::Disconnected);
      RaiseConnected(false);
      return;
    }
  }

  sftp::SftpSessionSettings settings;
  settings.host = cmd.Server;
  settings.port = cmd.Port;
  settings.user = cmd.Username;
  settings.password = cmd.Password;
  settings.connectTimeoutMs = FOptions.FtpConnectTimeoutMs;
  settings.readTimeoutMs = FOptions.FtpReadTimeoutMs;
  settings.abandoned = [this] { return FTerminated.load(); };
  if (hooks.resolver) settings.resolver = hooks.resolver;
  settings.checkHostKey = [this](const sftp::ServerHostKey& key) { return FScFileStorage->Check(key); };
  settings.acceptHostKey = [this](const sftp::ServerHostKey& key, sftp::HostKeyCheck check) {
    return ScSSHServerKeyValidate(key, check);
  };

  FRemoteDir = "/";  // listings start at the server's root
  auto session = std::make_unique<sftp::SftpSession>(std::move(settings));
  try {
    session->Open();
  } catch (const std::exception& e) {
    LogMsg(msg::ConnectFailedWith, {std::string(e.what())});
    StatusMsg(msg::Disconnected);
    RaiseConnected(false);
    return;
  }
  FScSFTP = std::move(session);
  FLastActiveTick = Now();
  StatusMsg(msg::Connected);
  LogMsg(msg::LoggedIn);
  RaiseConnected(true);
}

}  // namespace wendmark
