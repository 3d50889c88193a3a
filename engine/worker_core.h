// Inside the worker: its queue, its one remote session, the command handlers
// and the transfer state. Only the engine's own sources and the tests include
// this; everyone else sees engine/worker.h.
//
// The handlers are one set over RemoteSession, whatever the protocol: where
// FTP and SFTP differ by rule, ProtocolRules says how. A handler reports the
// steps of its command (log lines, the status of each file, listings) and
// returns how the command ended; the command loop alone turns that into the
// final status, the refresh of the listing and the OnCommandEnded event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/commands/commands.h"
#include "engine/commands/protocol_rules.h"
#include "engine/net/socket.h"
#include "engine/remote/remote_path.h"
#include "engine/remote/remote_session.h"
#include "engine/worker.h"
#include "lang/format.h"

namespace wendmark {

namespace sftp {
class HostKeyStore;
struct ServerHostKey;
struct HostKeyLookup;
struct KeyPassphrase;
}  // namespace sftp
namespace ftp {
struct CertificateFacts;
}

// A text for the log or the status line. Catalogue texts are formatted only
// when the event runs on the UI thread, in the language current then. Texts
// given to it are shown as ShownText makes them (control characters written
// out, bytes that are not UTF-8 read one per character).
class TReportText {
 public:
  static TReportText Message(int id, std::vector<lang::FormatArg> args = {});
  static TReportText Literal(std::string text);
  std::string Render() const;

 private:
  int id_ = -1;
  std::vector<lang::FormatArg> args_;
  std::string literal_;
};

// How one file of a transfer command ended.
enum class TFileOutcome { Done, Failed, Stopped, Skipped };

class WorkerCore final : public TransferObserver {
 public:
  WorkerCore(UiDispatcher dispatcher, TWorkerOptions options);
  ~WorkerCore() override;

  // Seams for tests, set before Start.
  struct TestHooks {
    std::function<void(const TFTPCommand&)> beforeCommand;
    std::function<void(const TFTPCommand&)> afterCommand;
    net::Resolver resolver;  // name lookups of new sessions
    // Used instead of the protocol's own rules at the next connects.
    std::optional<ProtocolRules> rules;
    // Makes the sessions of the next connects instead of the real ones.
    std::function<std::unique_ptr<RemoteSession>(const commands::Connect&)> newSession;
  } hooks;

  void Start(TFTPWorkerEvents events);
  // Fixes the events; Start does it for the owner, tests that drive the
  // handlers without the thread do it themselves.
  void SetEvents(TFTPWorkerEvents events);
  void PostCommand(std::unique_ptr<TFTPCommand> cmd);
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }
  bool Started() const { return FStarted; }
  void DetachThread() { FThread.detach(); }

  std::atomic<bool> FCancelRequested{false};
  std::atomic<int32_t> FMaxSpeedKBps{0};
  std::atomic<bool> FTransferActive{false};

  // Progress, speed limit and stop (the transfer's observer).
  void Progress(int64_t total, int64_t current) override;
  size_t MaxBlock() override;
  bool StopRequested() override;
  void ScFTPProgress(int64_t total, int64_t current, bool& cancel);
  void ApplySpeedLimit(int64_t current);
  void ChargeSharedLimit(int64_t current);
  // A transfer command starts: no stop pending, the limiter measures from
  // here with the command's own limit.
  void BeginTransferCommand(int32_t speedLimitKBps);
  void MarkTransferEnd();
  int64_t FLastWorkCountMax = 0;
  int64_t FResumeOffset = 0;

 private:
  struct Posted {
    std::unique_ptr<TFTPCommand> record;
    int32_t speedLimitKBps = 0;  // MaxSpeedKBps when it was posted
  };

  class Queue {
   public:
    bool TryPush(Posted posted);
    std::optional<Posted> Pop(uint32_t waitMs);

   private:
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::deque<Posted> items_;
  };

  // What a handler hands back to the command loop.
  enum class Refresh { None, Listing, AnnouncedListing };
  struct Outcome {
    TCommandResult result = TCommandResult::Done;
    int32_t done = 0;
    int32_t failed = 0;
    int32_t skipped = 0;
    // The final status is due (a command of one item that succeeds may end
    // without one, as the rules say).
    bool reportEnd = false;
    Refresh refresh = Refresh::None;
    bool localChanged = false;
  };

  void Execute();
  void ExecuteCommand(Posted& posted);
  Outcome Run(const commands::Command& command);
  // The one place where a command's end is reported.
  void Finish(TFTPCmdType kind, const Outcome& outcome);
  void AfterCommand(TFTPCmdType kind, bool hadSession);
  void SendKeepAlive();

  // Sessions (session_commands.cpp).
  bool SessionActive() const { return FSession && FSession->Active(); }
  const ProtocolRules& Rules() const { return FRules; }
  void DoConnect(const commands::Connect& cmd);
  // A new, unopened session for `cmd`; throws when none can be made.
  std::unique_ptr<RemoteSession> NewSession(const commands::Connect& cmd);
  void DoDisconnect();
  // Ends the session without a report: a goodbye when it can still hear it.
  void CloseSession() noexcept;
  void ReportSessionLost();
  // Logs in again with the last connect's settings, after the session was
  // found gone (`why`), and goes back to the current folder; false when
  // that fails too (reported as a failed connect).
  bool Reconnect(const std::string& why);
  // Before a command that needs the session: one the server has closed
  // meanwhile is logged in again.
  void EnsureSessionLives();
  // Opens `session` as the worker's session (the listing connection's login
  // started), or throws.
  void OpenSession(std::unique_ptr<RemoteSession> session);
  void DoCancel();
  bool DecideCertificate(const commands::Connect& cmd, const ftp::CertificateFacts& facts);
  // A host key that is not known, or differs from the one stored: trusted
  // once or always on the owner's word; without an owner to ask, stored at
  // first contact and refused when changed.
  bool DecideHostKey(const sftp::ServerHostKey& key, const sftp::HostKeyLookup& lookup);
  // A stop the user asked for, or a disconnect posted meanwhile: ends a
  // wait on the server.
  bool Interrupted() const;

  // Errors.
  void LogCommandError(const RemoteError& e, bool transferCall);

  // Questions (transfer_progress.cpp). The user's answer; nothing when no
  // one is asked (the engine decides as it always has). Throws
  // ETransferCancelled when the wait is ended by a stop.
  std::optional<TOverwriteAnswer> AskOverwrite(const TOverwriteQuestion& question);
  // The user's answer; Refuse when no one is asked. Throws
  // ETransferCancelled when the wait is ended by a stop.
  TTrustChoice AskTrust(const TTrustQuestion& question);
  // The passphrase of an encrypted key file; nothing when no one is asked
  // or the owner skips the key. Throws ETransferCancelled when the wait is
  // ended by a stop.
  std::optional<sftp::KeyPassphrase> AskPassphrase(const std::string& keyFile, int attempt);
  void ForgetSessionPassphrases() noexcept;

  // Listing and navigation (listing_commands.cpp).
  void DoList();
  void ReadCurrentFolder(TFTPListing& list);
  bool EnsureListingConnection();
  void ListByPath(TFTPListing& list, ListingConnection* over);
  void ListOnSession(TFTPListing& list);
  void ReportRemoteDir();
  void DoChangeDir(const commands::ChangeDir& cmd);
  RemotePath Resolve(std::string_view name) const;
  // The path a command sends for `name`: as it is where the server keeps
  // the folder, else resolved here.
  std::string PathToSend(const std::string& name) const;

  // Creating and deleting (edit_commands.cpp).
  Outcome DoMakeDir(const commands::MakeDir& cmd);
  Outcome DoDelete(const commands::Delete& cmd);
  Outcome DoRename(const commands::Rename& cmd);
  Outcome DoSetPermissions(const commands::SetPermissions& cmd);
  Outcome DoDeleteTree(const commands::DeleteTree& cmd);
  // The entry at `path` as its folder lists it (links as links); nothing
  // when there is none.
  std::optional<RemoteEntry> ListedEntry(const RemotePath& path);
  // Deletes what folder `dir` holds, depth first, then the folder itself;
  // counts what went and what could not.
  void DeleteTreeBelow(const RemotePath& dir, int depth, int32_t& files, int32_t& folders, int32_t& failed);
  bool EnsureConnectedFor(const std::string& name);
  bool RemoteItemExists(const std::string& name);

  // Uploads (upload_command.cpp).
  Outcome DoUpload(const commands::Upload& cmd);
  TFileOutcome UploadOneFile(const std::string& localPath, const std::string& remoteFolder, bool resume,
                             int32_t curIndex, int32_t totalCount);
  // The folder tree under localDir into remoteDir; the outcome of every file
  // counted into `outcome`. False once a failed file ends the command.
  bool UploadFolder(const std::string& localDir, const std::string& remoteDir, bool resume, Outcome& outcome);
  // Each file below localDir handed to `onFile` with the remote folder it
  // goes into, each remote folder made before its files; a link to a folder
  // is not followed. False once `onFile` says so, which ends the walk.
  using LocalFileVisitor = std::function<bool(const std::string& localFile, const std::string& remoteDir)>;
  bool WalkLocalFolder(const std::string& localDir, const std::string& remoteDir,
                       const LocalFileVisitor& onFile);
  // A folder tree walked for a transfer queue (walk_command.cpp).
  Outcome DoWalkFolder(const commands::WalkFolder& cmd);
  void EnsureRemoteDir(const std::string& remotePath);

  // Downloads (download_command.cpp, folder_download.cpp).
  Outcome DoDownload(const commands::Download& cmd);
  TFileOutcome DownloadOneFile(const std::string& remote, std::string localPath, bool resume,
                               int32_t curIndex, int32_t totalCount, int64_t knownSize);
  static constexpr int kMaxFolderDepth = 20;
  // Each named folder with everything below it, down to kMaxFolderDepth
  // levels below the folder named. `outcome` counts the files.
  void DoDownloadFolder(const commands::Download& cmd, bool reportEnd, Outcome& outcome);
  void DownloadFolder(const RemotePath& remoteDir, const std::string& localDir, Outcome& outcome);
  // Each file below remoteDir, down to kMaxFolderDepth levels below the
  // folder `depth` counts from, handed to `onFile` with the local path it
  // gets below localDir (whose folders are made on the way). Listed names
  // that are paths, and links to folders, are skipped; a stop ends it.
  using RemoteFileVisitor =
      std::function<void(const RemotePath& remote, const std::string& local, const RemoteEntry& entry)>;
  void WalkRemoteFolder(const RemotePath& remoteDir, const std::string& localDir, int depth,
                        const RemoteFileVisitor& onFile);
  void LogDownloadError(const std::string& what);
  // False (with a log line) for a listed name that must not be followed or
  // written: empty, a path, a NUL. "." and ".." are skipped silently.
  bool UsableListedName(const std::string& name, const std::string& folder);

  // Reports, queued to the UI thread.
  void Log(TReportText text);
  void LogMsg(int id, std::vector<lang::FormatArg> args = {});
  void Status(TReportText text);
  void StatusMsg(int id, std::vector<lang::FormatArg> args = {});
  void RaiseProgress(int64_t done, int64_t total);
  void RaiseFileList(std::unique_ptr<TFTPListing> list);
  void RaiseDirectory(const std::string& dir);
  void RaiseConnected(bool connected);
  void RaiseTransferBegin();
  void RaiseTransferEnd();
  void RaiseCommandEnded(const TCommandOutcome& outcome);
  void RaiseTransferItem(bool upload, std::string name, int64_t size);
  void RaiseFolderFile(TFolderFile file);

  uint32_t Now() const { return FClock->Ticks(); }

  UiDispatcher FDispatcher;
  TWorkerOptions FOptions;
  std::shared_ptr<IClock> FClock;
  std::shared_ptr<const TFTPWorkerEvents> FEvents;
  Queue FQueue;
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  // Disconnects posted and not yet carried out: a listing or a connect in
  // progress gives up for them.
  std::atomic<int> FDisconnectsPending{0};
  bool FStarted = false;

  std::unique_ptr<RemoteSession> FSession;
  // The rules of the session's protocol, chosen at connect.
  ProtocolRules FRules = FtpRules();
  // Set by a plain FTP connect: the next listing goes over the session's own
  // connection while the listing connection logs in.
  bool FFirstListOnSession = false;
  // The connect that made the session, for logging in again.
  std::optional<commands::Connect> FLastConnect;
  // Certificates trusted once, as "host:port fingerprint", and host keys as
  // "ssh name fingerprint": a login again of the same connection does not
  // ask again; a new connect does.
  std::set<std::string> FTrustedOnce;
  // Known host keys; made at the first SFTP connect and kept.
  std::unique_ptr<sftp::HostKeyStore> FScFileStorage;
  bool FTrustSelfSigned = false;
  // The current remote folder; empty until the server has said (FTP). The
  // last one OnDirectory reported.
  std::string FRemoteDir;
  std::string FReportedDir;
  // Folders an upload has created or found during the current command.
  std::set<std::string> FKnownRemoteDirs;
  // A connect runs: the user's stop ends its waits.
  bool FConnecting = false;
  // The step of a folder walk a file's failure is logged after, if any.
  std::string FFileErrorStep;
  // The owner answers overwrite questions; the answer given for all the
  // rest of the current command, if any.
  bool FAsksOverwrite = false;
  bool FAsksTrust = false;
  bool FAsksPassphrase = false;
  // Passphrases that opened key files during this connection: its logins
  // again do not ask again.
  std::vector<std::string> FSessionPassphrases;
  // What the SSH configuration could not do for this worker, said once.
  std::set<std::string> FSshConfigNotesLogged;
  std::optional<TOverwriteAnswer> FOverwriteForAll;
  // Local files a download left incomplete: asked about again, the answer
  // offered first is to resume.
  std::set<std::string> FIncompleteDownloads;

  uint32_t FLastEmitTick = 0;
  uint32_t FLastActiveTick = 0;
  uint32_t FKeepAliveInterval = 30000;
  uint32_t FThrottleTick = 0;
  int64_t FThrottleBytes = 0;
  int32_t FTransferSpeedKBps = 0;
  // The files of the current transfer command started so far, and how many
  // it names (0 when it walks folders).
  int32_t FTransferItems = 0;
  int32_t FTransferItemCount = 0;
  // A transfer command is moving its items: the user's stop ends a wait for
  // the server's reply as well as a wait for data. Off for what follows the
  // items (the listing's refresh) and between commands.
  bool FTransferLoop = false;
};

// The core of a worker, for the engine's own sources and the tests.
WorkerCore& CoreOf(TFTPWorker& worker);

}  // namespace wendmark
