// The FTP/FTPS session as the command handlers see it: the control
// connection, and for plain FTP a second connection that serves listings.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/ftp/ftp_client.h"
#include "engine/remote/remote_session.h"

namespace wendmark::ftp {

struct FtpSessionSettings {
  std::string host;
  int port = 21;
  std::string user;
  std::string password;
  TlsMode tls = TlsMode::None;
  // The user's opt-in to accept a self-signed, expired or mismatched
  // certificate.
  bool trustSelfSigned = false;
  // Asked about a certificate that does not verify otherwise.
  CertificateDecision decideCertificate;
  int connectTimeoutMs = 15000;
  int readTimeoutMs = 30000;
  // A listing that brings less than 1 KiB in this long is given up.
  int listingStallMs = 30000;
  // Every wait ends once this says the owner has given up (see FtpClient).
  net::StopCheck abandoned;
  // The user's stop: ends waits on the session's own connection too (see
  // FtpClient); the listing connection only heeds `abandoned`.
  net::StopCheck interrupted;
  net::Resolver resolver = net::SystemResolve;
};

class FtpSession final : public RemoteSession, public ListingConnection {
 public:
  explicit FtpSession(FtpSessionSettings settings);
  ~FtpSession() override;

  bool Encrypted() const { return settings_.tls != TlsMode::None; }

  void Open() override;
  bool Active() const override;
  bool StillOpen() override { return Active() && !control_.PeerClosed(); }
  void Disconnect() override;
  void Close() noexcept override;
  void KeepAlive() override;
  std::string CurrentDir() override;
  void ChangeDir(const std::string& path) override;
  std::vector<RemoteEntry> List(const std::string& path) override;
  void MakeDir(const std::string& path) override;
  void RemoveDir(const std::string& path) override;
  void Delete(const std::string& path) override;
  void Rename(const std::string& from, const std::string& to) override;
  void SetPermissions(const std::string& path, int mode) override;
  int64_t Size(const std::string& path) override;
  void Upload(DataSource& source, const std::string& path, int64_t offset, int64_t total,
              TransferObserver& observer) override;
  void Download(const std::string& path, DataSink& sink, int64_t offset, TransferObserver& observer) override;
  void Abort() override;

  ListingConnection* Listing() override { return this; }

  // The listing connection: a second login with the same credentials, kept
  // open between listings. Only plain sessions have one; it is never used
  // for anything but listings.
  bool ListingConnectionAllowed() const override { return !Encrypted() && Active(); }
  bool ListingConnectionOpen() const override;
  void StartListingConnection() override;
  bool ListingConnectionStarting() const override { return starting_.valid(); }
  void OpenListingConnection() override;
  void CloseListingConnection() noexcept;
  std::vector<RemoteEntry> ListOverListingConnection(const std::string& path) override;

 private:
  void Configure(FtpClient& client, int connectTimeoutMs, int readTimeoutMs) const;
  std::unique_ptr<FtpClient> NewListingClient();
  // Ends a start in progress at its next wait (within 0.1 s) and waits for it.
  void CancelStart() noexcept;

  FtpSessionSettings settings_;
  FtpClient control_;
  std::unique_ptr<FtpClient> listing_;
  // While valid, another thread logs `listing_` in; nothing else touches it.
  std::future<void> starting_;
  std::atomic<bool> cancelStart_{false};
};

}  // namespace wendmark::ftp
