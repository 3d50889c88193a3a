// Opening, closing and the error rule of the FTP/FTPS session.
#include <exception>

#include "client/settings/settings.h"
#include "engine/ftp/ftp_client.h"
#include "engine/worker.h"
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

std::unique_ptr<ftp::FtpClient> TFTPWorker::NewFtpClient() {
  auto client = std::make_unique<ftp::FtpClient>();
  if (FOptions.ConfigureFtp) FOptions.ConfigureFtp(*client);
  return client;
}

// Closes an FTP session and its listing connection without a report.
void TFTPWorker::CloseFtpSession() {
  if (!FScFTP) return;
  try {
    if (FScFTP->Active()) FScFTP->Disconnect();
  } catch (...) {
  }
  FScFTP.reset();
  CloseListFTP();
}

void TFTPWorker::DoConnect(TFTPCommand& cmd) {
  if (cmd.Protocol == 1) {
    CloseFtpSession();
    // SFTP sessions arrive with the SSH client; until then the connect fails
    // plainly instead of pretending.
    LogMsg(msg::ConnectFailedWith, {std::string("SFTP is not available in this version")});
    RaiseConnected(false);
    return;
  }

  LogMsg(msg::ConnectingTo, {cmd.Server, std::to_string(cmd.Port)});
  StatusMsg(msg::StatusConnecting);

  CloseFtpSession();

  FTrustSelfSigned = false;
  try {
    FTrustSelfSigned = FOptions.ReadTrustSelfSigned ? FOptions.ReadTrustSelfSigned()
                                                    : settings::ReadFtpTrustSelfSigned();
  } catch (...) {
    FTrustSelfSigned = false;  // an unreadable settings file means no opt-in
  }

  FScFTP = NewFtpClient();
  ftp::FtpClient& c = *FScFTP;
  c.HostName = cmd.Server;
  c.Port = cmd.Port;
  c.Username = cmd.Username;
  c.Password = cmd.Password;
  c.UsePassive = true;
  c.UseUTF8 = true;
  c.Tls = TlsFromCommand(cmd.TLSMode);
  c.EncryptDataChannel = cmd.TLSMode > 0;
  if (FTrustSelfSigned && cmd.TLSMode > 0) {
    c.TrustSelfSignedCertificate = true;
    c.IgnoreServerCertificateValidity = true;
    c.IgnoreServerCertificateConstraints = true;
  }
  c.OnProgress = [this](int64_t total, int64_t current, bool& cancel) { ScFTPProgress(total, current, cancel); };
  c.OnError = [this](int code, const std::string& message, bool& fail) { ScFTPError(code, message, fail); };

  try {
    // The greeting counts as part of the login: a server that refuses us
    // there (421 too many users) fails the connect with its own words.
    FLoginPhase = true;
    struct ClearLoginPhase {
      bool& flag;
      ~ClearLoginPhase() { flag = false; }
    } clear{FLoginPhase};
    c.Connect();
    c.Login();
  } catch (const std::exception& e) {
    std::string text = e.what();
    FScFTP.reset();
    Log(TReportText::Literal(CleanConnectError(text)));
    RaiseConnected(false);
    return;
  }

  FLastActiveTick = Now();
  StatusMsg(msg::Connected);
  LogMsg(msg::LoggedIn);
  RaiseConnected(true);
}

void TFTPWorker::DoDisconnect() {
  if (FScFTP) {
    try {
      if (FScFTP->Active()) FScFTP->Disconnect();
    } catch (const std::exception& e) {
      LogMsg(msg::DisconnectError, {std::string(e.what())});
    }
    FScFTP.reset();
  }
  CloseListFTP();
  StatusMsg(msg::Disconnected);
  RaiseConnected(false);
}

void TFTPWorker::ScFTPError(int errorCode, const std::string& errorMessage, bool& fail) {
  fail = FLoginPhase;
  if (FLoginPhase) return;
  // The reply already starts with its code; the line shows it once.
  const std::string code = std::to_string(errorCode);
  std::string text = errorMessage;
  if (text.size() > code.size() && text.compare(0, code.size(), code) == 0 &&
      (text[code.size()] == ' ' || text[code.size()] == '-')) {
    text.erase(0, code.size() + 1);
  }
  LogMsg(msg::CommandError, {code + " " + text});
}

}  // namespace wendmark
