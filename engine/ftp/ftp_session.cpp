/*
 * Runs a remote session over one FTP control client and, for plain FTP, keeps a second logged-in
 * client that serves listings. Ordinary commands go straight to the control client, while the
 * second one can be logged in ahead of time on a background thread. The future for that login acts
 * as the lock: while it is valid, the worker owns the listing client, so code here collects the
 * future before using or destroying that client. Closing therefore cancels a pending start first,
 * then drops the listing client, then the control connection.
 */
#include "engine/ftp/ftp_session.h"

#include <system_error>

namespace wendmark::ftp {
namespace {

// The listing connection answers quickly or not at all: it is only a
// shortcut, and the session's own connection can list instead.
constexpr int kListConnectTimeoutMs = 8000;
constexpr int kListReadTimeoutMs = 15000;

}  // namespace

FtpSession::FtpSession(FtpSessionSettings settings) : settings_(std::move(settings)) {
  Configure(control_, settings_.connectTimeoutMs, settings_.readTimeoutMs);
  control_.Interrupted = settings_.interrupted;
  control_.Tls = settings_.tls;
  control_.EncryptDataChannel = settings_.tls != TlsMode::None;
  // One opt-in relaxes all three certificate checks, and only when TLS is on.
  if (settings_.trustSelfSigned && settings_.tls != TlsMode::None) {
    control_.TrustSelfSignedCertificate = true;
    control_.IgnoreServerCertificateValidity = true;
    control_.IgnoreServerCertificateConstraints = true;
  }
}

FtpSession::~FtpSession() { Close(); }

// Holds what both clients share. TLS and the user's interrupt are left out, so a listing client
// stays plain and a user's stop does not end its waits.
void FtpSession::Configure(FtpClient& client, int connectTimeoutMs, int readTimeoutMs) const {
  client.HostName = settings_.host;
  client.Port = settings_.port;
  client.Username = settings_.user;
  client.Password = settings_.password;
  client.UseUTF8 = true;
  client.ConnectTimeoutMs = connectTimeoutMs;
  client.ReadTimeoutMs = readTimeoutMs;
  client.ListingStallMs = settings_.listingStallMs;
  client.DecideCertificate = settings_.decideCertificate;
  client.Abandoned = settings_.abandoned;
  client.Resolver = settings_.resolver;
}

void FtpSession::Open() {
  control_.Connect();
  control_.Login();
}

bool FtpSession::Active() const { return control_.Active(); }

void FtpSession::Disconnect() {
  CloseListingConnection();
  control_.Disconnect();
}

void FtpSession::Close() noexcept {
  // Must come first: the worker holds a raw pointer to the client that the next line destroys.
  CancelStart();
  listing_.reset();
  control_.Close();
}

void FtpSession::KeepAlive() { control_.Noop(); }

std::string FtpSession::CurrentDir() { return control_.GetCurrentDir(); }

void FtpSession::ChangeDir(const std::string& path) { control_.ChangeDir(path); }

std::vector<RemoteEntry> FtpSession::List(const std::string& path) { return control_.List(path); }

void FtpSession::MakeDir(const std::string& path) { control_.MakeDir(path); }

void FtpSession::RemoveDir(const std::string& path) { control_.RemoveDir(path); }

void FtpSession::Delete(const std::string& path) { control_.Delete(path); }

void FtpSession::Rename(const std::string& from, const std::string& to) { control_.Rename(from, to); }

void FtpSession::SetPermissions(const std::string& path, int mode) { control_.SetPermissions(path, mode); }

int64_t FtpSession::Size(const std::string& path) { return control_.Size(path); }

void FtpSession::Upload(DataSource& source, const std::string& path, int64_t offset, int64_t total,
                        TransferObserver& observer) {
  control_.Upload(source, path, offset, total, observer);
}

void FtpSession::Download(const std::string& path, DataSink& sink, int64_t offset,
                          TransferObserver& observer) {
  control_.Download(path, sink, offset, observer);
}

void FtpSession::Abort() { control_.Abort(); }

bool FtpSession::ListingConnectionOpen() const {
  // The future is tested first so that the client is not touched while the worker uses it.
  return !starting_.valid() && listing_ && listing_->Active();
}

std::unique_ptr<FtpClient> FtpSession::NewListingClient() {
  auto client = std::make_unique<FtpClient>();
  Configure(*client, kListConnectTimeoutMs, kListReadTimeoutMs);
  client->Abandoned = [this] {
    // Also runs on the worker thread, hence the atomic flag; `abandoned` must be callable from
    // there too.
    return cancelStart_.load() || (settings_.abandoned && settings_.abandoned());
  };
  return client;
}

void FtpSession::StartListingConnection() {
  // A finished login still counts as starting until its future is collected, so a second call does
  // nothing.
  if (starting_.valid() || ListingConnectionOpen() || !ListingConnectionAllowed()) return;
  listing_ = NewListingClient();
  FtpClient* client = listing_.get();
  try {
    starting_ = std::async(std::launch::async, [client] {
      client->Connect();
      client->Login();
    });
  } catch (const std::system_error&) {
    listing_.reset();  // no thread to spare: it opens when first needed
  }
}

void FtpSession::CancelStart() noexcept {
  if (!starting_.valid()) return;
  cancelStart_ = true;
  try {
    starting_.get();
  } catch (...) {
  }
  // Cleared because a client that got through its login is kept, and its later waits consult the
  // same flag.
  cancelStart_ = false;
  if (listing_ && !listing_->Active()) listing_.reset();
}

void FtpSession::OpenListingConnection() {
  // Waits for the background login and passes its failure on; if that connection has already
  // dropped, a fresh login follows below.
  if (starting_.valid()) {
    try {
      starting_.get();
    } catch (...) {
      listing_.reset();
      throw;
    }
  }
  if (ListingConnectionOpen()) return;
  if (!ListingConnectionAllowed()) throw RemoteError(RemoteError::Kind::Connection, "Not connected");
  listing_ = NewListingClient();
  try {
    listing_->Connect();
    listing_->Login();
  } catch (...) {
    listing_.reset();
    throw;
  }
}

void FtpSession::CloseListingConnection() noexcept {
  CancelStart();
  if (!listing_) return;
  try {
    // A goodbye unless the owner has given up waiting.
    if (listing_->Active() && !(settings_.abandoned && settings_.abandoned())) listing_->Disconnect();
  } catch (...) {
  }
  listing_.reset();
}

std::vector<RemoteEntry> FtpSession::ListOverListingConnection(const std::string& path) {
  // Does not wait for a start in progress: until OpenListingConnection has collected it, this
  // throws.
  if (!ListingConnectionOpen()) throw RemoteError(RemoteError::Kind::Connection, "Not connected");
  return listing_->List(path);
}

}  // namespace wendmark::ftp
