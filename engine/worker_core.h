// Inside the worker: its queue, its sessions, the command handlers and the
// transfer state. Only the engine's own sources and the tests include this;
// everyone else sees engine/worker.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/ftp/ftp_session.h"
#include "engine/remote/remote_session.h"
#include "engine/sftp/host_key_store.h"
#include "engine/sftp/sftp_session.h"
#include "engine/worker.h"
#include "lang/format.h"

namespace wendmark {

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
enum class TFileOutcome { Done, Failed, Stopped };

class WorkerCore final : public TransferObserver {
 public:
  WorkerCore(UiDispatcher dispatcher, TWorkerOptions options);
  ~WorkerCore() override;

  // Seams for tests, set before Start.
  struct TestHooks {
    std::function<void(const TFTPCommand&)> beforeCommand;
    std::function<void(const TFTPCommand&)> afterCommand;
    net::Resolver resolver;  // name lookups of new sessions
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
  void BeginTransferCommand();
  void MarkTransferEnd();
  int64_t FLastWorkCountMax = 0;
  int64_t FResumeOffset = 0;

 private:
  class Queue {
   public:
    bool TryPush(std::unique_ptr<TFTPCommand> cmd);
    std::unique_ptr<TFTPCommand> Pop(uint32_t waitMs);

   private:
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::deque<std::unique_ptr<TFTPCommand>> items_;
  };

  void Execute();
  void ExecuteCommand(TFTPCommand& cmd);
  void Dispatch(TFTPCommand& cmd);
  void AfterCommand(const TFTPCommand& cmd, bool hadSession);
  void SendKeepAlive();
  void CloseSessions();

  // Sessions.
  RemoteSession* Session() const;
  bool SessionActive() const;
  void DoConnect(TFTPCommand& cmd);
  void DoDisconnect();
  void CloseFtpSession();
  void CloseSftpSession();
  void ReportSessionLost();
  void DoConnectSFTP(TFTPCommand& cmd);
  // The host key is unknown (stored, accepted) or differs (refused).
  bool ScSSHServerKeyValidate(const sftp::ServerHostKey& key, sftp::HostKeyCheck check);

  // Errors.
  void LogCommandError(const RemoteError& e, bool transferCall);

  // Listing and navigation.
  void DoList();
  bool EnsureListFTP();
  void ListViaListFTP(TFTPListing& list, bool onSession = false);
  void ListViaScFTP(TFTPListing& list);
  void ReportRemoteDir();
  void DoChangeDir(TFTPCommand& cmd);
  void DoMakeDir(TFTPCommand& cmd);
  void DoDelete(TFTPCommand& cmd);
  bool RemoteItemExists(const std::string& name);
  std::string EditTarget(const TFTPCommand& cmd);
  std::string ResolveRemotePath(const std::string& name) const;
  std::string ResolveRemotePathFTP(const std::string& name) const;
  void DoListSFTP();
  void ChangeDirSFTP(const std::string& path);
  // The size of a file as its folder's listing gives it (names compared
  // ignoring case); found false and size -1 when no entry has its name.
  struct TRemoteSize {
    int64_t size = -1;
    bool found = false;
  };
  TRemoteSize RemoteSizeSFTP(const std::string& name);

  // Transfers.
  void DoUpload(TFTPCommand& cmd);
  void DoDownload(TFTPCommand& cmd);
  void UploadOneFile(const std::string& localPath, const std::string& remoteDir, bool resume,
                     int32_t curIndex, int32_t totalCount);
  void UploadFolderFTP(const std::string& localDir, const std::string& remoteDir, bool resume);
  void EnsureRemoteDirFTP(const std::string& remotePath);
  void EnsureRemoteDirOn(RemoteSession& session, const std::string& remotePath);
  void DoUploadSFTP(TFTPCommand& cmd);
  void UploadFolderSFTP(const std::string& localDir, const std::string& remoteDir, bool resume);
  void UploadFileSFTP(const std::string& localPath, const std::string& remotePath);
  void EnsureRemoteDirSFTP(const std::string& remotePath);
  void DoDownloadSFTP(TFTPCommand& cmd);
  // Folder downloads: each named folder with everything below it, down to
  // kMaxFolderDepth levels below the folder named.
  static constexpr int kMaxFolderDepth = 20;
  void DoDownloadFolder(TFTPCommand& cmd, bool reportEnd);
  void DownloadFolderFTP(const std::string& remoteDir, const std::string& localDir, int depth);
  void DownloadFolderSFTP(const std::string& remoteDir, const std::string& localDir, int depth);
  // False (with a log line) for a listed name that must not be followed or
  // written: empty, a path, a NUL. "." and ".." are skipped silently.
  bool UsableListedName(const std::string& name, const std::string& folder);
  void DownloadFileSFTP(const std::string& remotePath, const std::string& localPath, int64_t knownSize);
  TFileOutcome DownloadOneFile(const std::string& remotePath, std::string localPath, bool resume,
                               int32_t curIndex, int32_t totalCount);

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

  uint32_t Now() const { return FClock->Ticks(); }

  UiDispatcher FDispatcher;
  TWorkerOptions FOptions;
  std::shared_ptr<IClock> FClock;
  std::shared_ptr<const TFTPWorkerEvents> FEvents;
  Queue FQueue;
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  bool FStarted = false;

  std::unique_ptr<ftp::FtpSession> FScFTP;
  // Set by a plain FTP connect: the next listing goes over the session's own
  // connection while the listing connection logs in.
  bool FFirstListOnSession = false;
  std::unique_ptr<sftp::SftpSession> FScSFTP;
  // Known host keys; made at the first SFTP connect and kept.
  std::unique_ptr<sftp::HostKeyStore> FScFileStorage;
  bool FTrustSelfSigned = false;
  std::string FRemoteDir;
  // Folders a folder upload has created or found during the current command.
  std::set<std::string> FKnownRemoteDirs;

  uint32_t FLastEmitTick = 0;
  uint32_t FLastActiveTick = 0;
  uint32_t FKeepAliveInterval = 30000;
  uint32_t FThrottleTick = 0;
  int64_t FThrottleBytes = 0;
  // A transfer command is moving its items: the user's stop ends a wait for
  // the server's reply as well as a wait for data. Off for what follows the
  // items (the listing's refresh) and between commands.
  bool FTransferLoop = false;
};

// The core of a worker, for the engine's own sources and the tests.
WorkerCore& CoreOf(TFTPWorker& worker);

}  // namespace wendmark
