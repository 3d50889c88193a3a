// The transfer queue: files and folder trees waiting to move, run on
// connections of their own (up to N workers, each a TFTPWorker with its own
// session and login), so that the browsing worker stays free. Every item is
// carried out by the workers' own transfer commands, with their per-file
// rules, log lines and statuses; the queue only decides what runs where.
//
// Threads: the queue belongs to its owner's thread (the UI thread). Every
// call is made there, the workers' events reach it there through the
// dispatcher, and its own events are queued to the owner through the same
// dispatcher, never called from inside a call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/worker.h"

namespace wendmark {

enum class TQueueState { Waiting, Running, Done, Failed, Skipped, Stopped };

struct TQueueItem {
  uint64_t Id = 0;
  bool Upload = false;
  // A folder: its walk adds its files as items of their own (Parent set);
  // the folder's own state is that of the walk.
  bool IsFolder = false;
  uint64_t Parent = 0;
  std::string LocalPath;   // the local file or folder
  std::string RemotePath;  // the remote file or folder, as bytes to send
  int64_t Size = -1;       // -1: not known
  int64_t BytesDone = 0;
  TQueueState State = TQueueState::Waiting;
  // Why it failed: the last line the transfer logged.
  std::string Reason;
  // Continue a partly transferred file (the Resume box when it was added;
  // set for a retry of a file stopped or failed half-way).
  bool Resume = false;
};

struct TQueueTotals {
  int32_t Waiting = 0, Running = 0, Done = 0, Failed = 0, Skipped = 0, Stopped = 0;  // files and folders
  int64_t BytesDone = 0;                                                             // of the files
  int64_t BytesTotal = 0;  // of the files whose size is known
  int64_t BytesPerSecond = 0;
  int64_t SecondsLeft = -1;  // -1: not known
  int32_t Connections = 0;   // workers logged in
  int32_t ConnectionLimit = 0;
  bool Active = false;  // started and not finished or stopped
};

// The connection the queue logs in with: the browsing worker's Connect
// record, and the name of the site it came from (empty: none). The password
// stays in memory; the queue file names the connection without it.
struct TQueueConnection {
  TFTPCommand Connect;
  std::string SiteName;
};

struct TTransferQueueEvents {
  std::function<void(const TQueueItem& item)> OnItemAdded;
  // Its state, reason or size changed.
  std::function<void(const TQueueItem& item)> OnItemChanged;
  std::function<void(uint64_t id)> OnItemRemoved;
  // At most ten times a second per connection.
  std::function<void(uint64_t id, int64_t bytesDone, int64_t size, int64_t bytesPerSecond)> OnItemProgress;
  std::function<void(const TQueueTotals& totals)> OnTotals;
  // The workers' log lines, as the transfer commands write them.
  std::function<void(const std::string& text)> OnLog;
  // A file's status text ("Uploading..."), as the transfer commands set it.
  std::function<void(uint64_t id, const std::string& text)> OnItemStatus;
  // The server took fewer connections than asked for: the queue goes on
  // with `limit`.
  std::function<void(int32_t limit, const std::string& why)> OnConnectionLimit;
  // The queue cannot go on (no connection could log in): its items stay.
  std::function<void(const std::string& why)> OnHalted;
  // Everything that was started has ended (done, failed, skipped, stopped).
  std::function<void()> OnIdle;
  // Questions, as the workers ask them; the overwrite question names the
  // item. An overwrite answer "for all" holds for the rest of the run.
  std::function<void(uint64_t id, const TOverwriteQuestion& question, TOverwriteReply reply)>
      OnOverwriteQuestion;
  std::function<void(const TTrustQuestion& question, TTrustReply reply)> OnTrustQuestion;
  std::function<void(const TPassphraseQuestion& question, TPassphraseReply reply)> OnPassphraseQuestion;
  std::function<void(const TPassphraseToRemember& passphrase)> OnPassphraseToRemember;
};

struct TQueueOptions {
  // For every worker of the queue (clock, key folder, time-outs).
  TWorkerOptions Worker;
  int32_t MaxConnections = 2;
  // Where items left at the end are kept (the data folder's queue file);
  // empty: nowhere.
  std::filesystem::path File;
};

class TransferQueueCore;

class TTransferQueue {
 public:
  static constexpr int32_t kMinConnections = 1;
  static constexpr int32_t kMaxConnections = 10;

  TTransferQueue(UiDispatcher dispatcher, TQueueOptions options);
  // Stops every worker (waiting up to 3 s for each); pending events are
  // dropped.
  ~TTransferQueue();
  TTransferQueue(const TTransferQueue&) = delete;
  TTransferQueue& operator=(const TTransferQueue&) = delete;

  void SetEvents(TTransferQueueEvents events);
  void SetConnection(TQueueConnection connection);
  const TQueueConnection& Connection() const;
  // 1..10; a running queue takes it at its next start of a connection.
  void SetMaxConnections(int32_t n);
  int32_t MaxConnections() const;
  // The limit of the whole queue, KiB/s; 0: none. Takes effect at once.
  void SetMaxSpeedKBps(int32_t kbps);

  // A local file or folder into the remote folder `remoteFolder`.
  uint64_t AddUpload(const std::string& localPath, const std::string& remoteFolder, bool resume = false);
  // A remote file or folder (its path; a folder's files go below a local
  // folder of its name) into the local folder `localFolder`. 0 when the
  // name cannot be a local name.
  uint64_t AddDownload(const std::string& remotePath, bool isFolder, const std::string& localFolder,
                       int64_t size = -1, bool resume = false);

  // Runs the waiting items; does nothing while it runs.
  void Start();
  // Stops what runs (it ends as stopped) and starts nothing more.
  void Stop();
  void StopItem(uint64_t id);
  // A running item is stopped first.
  void Remove(uint64_t id);
  void MoveToTop(uint64_t id);
  // Failed and stopped items wait again (a running queue takes them).
  void RetryFailed();
  // Removes done and skipped items.
  void ClearFinished();

  std::vector<TQueueItem> Items() const;
  TQueueTotals Totals() const;

  // Items not done (waiting, failed, stopped) and the connection, written
  // to the queue file (an empty queue removes it). False with `error` set
  // when it cannot be written.
  bool Save(std::string* error = nullptr);
  // Reads the queue file into the queue (its connection, without password,
  // and its items, none of them running). A file that cannot be read is
  // moved aside (".damaged") and named in `error`; false then.
  bool Load(std::string* error = nullptr);

 private:
  std::shared_ptr<TransferQueueCore> core_;
};

}  // namespace wendmark
