// Opening, closing and losing the remote session: the one place that knows
// the concrete sessions.
#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "engine/commands/ssh_target.h"
#include "engine/ftp/certificate_store.h"
#include "engine/ftp/ftp_session.h"
#include "engine/sftp/host_key_store.h"
#include "engine/sftp/sftp_session.h"
#include "engine/sftp/ssh_config.h"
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

// Fixed, untranslated log lines of a host key met for the first time and of
// one that replaced a changed key, worded as OpenSSH words them so that the
// user can compare them with the server's.
constexpr std::string_view kHostKeyStoredText = "Host key of %s stored: %s key fingerprint is %s";
constexpr std::string_view kHostKeyReplacedText = "Host key of %s replaced: %s key fingerprint is %s";
// Fixed, untranslated log line of how an SFTP login succeeded ("the key
// ~/.ssh/id_ed25519").
constexpr std::string_view kLoggedInWithText = "Logged in with %s";
constexpr std::string_view kJumpLoggedInText = "Jump host %s: logged in with %s";
// Fixed, untranslated log lines of what the user's SSH configuration made
// of a host typed, and of what it asked for that was not done.
constexpr std::string_view kSshConfigTargetText = "%s: %s is %s";
constexpr std::string_view kSshConfigNoteText = "%s: %s";

// The user's home folder: $HOME, else the account's.
std::filesystem::path UserHome() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

// A path below the home as "~/...".
std::string ShownPath(const std::string& path, const std::filesystem::path& home) {
  if (home.empty()) return path;
  const std::string prefix = home.string() + (home.string().back() == '/' ? "" : "/");
  return path.rfind(prefix, 0) == 0 ? "~/" + path.substr(prefix.size()) : path;
}
// Fixed, untranslated log line of a certificate the user chose to trust
// always.
constexpr std::string_view kCertificateRememberedText = "Certificate of %s trusted always: SHA-256 %s";

}  // namespace

TTrustChoice WorkerCore::AskTrust(const TTrustQuestion& question) {
  if (!FAsksTrust) return TTrustChoice::Refuse;
  auto reply = std::make_shared<TAnswer<TTrustChoice>>();
  FDispatcher([e = FEvents, question, reply] { e->OnTrustQuestion(question, reply); });
  const std::optional<TTrustChoice> answer = reply->Wait(
      [this] { return FTerminated.load() || FDisconnectsPending.load() > 0 || FCancelRequested.load(); });
  if (!answer) throw ETransferCancelled();
  return *answer;
}

// A certificate that did not verify: trusted when remembered for this server
// with the same fingerprint, else the user decides.
bool WorkerCore::DecideCertificate(const commands::Connect& cmd, const ftp::CertificateFacts& facts) {
  // Beside the key folder, whose path may end in a separator.
  std::filesystem::path keyFolder = FOptions.KeyFolder;
  if (!keyFolder.has_filename()) keyFolder = keyFolder.parent_path();
  const std::filesystem::path file = FOptions.CertificateStoreFile.empty()
                                         ? keyFolder.parent_path() / ftp::CertificateStore::kFileName
                                         : FOptions.CertificateStoreFile;
  ftp::CertificateStore store(file);
  const ftp::CertificateStore::Result known = store.Lookup(cmd.server, cmd.port, facts.fingerprint);
  if (known.check == ftp::CertificateStore::Check::Match) return true;
  const std::string once = ftp::CertificateStore::ServerKey(cmd.server, cmd.port) + " " + facts.fingerprint;
  if (FTrustedOnce.count(once) > 0) return true;
  TTrustQuestion question;
  question.Kind = TTrustKind::Certificate;
  question.Host = cmd.server;
  question.Port = cmd.port;
  question.Subject = facts.subject;
  question.Issuer = facts.issuer;
  question.ValidFrom = facts.validFrom;
  question.ValidUntil = facts.validUntil;
  question.Names = facts.names;
  question.Fingerprint = facts.fingerprint;
  question.Problem = facts.problem;
  if (known.check == ftp::CertificateStore::Check::Mismatch) {
    question.KnownFingerprint = known.known;
    question.KnownWhere = file.string();
  }
  const TTrustChoice choice = AskTrust(question);
  if (choice == TTrustChoice::Refuse) return false;
  FTrustedOnce.insert(once);
  if (choice == TTrustChoice::Always) {
    try {
      store.Remember(cmd.server, cmd.port, facts.fingerprint);
      Log(TReportText::Literal(lang::Format(kCertificateRememberedText,
                                            ftp::CertificateStore::ServerKey(cmd.server, cmd.port),
                                            facts.fingerprint)));
    } catch (const std::exception& e) {
      LogMsg(msg::CommandError, {std::string(e.what())});
    }
  }
  return true;
}

bool WorkerCore::DecideHostKey(const sftp::ServerHostKey& key, const sftp::HostKeyLookup& lookup) {
  const std::string name = sftp::KnownHostsName(key.host, key.port);
  const std::string once = "ssh " + name + " " + key.fingerprint;
  if (FTrustedOnce.count(once) > 0) return true;
  if (!FAsksTrust) {
    // No one to ask: a key met for the first time is stored, as it always
    // was; a changed one is refused.
    if (lookup.check != sftp::HostKeyCheck::NotFound) return false;
    FScFileStorage->Store(key);
    Log(TReportText::Literal(lang::Format(kHostKeyStoredText, name, key.typeName, key.fingerprint)));
    return true;
  }
  TTrustQuestion question;
  question.Kind = TTrustKind::HostKey;
  question.Host = key.host;
  question.Port = key.port;
  question.KeyType = key.typeName;
  question.Fingerprint = key.fingerprint;
  const bool changed = lookup.check == sftp::HostKeyCheck::Mismatch;
  if (changed) {
    question.KnownFingerprint = lookup.knownFingerprint;
    question.KnownWhere = lookup.knownFile.string();
  }
  const TTrustChoice choice = AskTrust(question);
  if (choice == TTrustChoice::Refuse) return false;
  FTrustedOnce.insert(once);
  if (choice == TTrustChoice::Always) {
    try {
      if (changed) {
        FScFileStorage->Replace(key);
      } else {
        FScFileStorage->Store(key);
      }
      Log(TReportText::Literal(lang::Format(changed ? kHostKeyReplacedText : kHostKeyStoredText, name,
                                            key.typeName, key.fingerprint)));
    } catch (const std::exception& e) {
      LogMsg(msg::CommandError, {std::string(e.what())});
    }
  }
  return true;
}

std::optional<sftp::KeyPassphrase> WorkerCore::AskPassphrase(const std::string& keyFile, int attempt) {
  if (!FAsksPassphrase) return std::nullopt;
  auto reply = std::make_shared<TAnswer<TPassphraseAnswer>>();
  TPassphraseQuestion question{keyFile, attempt};
  FDispatcher([e = FEvents, question, reply] { e->OnPassphraseQuestion(question, reply); });
  std::optional<TPassphraseAnswer> answer = reply->Wait(
      [this] { return FTerminated.load() || FDisconnectsPending.load() > 0 || FCancelRequested.load(); });
  if (!answer) throw ETransferCancelled();
  if (answer->Skip) return std::nullopt;
  return sftp::KeyPassphrase{std::move(answer->Passphrase), answer->Remember};
}

void WorkerCore::ForgetSessionPassphrases() noexcept {
  for (std::string& passphrase : FSessionPassphrases) OPENSSL_cleanse(passphrase.data(), passphrase.size());
  FSessionPassphrases.clear();
}

bool WorkerCore::Interrupted() const { return (FTransferLoop || FConnecting) && FCancelRequested.load(); }

std::unique_ptr<RemoteSession> WorkerCore::NewSession(const commands::Connect& cmd) {
  if (hooks.newSession) return hooks.newSession(cmd);
  // Every wait ends once the worker is closing or a disconnect is waiting.
  auto abandoned = [this] { return FTerminated.load() || FDisconnectsPending.load() > 0; };
  if (cmd.protocol == commands::Protocol::Ftp) {
    FTrustSelfSigned = false;
    try {
      FTrustSelfSigned = FOptions.ReadTrustSelfSigned && FOptions.ReadTrustSelfSigned();
    } catch (...) {
      FTrustSelfSigned = false;  // an unreadable setting means no opt-in
    }
    ftp::FtpSessionSettings settings;
    settings.host = cmd.server;
    settings.port = cmd.port;
    settings.user = cmd.user;
    settings.password = cmd.password;
    settings.tls = TlsFromCommand(cmd.tlsMode);
    settings.trustSelfSigned = FTrustSelfSigned;
    settings.decideCertificate = [this, cmd](const ftp::CertificateFacts& facts) {
      return DecideCertificate(cmd, facts);
    };
    settings.connectTimeoutMs = FOptions.FtpConnectTimeoutMs;
    settings.readTimeoutMs = FOptions.FtpReadTimeoutMs;
    settings.listingStallMs = FOptions.ListingStallMs;
    settings.abandoned = abandoned;
    settings.interrupted = [this] { return Interrupted(); };
    if (hooks.resolver) settings.resolver = hooks.resolver;
    return std::make_unique<ftp::FtpSession>(std::move(settings));
  }

  const std::filesystem::path home = UserHome();
  sftp::SshConfig::Context context = sftp::SshConfig::UserContext();
  context.home = home;
  std::filesystem::path configFile = FOptions.SshConfigFile;
  if (configFile.empty() && !home.empty()) configFile = home / ".ssh" / "config";
  const sftp::SshConfig config =
      configFile.empty() ? sftp::SshConfig() : sftp::SshConfig::Load(configFile, context);
  const commands::SshTarget target =
      commands::ResolveSshTarget(config, context, cmd.server, cmd.port, cmd.user, cmd.keyFile);
  for (const std::string& note : target.notes) {
    if (FSshConfigNotesLogged.insert(note).second) {
      Log(TReportText::Literal(lang::Format(kSshConfigNoteText, ShownPath(configFile.string(), home), note)));
    }
  }
  if (!target.summary.empty()) {
    Log(TReportText::Literal(lang::Format(kSshConfigTargetText, ShownPath(configFile.string(), home),
                                          cmd.server, target.summary)));
  }
  // Without a place for host keys no server can be checked. The user's own
  // known hosts are read, never written.
  FScFileStorage = std::make_unique<sftp::HostKeyStore>(FOptions.KeyFolder, target.knownHostsFiles);
  sftp::SftpSessionSettings settings;
  settings.host = target.host;
  settings.port = target.port;
  settings.user = target.user;
  settings.password = cmd.password;
  settings.connectTimeoutMs = FOptions.FtpConnectTimeoutMs;
  settings.readTimeoutMs = FOptions.FtpReadTimeoutMs;
  // The user's stop ends a connect; during transfers the transfer itself
  // hears it.
  settings.abandoned = [this, abandoned] { return abandoned() || (FConnecting && FCancelRequested.load()); };
  if (hooks.resolver) settings.resolver = hooks.resolver;
  settings.checkHostKey = [this](const sftp::ServerHostKey& key) { return FScFileStorage->Lookup(key); };
  settings.acceptHostKey = [this](const sftp::ServerHostKey& key, const sftp::HostKeyLookup& lookup) {
    return DecideHostKey(key, lookup);
  };
  settings.knownHostKeyTypes = [this](const std::string& host, int port) {
    return FScFileStorage->KeyTypes(host, port);
  };

  // The login's keys, in OpenSSH's order: the agent, then the key file the
  // connection names or the usual ones.
  if (const char* agent = std::getenv("SSH_AUTH_SOCK"); agent && *agent) settings.agentSocket = agent;
  if (!target.useAgent) settings.agentSocket.clear();
  settings.keyFiles = target.keyFiles;
  settings.keyFilesNamed = target.keyFilesNamed;
  settings.jumps = target.jumps;
  settings.jumpLoggedIn = [this](const sftp::SshJumpHost& jump, const std::string& how) {
    const std::string hop = sftp::FormatProxyJump({{jump.user, jump.host, jump.port}});
    Log(TReportText::Literal(lang::Format(kJumpLoggedInText, hop, how)));
  };
  settings.shownKeyFile = [home](const std::string& file) { return ShownPath(file, home); };
  if (!cmd.keyPassphrase.empty()) settings.keyPassphrases.push_back(cmd.keyPassphrase);
  settings.keyPassphrases.insert(settings.keyPassphrases.end(), FSessionPassphrases.begin(),
                                 FSessionPassphrases.end());
  if (FAsksPassphrase) {
    settings.askPassphrase = [this, home](const std::string& file, int attempt) {
      return AskPassphrase(ShownPath(file, home), attempt);
    };
  }
  settings.passphraseOpened = [this](const std::string& file, const sftp::KeyPassphrase& passphrase) {
    if (std::find(FSessionPassphrases.begin(), FSessionPassphrases.end(), passphrase.text) ==
        FSessionPassphrases.end()) {
      FSessionPassphrases.push_back(passphrase.text);
    }
    if (!passphrase.remember) return;
    TPassphraseToRemember kept{file, passphrase.text};
    FDispatcher([e = FEvents, kept] { e->OnPassphraseToRemember(kept); });
  };
  settings.loggedIn = [this](const std::string& how) {
    Log(TReportText::Literal(lang::Format(kLoggedInWithText, how)));
  };
  return std::make_unique<sftp::SftpSession>(std::move(settings));
}

void WorkerCore::DoConnect(const commands::Connect& cmd) {
  const bool sftp = cmd.protocol == commands::Protocol::Sftp;
  const ProtocolRules& rules = hooks.rules ? *hooks.rules : (sftp ? SftpRules() : FtpRules());
  LogMsg(rules.connectingMessage, {cmd.server, std::to_string(cmd.port)});
  StatusMsg(msg::StatusConnecting);
  CloseSession();
  FRules = rules;
  FFirstListOnSession = false;
  FTrustedOnce.clear();  // trusted once: for that connection and its logins again only
  ForgetSessionPassphrases();
  // Read from the server at the first listing; a folder worked out here
  // starts at the root.
  FRemoteDir = rules.serverKeepsFolder ? std::string() : std::string("/");
  FReportedDir.assign(1, '/');  // what the window shows until it hears otherwise
  // A stop pressed before this connect is not for it.
  FCancelRequested.store(false);
  FConnecting = true;

  std::unique_ptr<RemoteSession> session;
  try {
    session = NewSession(cmd);
  } catch (const std::exception& e) {
    // The window is told, so that it does not wait for a connect that never
    // comes.
    LogMsg(msg::CommandError, {std::string(e.what())});
    StatusMsg(msg::Disconnected);
    RaiseConnected(false);
    return;
  }
  try {
    // The greeting counts as part of the login: a server that refuses us
    // there (421 too many users) fails the connect with its own words.
    session->Open();
  } catch (const std::exception& e) {
    session.reset();
    // Given up for a disconnect posted meanwhile, which reports the end.
    if (FDisconnectsPending.load() > 0) return;
    if (rules.connectFailureInServersWords) {
      Log(TReportText::Literal(CleanConnectError(e.what())));
    } else {
      LogMsg(msg::ConnectFailedWith, {std::string(e.what())});
      StatusMsg(msg::Disconnected);
    }
    RaiseConnected(false);
    return;
  }
  FConnecting = false;
  OpenSession(std::move(session));
  FLastConnect = cmd;
  StatusMsg(msg::Connected);
  LogMsg(msg::LoggedIn);
  RaiseConnected(true);
}

void WorkerCore::OpenSession(std::unique_ptr<RemoteSession> session) {
  FSession = std::move(session);
  // The listing connection's login overlaps the first listing instead of
  // delaying it.
  FFirstListOnSession = false;
  ListingConnection* listing = FOptions.TransferOnly ? nullptr : FSession->Listing();
  if (listing) {
    listing->StartListingConnection();
    FFirstListOnSession = listing->ListingConnectionStarting();
  }
  FLastActiveTick = Now();
}

bool WorkerCore::Reconnect(const std::string& why) {
  if (!FLastConnect) return false;
  const commands::Connect cmd = *FLastConnect;
  LogMsg(msg::KeepAliveFailed, {why});
  LogMsg(Rules().connectingMessage, {cmd.server, std::to_string(cmd.port)});
  StatusMsg(msg::StatusConnecting);
  CloseSession();
  FConnecting = true;
  try {
    std::unique_ptr<RemoteSession> session = NewSession(cmd);
    session->Open();
    FConnecting = false;
    OpenSession(std::move(session));
  } catch (const std::exception& e) {
    FConnecting = false;
    FSession.reset();
    LogMsg(msg::ConnectFailedWith, {std::string(e.what())});
    return false;
  }
  LogMsg(msg::LoggedIn);
  StatusMsg(msg::Connected);
  // Back into the folder the user was in, where the server keeps it.
  if (Rules().serverKeepsFolder && !FRemoteDir.empty()) {
    try {
      FSession->ChangeDir(FRemoteDir);
    } catch (const std::exception&) {
      // The next listing says what is there.
    }
  }
  return true;
}

void WorkerCore::EnsureSessionLives() {
  if (!FSession || !FLastConnect || FSession->StillOpen()) return;
  if (!Reconnect("the server closed the connection")) ReportSessionLost();
}

void WorkerCore::DoDisconnect() {
  FLastConnect.reset();
  ForgetSessionPassphrases();
  if (FSession) {
    if (Rules().logsDisconnect) LogMsg(msg::Disconnected);
    try {
      if (FSession->Active()) FSession->Disconnect();
    } catch (const std::exception& e) {
      LogMsg(msg::DisconnectError, {std::string(e.what())});
    }
    FSession.reset();
  }
  StatusMsg(msg::Disconnected);
  RaiseConnected(false);
}

void WorkerCore::CloseSession() noexcept {
  if (!FSession) return;
  try {
    if (FSession->Active()) FSession->Disconnect();
  } catch (...) {
  }
  FSession.reset();
}

// The server ended the session, or its connection was lost: the window must
// know at once.
void WorkerCore::ReportSessionLost() {
  if (FSession) FSession->Close();
  FSession.reset();
  StatusMsg(msg::Disconnected);
  RaiseConnected(false);
}

void WorkerCore::DoCancel() {
  // Only a server that runs transfers of its own can still think one open.
  if (!SessionActive() || !Rules().abortsTransfers) return;
  try {
    FSession->Abort();
    LogMsg(msg::TransferAborted);
  } catch (const std::exception& e) {
    LogMsg(msg::AbortError, {std::string(e.what())});
  }
}

}  // namespace wendmark
