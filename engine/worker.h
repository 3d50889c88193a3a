// The transfer engine's public face: command records posted by the window, the
// worker thread that carries them out one at a time, and the listing items it
// hands back. Nothing here touches a window; every report goes through the
// UI dispatcher the owner supplies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "lang/format.h"

namespace wendmark::ftp {
class FtpClient;
}

namespace wendmark {

// The ordinal values matter: a fresh command is of kind 0.
enum TFTPCmdType : int {
  ftpConnect = 0,
  ftpDisconnect = 1,
  ftpUpload = 2,
  ftpDownload = 3,
  ftpList = 4,
  ftpCancel = 5,
  ftpChangeDir = 6,
  ftpMakeDir = 7,
  ftpDelete = 8,
};

struct TFTPCommand {
  TFTPCmdType CmdType = ftpConnect;
  std::string Server;
  int32_t Port = 0;
  std::string Username;
  std::string Password;  // in clear in memory only
  int32_t TLSMode = 0;   // 0 none, 1 explicit (AUTH TLS), 2 implicit
  int32_t Protocol = 0;  // 0 FTP/FTPS, 1 SFTP
  bool Resume = false;
  std::string LocalPath;
  std::string RemotePath;
  bool IsDirectory = false;
  std::vector<std::string> LocalPaths;
  std::vector<std::string> RemotePaths;
  std::vector<std::string> Folders;
};

class TFTPFileItem {
 public:
  std::string RemoteName;
  bool IsDirectory = false;
  int64_t Size = 0;
  std::string DisplayText;

  static std::unique_ptr<TFTPFileItem> Parent();
  static std::unique_ptr<TFTPFileItem> Make(std::string name, bool isDirectory, int64_t size);
};

// A listing as handed to OnFileList: display texts with their items, the
// parent entry first. The receiver may take an item by moving it out; what
// is left is freed when the handler returns.
struct TFTPListingEntry {
  std::string Text;
  std::unique_ptr<TFTPFileItem> Item;
};
using TFTPListing = std::vector<TFTPListingEntry>;

// Runs a closure on the UI thread, asynchronously and in order.
using UiDispatcher = std::function<void(std::function<void()>)>;

// A text for the log or the status line. Catalogue texts are formatted only
// when the event runs on the UI thread, in the language current then.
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

struct TWorkerOptions {
  std::shared_ptr<IClock> Clock;  // none: the system clock
  uint32_t QueueWaitMs = 500;     // how long the loop waits for a command
  // Reads the user's opt-in to trust self-signed certificates; none: the
  // settings file.
  std::function<bool()> ReadTrustSelfSigned;
  // Applied to every FTP client the worker creates (time-outs, tracing).
  std::function<void(ftp::FtpClient&)> ConfigureFtp;
  // Called on the worker thread after each command has been carried out.
  std::function<void(const TFTPCommand&)> AfterCommand;
};

class TFTPWorker {
 public:
  static constexpr size_t kQueueCapacity = 100;

  explicit TFTPWorker(UiDispatcher dispatcher, TWorkerOptions options = {});
  ~TFTPWorker();
  TFTPWorker(const TFTPWorker&) = delete;
  TFTPWorker& operator=(const TFTPWorker&) = delete;

  // Events: assigned by the owner before Start, called on the UI thread.
  std::function<void(const std::string& text)> OnLog;
  std::function<void(const std::string& text)> OnStatus;
  std::function<void(int64_t done, int64_t total)> OnProgress;
  std::function<void(TFTPListing* list)> OnFileList;  // null: no listing
  std::function<void(const std::string& dir)> OnDirectory;
  std::function<void(bool connected)> OnConnected;
  std::function<void()> OnTransferBegin;
  std::function<void()> OnTransferEnd;

  void Start();
  // Never waits; a full queue frees the command without a report.
  void PostCommand(std::unique_ptr<TFTPCommand> cmd);
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }

  bool CancelRequested() const { return FCancelRequested.load(); }
  void SetCancelRequested(bool value) { FCancelRequested.store(value); }
  int32_t MaxSpeedKBps() const { return FMaxSpeedKBps.load(); }
  void SetMaxSpeedKBps(int32_t value) { FMaxSpeedKBps.store(value); }
  bool TransferActive() const { return FTransferActive.load(); }

  // The window's stop protocol: set CancelRequested, terminate, post a blank
  // wake-up command, wait up to 3000 ms running pending UI calls every 10 ms.
  // Destroys the worker when its thread finished (returns true); otherwise
  // leaves it running for the process to end without it.
  static bool Stop(std::unique_ptr<TFTPWorker>& worker, const std::function<void()>& runPendingUiCalls);

 private:
  // Lets tests drive the progress handler and the limiter directly.
  friend struct TFTPWorkerTestAccess;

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
  void SendKeepAlive();
  void MarkTransferEnd();
  void CloseSessions();

  // Session (FTP and FTPS).
  void DoConnect(TFTPCommand& cmd);
  void DoDisconnect();
  void ScFTPError(int errorCode, const std::string& errorMessage, bool& fail);
  std::unique_ptr<ftp::FtpClient> NewFtpClient();
  void CloseFtpSession();
  bool FtpActive() const;

  // Listing and navigation.
  void DoList();
  bool EnsureListFTP();
  void CloseListFTP();
  void ListViaListFTP(TFTPListing& list);
  void ListViaScFTP(TFTPListing& list);
  void ReportRemoteDir();
  void DoChangeDir(TFTPCommand& cmd);
  void DoMakeDir(TFTPCommand& cmd);
  void DoDelete(TFTPCommand& cmd);
  std::string EditTarget(const TFTPCommand& cmd);

 public:
  std::string ResolveRemotePath(const std::string& name) const;
  std::string ResolveRemotePathFTP(const std::string& name) const;
  static std::string RepairUtf8Name(const std::string& name);

 private:
  // Progress, speed limit and stop.
  void ScFTPProgress(int64_t total, int64_t current, bool& cancel);
  void ApplySpeedLimit(int64_t current);
  void BeginTransferCommand();
  void ReportStoppedByUser(int messageId);

  // Transfers (worker_upload.cpp, worker_download.cpp).
  void DoUpload(TFTPCommand& cmd);
  void DoDownload(TFTPCommand& cmd);
  // -- transfer helpers: begin
  void UploadOneFile(const std::string& localPath, const std::string& remoteDir, bool resume, int32_t curIndex,
                     int32_t totalCount);
  void UploadFolderFTP(const std::string& localDir, const std::string& remoteDir, bool resume);
  void EnsureRemoteDirFTP(const std::string& remotePath);
  bool DownloadOneFile(const std::string& remotePath, std::string localPath, bool resume, int32_t curIndex,
                       int32_t totalCount);
  // -- transfer helpers: end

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
  Queue FQueue;
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  bool FStarted = false;

  std::unique_ptr<ftp::FtpClient> FScFTP;
  std::unique_ptr<ftp::FtpClient> FListFTP;
  bool FTrustSelfSigned = false;
  std::string FRemoteDir;

  std::atomic<bool> FCancelRequested{false};
  std::atomic<int32_t> FMaxSpeedKBps{0};
  std::atomic<bool> FTransferActive{false};
  int64_t FLastWorkCountMax = 0;
  int64_t FResumeOffset = 0;
  uint32_t FLastEmitTick = 0;
  uint32_t FLastActiveTick = 0;
  uint32_t FKeepAliveInterval = 30000;
  bool FLoginPhase = false;
  uint32_t FThrottleTick = 0;
  int64_t FThrottleBytes = 0;
};

}  // namespace wendmark
