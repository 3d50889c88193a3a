/*
 * Runs a list of uploads, downloads and folder walks over a small pool of workers, each with its
 * own connection. Dispatch hands waiting items to idle slots and opens more slots while the limit
 * allows; the workers' events come back through WorkerEvents, settle the item and the slot, and
 * lead to the next Dispatch. When nothing is left to run, CheckIdle logs the workers out and
 * reports the end of the run. The core has no lock: its methods and the workers' handlers must all
 * run on the owner's thread. Events for the owner go out through the dispatcher with copies of the
 * data.
 */
#include "engine/queue/transfer_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "engine/local/local_names.h"
#include "engine/queue/queue_file.h"
#include "engine/remote/remote_path.h"
#include "engine/shared_speed_limit.h"

namespace wendmark {

namespace {

// stat() follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// looked at counts as a file.
bool IsLocalFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Failed and Stopped do not belong here: such items can be retried and are saved to the queue
// file.
bool Finished(TQueueState state) { return state == TQueueState::Done || state == TQueueState::Skipped; }

// A login refused because the server has as many connections as it takes:
// FTP servers say 421 ("421 There are too many connections from your
// internet address."), SSH servers past their start-up limit close the
// connection before it is greeted.
bool LooksLikeRefusal(const std::string& why) {
  // Lower-cased so that "Connection reset by peer" and "Too many users" match the signs below. The
  // lambda takes unsigned char because tolower is undefined for negative values.
  std::string lower = why;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* sign : {"421", "too many", "closed", "reset"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

// A worker refused or lost: says so in the log's own words when it wrote
// one.
std::string ReasonOr(const std::string& lastLog, const char* fallback) {
  return lastLog.empty() ? std::string(fallback) : lastLog;
}

}  // namespace

// The queue's state, shared with the closures its workers queue: they hold
// it weakly, so that an event that arrives after the queue is gone does
// nothing.
class TransferQueueCore : public std::enable_shared_from_this<TransferQueueCore> {
 public:
  // clock_ is made from options_, and limit_ from clock_, so the members must stay declared in
  // that order.
  TransferQueueCore(UiDispatcher dispatcher, TQueueOptions options)
      : dispatcher_(std::move(dispatcher)),
        options_(std::move(options)),
        clock_(options_.Worker.Clock ? options_.Worker.Clock : SystemClock()),
        limit_(std::make_shared<SharedSpeedLimit>(clock_)),
        events_(std::make_shared<TTransferQueueEvents>()) {
    options_.Worker.TransferOnly = true;
    // One limit object goes to all workers through their options, so the speed set by
    // SetMaxSpeedKBps is shared by the connections and not granted to each.
    options_.Worker.SharedLimit = limit_;
    maxConnections_ =
        std::clamp(options_.MaxConnections, TTransferQueue::kMinConnections, TTransferQueue::kMaxConnections);
  }

  ~TransferQueueCore() {
    // All workers are asked to cancel before the first is stopped, so that none goes on with its
    // transfer while another is being wound up.
    for (auto& slot : slots_) slot->worker->SetCancelRequested(true);
    for (auto& slot : slots_) TFTPWorker::Stop(slot->worker, nullptr);
  }

  // ------------------------------------------------------------ the API

  void SetEvents(TTransferQueueEvents events) {
    // An empty std::function throws when called. Filling the gaps here lets the rest of the class
    // call handlers without a check.
    auto orNothing = [](auto& handler) {
      if (!handler) handler = [](auto&&...) {};
    };
    orNothing(events.OnItemAdded);
    orNothing(events.OnItemChanged);
    orNothing(events.OnItemRemoved);
    orNothing(events.OnItemProgress);
    orNothing(events.OnTotals);
    orNothing(events.OnLog);
    orNothing(events.OnItemStatus);
    orNothing(events.OnConnectionLimit);
    orNothing(events.OnHalted);
    orNothing(events.OnIdle);
    // Noted before the question handlers are filled in below, after which they would all look set.
    // WorkerEvents reads these flags when a slot is opened, so workers opened earlier keep the
    // handlers they got then.
    asksOverwrite_ = static_cast<bool>(events.OnOverwriteQuestion);
    asksTrust_ = static_cast<bool>(events.OnTrustQuestion);
    asksPassphrase_ = static_cast<bool>(events.OnPassphraseQuestion);
    orNothing(events.OnOverwriteQuestion);
    orNothing(events.OnTrustQuestion);
    orNothing(events.OnPassphraseQuestion);
    orNothing(events.OnPassphraseToRemember);
    // A new object instead of a change in place: events handed to the dispatcher already hold the
    // old set and still call it.
    events_ = std::make_shared<const TTransferQueueEvents>(std::move(events));
  }

  // Only OpenSlot reads the connection, so this applies to logins started from now on; slots
  // already open keep the one they have.
  void SetConnection(TQueueConnection connection) {
    connection_ = std::move(connection);
    connection_.Connect.CmdType = ftpConnect;
    serverLimit_ = 0;  // another server may take more
    trustAnswers_.clear();
  }
  const TQueueConnection& Connection() const { return connection_; }

  // A higher number can open connections at once. A lower one closes none; it only keeps
  // StartWaiting from opening more.
  void SetMaxConnections(int32_t n) {
    maxConnections_ = std::clamp(n, TTransferQueue::kMinConnections, TTransferQueue::kMaxConnections);
    Dispatch();
  }
  int32_t MaxConnections() const { return maxConnections_; }
  void SetMaxSpeedKBps(int32_t kbps) { limit_->SetLimitKBps(kbps); }

  // The same transfer already in the queue is not added again: one still
  // to run, or (`foundByWalk`) any, so that a folder walked again after a
  // retry does not fetch the files it found before a second time.
  uint64_t Add(TQueueItem item, size_t at, bool foundByWalk = false) {
    const std::string key = KeyOf(item);
    if (auto known = byKey_.find(key); known != byKey_.end()) {
      // Adding an upload that still waits gives back its id and leaves the list alone. Once that
      // upload is done, a plain Add makes a new item, while a folder walk still gets the old id.
      const TQueueItem* other = Find(known->second);
      if (other && (foundByWalk || !Finished(other->State))) return other->Id;
    }
    item.Id = nextId_++;
    byKey_[key] = item.Id;
    item.State = TQueueState::Waiting;
    at = std::min(at, items_.size());
    // The insertion can move the items in memory, so no pointer or reference into items_ may be
    // used after a call to Add.
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), item);
    Emit([item](const TTransferQueueEvents& e) { e.OnItemAdded(item); });
    return item.Id;
  }

  // The item keeps the full target path: "/home/me/a.txt" sent to "/pub" is stored as
  // "/pub/a.txt". Run takes the last part off again for the upload command.
  uint64_t AddUpload(const std::string& localPath, const std::string& remoteFolder, bool resume) {
    TQueueItem item;
    item.Upload = true;
    item.IsFolder = IsLocalFolder(localPath);
    item.LocalPath = localPath;
    item.RemotePath =
        RemotePath(remoteFolder)
            .Join(item.IsFolder ? LocalFolderName(localPath) : std::string(LastPathElement(localPath)))
            .str();
    item.Size = item.IsFolder ? -1 : LocalFileSize(localPath);
    item.Resume = resume;
    const uint64_t id = Add(std::move(item), items_.size());
    AfterChange();
    return id;
  }

  // Returns 0 when the name is refused; ids start at 1, so 0 names no item. The end slashes of a
  // folder are cut first, because the last path element is what becomes the local name.
  uint64_t AddDownload(const std::string& remotePath, bool isFolder, const std::string& localFolder,
                       int64_t size, bool resume) {
    // The name comes from the server: it must name something inside the
    // local folder and nothing else.
    std::string path = remotePath;
    while (isFolder && path.size() > 1 && path.back() == '/') path.pop_back();
    if (!RemoteFileNameProblem(path).empty()) return 0;
    const std::string leaf(RemotePath(path).Leaf());
    // "." and ".." would point at the local folder itself or the one above it, not at something
    // inside.
    if (leaf.empty() || leaf == "." || leaf == "..") return 0;
    TQueueItem item;
    item.IsFolder = isFolder;
    item.RemotePath = path;
    // "/home/me" and "/home/me/" lead to the same local path, and so to the same key in Add.
    std::string folder = localFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    item.LocalPath = folder + LocalFileNameFor(leaf);
    item.Size = isFolder ? -1 : size;
    item.Resume = resume;
    const uint64_t id = Add(std::move(item), items_.size());
    AfterChange();
    return id;
  }

  // Calling it again during a run does nothing.
  void Start() {
    if (active_) return;
    active_ = true;
    loginFailed_ = false;
    // Set before Dispatch, whose CheckIdle may end the run at once: starting an empty queue still
    // reports OnIdle.
    runOpen_ = true;
    Dispatch();
    AfterChange();
  }

  void Stop() {
    // Cleared first, so that the Dispatch below starts nothing new. Waiting items keep their state
    // for the next Start; running ones change only when their command ends, and the connections
    // stay open until then.
    active_ = false;
    for (TQueueItem& item : items_) {
      if (item.State == TQueueState::Running) StopRunning(item.Id);
    }
    Dispatch();
    AfterChange();
  }

  // A waiting item is stopped on the spot, a running one when its worker reports the end. Items in
  // other states are left alone.
  void StopItem(uint64_t id) {
    TQueueItem* item = Find(id);
    if (!item) return;
    if (item->State == TQueueState::Running) {
      StopRunning(id);
    } else if (item->State == TQueueState::Waiting) {
      SetState(*item, TQueueState::Stopped, {});
      AfterChange();
    }
  }

  void Remove(uint64_t id) {
    TQueueItem* item = Find(id);
    if (!item) return;
    if (item->State == TQueueState::Running) {
      // The item has to stay in the list while a worker is busy with it; CommandEnded erases it
      // after its last change has been reported.
      removeWhenEnded_.insert(id);
      StopRunning(id);
      return;
    }
    Erase(id);
    AfterChange();
  }

  void MoveToTop(uint64_t id) {
    auto it = std::find_if(items_.begin(), items_.end(), [id](const TQueueItem& i) { return i.Id == id; });
    if (it == items_.end()) return;
    // Moves one item and keeps the order of the others: with A, B, C, moving C gives C, A, B. The
    // order matters to StartWaiting, which takes waiting items from the front.
    std::rotate(items_.begin(), it, it + 1);
    AfterChange();
  }

  // Makes failed and stopped items wait again. They start at once only during a run; otherwise
  // they stay until Start.
  void RetryFailed() {
    for (TQueueItem& item : items_) {
      if (item.State != TQueueState::Failed && item.State != TQueueState::Stopped) continue;
      // Continued where it stopped, where the protocol's rules allow.
      if (item.BytesDone > 0) item.Resume = true;
      SetState(item, TQueueState::Waiting, {});
    }
    Dispatch();
    AfterChange();
  }

  void ClearFinished() {
    // The ids are collected first because Erase changes items_, which the loop is walking.
    std::vector<uint64_t> gone;
    for (const TQueueItem& item : items_) {
      if (Finished(item.State)) gone.push_back(item.Id);
    }
    for (uint64_t id : gone) Erase(id);
    AfterChange();
  }

  const std::vector<TQueueItem>& Items() const { return items_; }

  TQueueTotals Totals() const {
    TQueueTotals t;
    for (const TQueueItem& item : items_) {
      switch (item.State) {
        case TQueueState::Waiting:
          ++t.Waiting;
          break;
        case TQueueState::Running:
          ++t.Running;
          break;
        case TQueueState::Done:
          ++t.Done;
          break;
        case TQueueState::Failed:
          ++t.Failed;
          break;
        case TQueueState::Skipped:
          ++t.Skipped;
          break;
        case TQueueState::Stopped:
          ++t.Stopped;
          break;
      }
      // A folder counts in the states above but not in the bytes: the files found in it are items
      // of their own.
      if (item.IsFolder) continue;
      if (item.Size >= 0) t.BytesTotal += item.Size;
      // A finished item counts with its full size, or with the bytes moved if that is more, as
      // when the size was never known (-1).
      t.BytesDone +=
          item.State == TQueueState::Done ? std::max<int64_t>(item.Size, item.BytesDone) : item.BytesDone;
    }
    for (const auto& slot : slots_) {
      // Slots still logging in or already leaving are not shown as connections.
      if (slot->state == SlotState::Idle || slot->state == SlotState::Busy) ++t.Connections;
      if (slot->state == SlotState::Busy) t.BytesPerSecond += slot->speed;
    }
    t.ConnectionLimit = Limit();
    // Items of unknown size add to the bytes done but not to the total, so done can pass the
    // total; no time is given then.
    if (t.BytesPerSecond > 0 && t.BytesTotal >= t.BytesDone) {
      // Rounded up: 1000 bytes left at 300 a second give (1000 + 299) / 300 = 4 seconds.
      t.SecondsLeft = (t.BytesTotal - t.BytesDone + t.BytesPerSecond - 1) / t.BytesPerSecond;
    }
    t.Active = active_;
    return t;
  }

  // Works on copies, so a run goes on undisturbed. With no file name set it does nothing and
  // counts as a success.
  bool Save(std::string* error) {
    if (options_.File.empty()) return true;
    QueueFileContent content;
    content.connection = connection_;
    // Copied for each round: the change of state below must not reach the live item.
    for (TQueueItem item : items_) {
      if (Finished(item.State)) continue;
      // Cut short by the end of the program: stopped half-way.
      if (item.State == TQueueState::Running) item.State = TQueueState::Stopped;
      content.items.push_back(std::move(item));
    }
    try {
      WriteQueueFile(options_.File, content);
      return true;
    } catch (const std::exception& e) {
      if (error) *error = e.what();
      return false;
    }
  }

  // Adds the saved items to those already in the queue and starts nothing; that takes a call to
  // Start.
  bool Load(std::string* error) {
    if (options_.File.empty()) return true;
    std::string why;
    std::optional<QueueFileContent> content = ReadQueueFile(options_.File, &why);
    if (!content) {
      if (error) *error = why;
      return why.empty();  // no file: nothing to load
    }
    if (!content->connection.Connect.Server.empty()) {
      // The password given for the same login is kept; the file has none.
      TQueueConnection loaded = std::move(content->connection);
      // A reference into connection_, so the password must be copied over before SetConnection
      // replaces what it points to.
      const TFTPCommand& now = connection_.Connect;
      if (now.Server == loaded.Connect.Server && now.Port == loaded.Connect.Port &&
          now.Username == loaded.Connect.Username && now.Protocol == loaded.Connect.Protocol) {
        loaded.Connect.Password = now.Password;
        loaded.Connect.KeyPassphrase = now.KeyPassphrase;
      }
      SetConnection(std::move(loaded));
    }
    for (TQueueItem& item : content->items) {
      const TQueueState state = item.State;
      // Add gives a new id and sets the state to Waiting, so a saved failure or stop is put back
      // afterwards. A waiting item needs no more, as its byte count came along with the copy.
      const uint64_t id = Add(item, items_.size());
      if (TQueueItem* added = Find(id); added && state != TQueueState::Waiting) {
        added->State = state;
        added->Reason = item.Reason;
        added->BytesDone = item.BytesDone;
        Emit([copy = *added](const TTransferQueueEvents& e) { e.OnItemChanged(copy); });
      }
    }
    AfterChange();
    return true;
  }

 private:
  // A slot goes from Connecting to Idle, then between Idle and Busy with each item. Closing is
  // final: the slot takes no more work, no longer counts towards the limit, and is waiting to be
  // dropped.
  enum class SlotState { Connecting, Idle, Busy, Closing };
  // One worker and what the queue knows of it. Handlers refer to a slot by its id, since it may be
  // dropped before an event arrives; `item` names a transfer only while the slot is Busy.
  struct Slot {
    uint32_t id = 0;
    std::unique_ptr<TFTPWorker> worker;
    SlotState state = SlotState::Connecting;
    uint64_t item = 0;
    bool lost = false;  // the server ended its session during an item
    std::string lastLog;
    // Speed: bytes per second over the last second or so.
    uint32_t sampleTick = 0;
    int64_t sampleBytes = 0;
    int64_t speed = 0;
  };

  template <typename F>
  void Emit(F f) {
    // The closure holds the handlers, not the queue, so it can still run after the queue is gone.
    // It may run later, so whatever `f` captures must be held by value.
    dispatcher_([e = events_, f = std::move(f)] { f(*e); });
  }

  // What makes two items the same transfer.
  static std::string KeyOf(const TQueueItem& item) {
    std::string key(item.Upload ? "u" : "d");
    key += item.IsFolder ? 'f' : 'i';
    // The length marks where the local path ends. Without it, "/a" with "/b/c" and "/a/b" with
    // "/c" would both give "/a/b/c"; with it they give "2:/a/b/c" and "4:/a/b/c".
    key += std::to_string(item.LocalPath.size()) + ":" + item.LocalPath;
    key += item.RemotePath;
    return key;
  }

  // The pointer holds only until an item is added, erased or moved; look the id up again after
  // that.
  TQueueItem* Find(uint64_t id) {
    for (TQueueItem& item : items_) {
      if (item.Id == id) return &item;
    }
    return nullptr;
  }

  Slot* SlotById(uint32_t id) {
    for (auto& slot : slots_) {
      if (slot->id == id) return slot.get();
    }
    return nullptr;
  }

  Slot* SlotOf(uint64_t itemId) {
    for (auto& slot : slots_) {
      if (slot->state == SlotState::Busy && slot->item == itemId) return slot.get();
    }
    return nullptr;
  }

  // The owner gets a copy taken here, so other fields that change with the state, such as
  // BytesDone, must be set before the call.
  void SetState(TQueueItem& item, TQueueState state, std::string reason) {
    item.State = state;
    item.Reason = std::move(reason);
    Emit([copy = item](const TTransferQueueEvents& e) { e.OnItemChanged(copy); });
  }

  void Erase(uint64_t id) {
    auto it = std::find_if(items_.begin(), items_.end(), [id](const TQueueItem& i) { return i.Id == id; });
    if (it == items_.end()) return;
    // The same transfer may have been added again after this one finished. The key then belongs to
    // the newer item and must stay.
    if (auto known = byKey_.find(KeyOf(*it)); known != byKey_.end() && known->second == id)
      byKey_.erase(known);
    items_.erase(it);
    Emit([id](const TTransferQueueEvents& e) { e.OnItemRemoved(id); });
  }

  // The id stays in stopping_ until the command ends: Progress uses it to repeat the request, and
  // CommandEnded to tell a stop from a failure.
  void StopRunning(uint64_t id) {
    stopping_.insert(id);
    if (Slot* slot = SlotOf(id)) slot->worker->SetCancelRequested(true);
  }

  void AfterChange() {
    Emit([t = Totals()](const TTransferQueueEvents& e) { e.OnTotals(t); });
  }

  int32_t Limit() const {
    // What the server takes can lower the owner's number but not raise it: 4 wanted and 2 taken
    // give 2.
    return serverLimit_ > 0 ? std::min(serverLimit_, maxConnections_) : maxConnections_;
  }

  // Hands waiting items to idle workers, and logs in more workers while
  // items wait for one and the limit allows.
  void Dispatch() {
    // CheckIdle runs even when the queue is not active, since that is how the connections are
    // closed after Stop.
    if (active_) StartWaiting();
    CheckIdle();
  }

  void StartWaiting() {
    // Shared by the lambda and the count further down: items before `next` have been handed out or
    // were not waiting, so neither looks at them twice.
    size_t next = 0;
    auto nextWaiting = [&]() -> TQueueItem* {
      for (; next < items_.size(); ++next) {
        if (items_[next].State == TQueueState::Waiting) return &items_[next++];
      }
      return nullptr;
    };
    for (auto& slot : slots_) {
      if (slot->state != SlotState::Idle) continue;
      TQueueItem* item = nextWaiting();
      if (!item) break;
      Run(*slot, *item);
    }
    int32_t open = 0, connecting = 0;
    for (const auto& slot : slots_) {
      // A slot on its way out is not counted, so its successor can log in while it says goodbye.
      if (slot->state != SlotState::Closing) ++open;
      if (slot->state == SlotState::Connecting) ++connecting;
    }
    int32_t waiting = 0;
    for (size_t i = next; i < items_.size(); ++i) {
      if (items_[i].State == TQueueState::Waiting) ++waiting;
    }
    // Each worker still logging in will take one item, so only the rest call for new ones. With 5
    // waiting, 1 connecting, 2 open and a limit of 3, 4 remain and one slot is opened.
    waiting -= connecting;
    while (waiting > 0 && open < Limit() && !loginFailed_) {
      OpenSlot();
      ++open;
      --waiting;
    }
  }

  // Builds the worker's command from the item. The slot and the item are marked before the command
  // is posted, because the handlers ignore progress and endings for a slot that is not Busy.
  void Run(Slot& slot, TQueueItem& item) {
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->Resume = item.Resume;
    if (item.IsFolder) {
      cmd->CmdType = ftpWalkFolder;
      cmd->Upload = item.Upload;
      cmd->LocalPath = item.LocalPath;
      cmd->RemotePath = item.RemotePath;
    } else if (item.Upload) {
      cmd->CmdType = ftpUpload;
      cmd->LocalPath = item.LocalPath;
      // The upload command takes the target folder, while the item holds the full path of the
      // file.
      cmd->RemotePath = RemotePath(item.RemotePath).Parent().str();
    } else {
      cmd->CmdType = ftpDownload;
      cmd->RemotePath = item.RemotePath;
      cmd->LocalPath = item.LocalPath;
      if (item.Size >= 0) cmd->RemoteSizes = {item.Size};
    }
    slot.state = SlotState::Busy;
    slot.item = item.Id;
    slot.lastLog.clear();
    slot.sampleTick = clock_->Ticks();
    slot.sampleBytes = 0;
    slot.speed = 0;
    // Without resuming, the transfer begins again from the first byte, so an earlier count would
    // be wrong.
    item.BytesDone = item.Resume ? item.BytesDone : 0;
    SetState(item, TQueueState::Running, {});
    slot.worker->PostCommand(std::move(cmd));
  }

  void OpenSlot() {
    auto slot = std::make_unique<Slot>();
    slot->id = nextSlot_++;
    slot->worker = std::make_unique<TFTPWorker>(dispatcher_, options_.Worker);
    slot->worker->Start(WorkerEvents(slot->id));
    // The worker gets its own copy, which a later SetConnection does not touch.
    auto connect = std::make_unique<TFTPCommand>(connection_.Connect);
    slot->worker->PostCommand(std::move(connect));
    slots_.push_back(std::move(slot));
  }

  // Logs out (a worker busy with an item is stopped first) and is dropped
  // once the worker has said goodbye.
  void CloseSlot(Slot& slot) {
    // Keeps a second disconnect from being posted; CheckIdle can come by here several times before
    // the first has ended.
    if (slot.state == SlotState::Closing) return;
    slot.state = SlotState::Closing;
    auto cmd = std::make_unique<TFTPCommand>();
    cmd->CmdType = ftpDisconnect;
    slot.worker->PostCommand(std::move(cmd));
  }

  void DropSlot(uint32_t id) {
    auto it = std::find_if(slots_.begin(), slots_.end(), [id](const auto& s) { return s->id == id; });
    if (it == slots_.end()) return;
    // Taken out of the list before the worker is stopped, so that a late event finds no slot with
    // this id. The slot is destroyed on return: callers must copy what they need from it first.
    std::unique_ptr<Slot> slot = std::move(*it);
    slots_.erase(it);
    TFTPWorker::Stop(slot->worker, nullptr);
  }

  // Nothing runs and nothing will: the run is over and its connections go.
  void CheckIdle() {
    for (const TQueueItem& item : items_) {
      if (item.State == TQueueState::Running) return;
      // Waiting items hold the run open only while the queue is active; after Stop, only running
      // ones do.
      if (active_ && item.State == TQueueState::Waiting) return;
    }
    for (auto& slot : slots_) CloseSlot(*slot);
    active_ = false;
    // Start sets the flag and this clears it, so OnIdle is sent once for each run however often
    // the check is made.
    if (!runOpen_) return;
    runOpen_ = false;
    // An answer given for all files lasts for one run; the next run asks again.
    overwriteForAll_.reset();
    Emit([](const TTransferQueueEvents& e) { e.OnIdle(); });
  }

  // ------------------------------------------------------ the workers

  TFTPWorkerEvents WorkerEvents(uint32_t slotId) {
    std::weak_ptr<TransferQueueCore> weak = weak_from_this();
    // Each handler runs on the owner's thread; the queue may be gone.
    auto on = [weak, slotId](auto handler) {
      return [weak, slotId, handler](auto&&... args) {
        // The lock keeps the queue alive while the handler runs. The search by id then drops
        // events from slots that are gone.
        if (auto core = weak.lock()) {
          if (Slot* slot = core->SlotById(slotId)) handler(*core, *slot, args...);
        }
      };
    };
    TFTPWorkerEvents w;
    w.OnLog = on([](TransferQueueCore& q, Slot& slot, const std::string& text) {
      slot.lastLog = text;
      q.Emit([text](const TTransferQueueEvents& e) { e.OnLog(text); });
    });
    w.OnStatus = on([](TransferQueueCore& q, Slot& slot, const std::string& text) {
      if (slot.state != SlotState::Busy) return;
      q.Emit([id = slot.item, text](const TTransferQueueEvents& e) { e.OnItemStatus(id, text); });
    });
    w.OnProgress = on(
        [](TransferQueueCore& q, Slot& slot, int64_t done, int64_t total) { q.Progress(slot, done, total); });
    w.OnConnected = on([](TransferQueueCore&, Slot& slot, bool connected) {
      // Only noted here: the command's end is still to come, and CommandEnded drops the slot once
      // the item is settled.
      if (!connected && slot.state == SlotState::Busy) slot.lost = true;
    });
    w.OnCommandEnded = on([](TransferQueueCore& q, Slot& slot, const TCommandOutcome& outcome) {
      q.CommandEnded(slot, outcome);
    });
    w.OnFolderFile =
        on([](TransferQueueCore& q, Slot& slot, const TFolderFile& file) { q.FolderFile(slot, file); });
    // Without an owner's handler the worker's is left unset; a question passed on to an empty
    // handler would have nobody to answer it.
    if (asksOverwrite_) {
      w.OnOverwriteQuestion = on([](TransferQueueCore& q, Slot& slot, const TOverwriteQuestion& question,
                                    TOverwriteReply reply) { q.AskOverwrite(slot, question, reply); });
    }
    if (asksTrust_) {
      w.OnTrustQuestion = on([](TransferQueueCore& q, Slot&, const TTrustQuestion& question,
                                TTrustReply reply) { q.AskTrust(question, reply); });
    }
    if (asksPassphrase_) {
      w.OnPassphraseQuestion = on([](TransferQueueCore& q, Slot&, const TPassphraseQuestion& question,
                                     TPassphraseReply reply) {
        q.Emit([question, reply](const TTransferQueueEvents& e) { e.OnPassphraseQuestion(question, reply); });
      });
    }
    w.OnPassphraseToRemember = on([](TransferQueueCore& q, Slot&, const TPassphraseToRemember& kept) {
      q.Emit([kept](const TTransferQueueEvents& e) { e.OnPassphraseToRemember(kept); });
    });
    return w;
  }

  // Updates the item from its worker's count. Events for a slot that has finished its item are
  // ignored, as they could no longer be matched to one.
  void Progress(Slot& slot, int64_t done, int64_t total) {
    if (slot.state != SlotState::Busy) return;
    TQueueItem* item = Find(slot.item);
    if (!item) return;
    // A stop asked for before the worker took the command is asked again.
    if (stopping_.count(item->Id) > 0) slot.worker->SetCancelRequested(true);
    item->BytesDone = done;
    // Fills in a size that was not known when the item was added, and tells the owner once,
    // because Size is no longer negative afterwards.
    if (total > 0 && item->Size < 0) {
      item->Size = total;
      Emit([copy = *item](const TTransferQueueEvents& e) { e.OnItemChanged(copy); });
    }
    const uint32_t now = clock_->Ticks();
    // Unsigned, so it stays right when the tick counter wraps: from 4294967000 to 100 gives 396.
    const uint32_t elapsed = now - slot.sampleTick;
    // A count that falls back, as when a transfer begins again, would otherwise give a negative
    // speed.
    if (done < slot.sampleBytes) slot.sampleBytes = 0;
    if (elapsed >= 500) {
      // 300000 bytes in 600 ms give 500000 a second. Between samples the last speed stays, and the
      // 500 ms minimum also rules out a division by zero.
      slot.speed = (done - slot.sampleBytes) * 1000 / elapsed;
      slot.sampleTick = now;
      slot.sampleBytes = done;
    }
    Emit([id = item->Id, done, size = item->Size, speed = slot.speed](const TTransferQueueEvents& e) {
      e.OnItemProgress(id, done, size, speed);
    });
    AfterChange();
  }

  // Queues a file that a folder walk has found. The Dispatch at the end lets other workers begin
  // on it while the walk goes on.
  void FolderFile(Slot& slot, const TFolderFile& file) {
    if (slot.state != SlotState::Busy) return;
    // After the folder's files found so far, so that the tree keeps its
    // order.
    size_t at = 0;
    // With the folder at index 0 and two of its files at 1 and 2, `at` ends as 3. Items placed
    // after them move down.
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].Id == slot.item || items_[i].Parent == slot.item) at = i + 1;
    }
    TQueueItem item;
    item.Upload = file.Upload;
    item.Parent = slot.item;
    item.LocalPath = file.LocalPath;
    item.RemotePath = file.RemotePath;
    item.Size = file.Size;
    if (const TQueueItem* folder = Find(slot.item)) item.Resume = folder->Resume;
    Add(std::move(item), at, true);
    Dispatch();
    AfterChange();
  }

  // Settles what a worker has finished. Logins and logouts are handled first, as they belong to no
  // item; for a transfer, the slot is freed, the item gets its final state, and Dispatch finds the
  // next work.
  void CommandEnded(Slot& slot, const TCommandOutcome& outcome) {
    // Copied because DropSlot destroys the slot that the reference points to.
    const uint32_t slotId = slot.id;
    if (outcome.Kind == ftpDisconnect) {
      DropSlot(slotId);
      return;
    }
    if (outcome.Kind == ftpConnect) {
      ConnectEnded(slot, outcome.Result == TCommandResult::Done);
      return;
    }
    if (slot.state != SlotState::Busy) return;
    const uint64_t id = slot.item;
    slot.state = SlotState::Idle;
    slot.item = 0;
    slot.speed = 0;
    // The command is over, so nobody waits for its questions any more; they must not be answered
    // by a later answer for all.
    for (auto it = questions_.begin(); it != questions_.end();) {
      it = it->first == slotId ? questions_.erase(it) : it + 1;
    }
    const bool stopped = stopping_.erase(id) > 0;
    if (TQueueItem* item = Find(id)) {
      switch (outcome.Result) {
        case TCommandResult::Done:
          if (!item->IsFolder && item->Size >= 0) item->BytesDone = item->Size;
          SetState(*item, outcome.ItemsSkipped > 0 ? TQueueState::Skipped : TQueueState::Done, {});
          break;
        case TCommandResult::Stopped:
          SetState(*item, TQueueState::Stopped, {});
          break;
        case TCommandResult::Failed:
          // After a stop was asked for, a failure counts as Stopped and carries no reason: the
          // error may be no more than the effect of the cancel.
          SetState(*item, stopped ? TQueueState::Stopped : TQueueState::Failed,
                   stopped ? std::string() : ReasonOr(slot.lastLog, "the transfer failed"));
          break;
      }
    }
    // Comes after SetState, so the owner hears of the final state before the removal.
    if (removeWhenEnded_.erase(id) > 0) Erase(id);
    if (slot.lost) {
      // The session has ended already, so the slot is dropped without a disconnect command. The
      // Dispatch below may open another in its place.
      slot.state = SlotState::Closing;
      DropSlot(slotId);
    }
    Dispatch();
    AfterChange();
  }

  // A login that worked frees the slot for items. One that failed drops it, and what follows
  // depends on how many other slots remain and on what the log said.
  void ConnectEnded(Slot& slot, bool loggedIn) {
    if (slot.state == SlotState::Closing) return;
    if (loggedIn) {
      slot.state = SlotState::Idle;
      loginFailed_ = false;
      Dispatch();
      AfterChange();
      return;
    }
    // Copied out of the slot before DropSlot destroys it.
    const std::string why = ReasonOr(slot.lastLog, "the connection failed");
    const uint32_t slotId = slot.id;
    int32_t others = 0;
    for (const auto& other : slots_) {
      // Counts logins under way as well as finished ones. If one of those is refused later, the
      // limit below is lowered again.
      if (other->id != slotId && other->state != SlotState::Closing) ++others;
    }
    slot.state = SlotState::Closing;
    DropSlot(slotId);
    if (others > 0 && LooksLikeRefusal(why)) {
      // The server takes no more connections than it has given: the queue
      // goes on with those.
      if (serverLimit_ == 0 || others < serverLimit_) {
        // With three slots in use and a fourth refused, the limit becomes 3. It only goes down
        // until SetConnection resets it.
        serverLimit_ = others;
        Emit([others, why](const TTransferQueueEvents& e) { e.OnConnectionLimit(others, why); });
      }
    } else if (others > 0) {
      // Any other failure (a wrong password) would meet the next login too:
      // none is started until one of those under way gets in.
      loginFailed_ = true;
    } else if (active_) {
      // No connection is left to carry on, so the run ends here; waiting items keep their state.
      // The Dispatch below then sends OnIdle after OnHalted.
      active_ = false;
      Emit([why](const TTransferQueueEvents& e) { e.OnHalted(why); });
    }
    Dispatch();
    AfterChange();
  }

  // ------------------------------------------------------ questions

  void AskOverwrite(Slot& slot, const TOverwriteQuestion& question, const TOverwriteReply& reply) {
    if (overwriteForAll_) {
      // Answered already for the whole run, so the owner is not asked.
      reply->Give(*overwriteForAll_);
      return;
    }
    questions_.emplace_back(slot.id, reply);
    std::weak_ptr<TransferQueueCore> weak = weak_from_this();
    // This callback runs on whichever thread gives the answer, so it goes through the dispatcher
    // before it touches the queue.
    reply->OnGiven([weak, dispatcher = dispatcher_](const TOverwriteAnswer& answer) {
      if (!answer.ForAll) return;
      dispatcher([weak, answer] {
        if (auto core = weak.lock()) core->OverwriteForAll(answer);
      });
    });
    Emit([id = slot.item, question, reply](const TTransferQueueEvents& e) {
      e.OnOverwriteQuestion(id, question, reply);
    });
  }

  void OverwriteForAll(const TOverwriteAnswer& answer) {
    overwriteForAll_ = answer;
    // Covers the questions other workers have open. For the one the owner has just answered this
    // does nothing, as only the first answer counts.
    for (auto& [slotId, reply] : questions_) reply->Give(answer);
    questions_.clear();
  }

  // One answer per server identity for all the queue's connections: they
  // meet the same certificate or host key at once.
  void AskTrust(const TTrustQuestion& question, const TTrustReply& reply) {
    // The fingerprint is part of the key, so a server that shows another identity leads to a new
    // question.
    const std::string key = question.Host + ":" + std::to_string(question.Port) + " " + question.Fingerprint;
    auto known = trustAnswers_.find(key);
    if (known != trustAnswers_.end()) {
      // Always goes only to the worker whose question the owner answered; the others get Once. A
      // refusal is remembered in the same way until SetConnection clears the answers.
      reply->Give(known->second == TTrustChoice::Always ? TTrustChoice::Once : known->second);
      return;
    }
    auto& waiting = trustWaiting_[key];
    // Later workers only join the list; the first one's question stands for all of them.
    waiting.push_back(reply);
    if (waiting.size() > 1) return;  // asked already
    std::weak_ptr<TransferQueueCore> weak = weak_from_this();
    reply->OnGiven([weak, key, dispatcher = dispatcher_](const TTrustChoice& choice) {
      dispatcher([weak, key, choice] {
        if (auto core = weak.lock()) core->TrustAnswered(key, choice);
      });
    });
    Emit([question, reply](const TTransferQueueEvents& e) { e.OnTrustQuestion(question, reply); });
  }

  // Records the answer before the others are served, so that a worker asking from now on is
  // answered from trustAnswers_ at once.
  void TrustAnswered(const std::string& key, TTrustChoice choice) {
    trustAnswers_[key] = choice;
    const TTrustChoice forOthers = choice == TTrustChoice::Always ? TTrustChoice::Once : choice;
    for (auto& reply : trustWaiting_[key]) reply->Give(forOthers);
    trustWaiting_.erase(key);
  }

  UiDispatcher dispatcher_;
  TQueueOptions options_;
  std::shared_ptr<IClock> clock_;
  std::shared_ptr<SharedSpeedLimit> limit_;
  // Not null from the constructor on, so Emit calls through it without a check.
  std::shared_ptr<const TTransferQueueEvents> events_;
  bool asksOverwrite_ = false;
  bool asksTrust_ = false;
  bool asksPassphrase_ = false;
  TQueueConnection connection_;
  int32_t maxConnections_ = 2;
  // What the server has shown it takes; 0: not known.
  int32_t serverLimit_ = 0;
  // The order is the order of transfer: StartWaiting takes the first waiting item.
  std::vector<TQueueItem> items_;
  // The item last added for each transfer (KeyOf).
  std::unordered_map<std::string, uint64_t> byKey_;
  uint64_t nextId_ = 1;
  // Held by pointer, so that a Slot reference stays good when the vector grows.
  std::vector<std::unique_ptr<Slot>> slots_;
  uint32_t nextSlot_ = 1;
  bool active_ = false;
  // A login failed for another reason than the server's limit: no more are
  // started until one gets in.
  bool loginFailed_ = false;
  // Started, and the end of the run not yet reported.
  bool runOpen_ = false;
  // Ids of running items asked to stop; CommandEnded takes each out again.
  std::set<uint64_t> stopping_;
  std::set<uint64_t> removeWhenEnded_;
  std::optional<TOverwriteAnswer> overwriteForAll_;
  // Overwrite questions passed to the owner, with the id of the slot that asked.
  std::vector<std::pair<uint32_t, TOverwriteReply>> questions_;
  std::map<std::string, TTrustChoice> trustAnswers_;
  // Workers that wait for the same trust answer; the entry goes once it is given.
  std::map<std::string, std::vector<TTrustReply>> trustWaiting_;
};

// ---------------------------------------------------------------- the API

TTransferQueue::TTransferQueue(UiDispatcher dispatcher, TQueueOptions options)
    : core_(std::make_shared<TransferQueueCore>(std::move(dispatcher), std::move(options))) {
  // Puts do-nothing handlers in place, so the queue can be used before the owner sets its own.
  core_->SetEvents({});
}

// Releases the core, whose destructor stops the workers. Their closures hold it weakly and so do
// not keep it alive.
TTransferQueue::~TTransferQueue() = default;

void TTransferQueue::SetEvents(TTransferQueueEvents events) { core_->SetEvents(std::move(events)); }
void TTransferQueue::SetConnection(TQueueConnection connection) {
  core_->SetConnection(std::move(connection));
}
const TQueueConnection& TTransferQueue::Connection() const { return core_->Connection(); }
void TTransferQueue::SetMaxConnections(int32_t n) { core_->SetMaxConnections(n); }
int32_t TTransferQueue::MaxConnections() const { return core_->MaxConnections(); }
void TTransferQueue::SetMaxSpeedKBps(int32_t kbps) { core_->SetMaxSpeedKBps(kbps); }

uint64_t TTransferQueue::AddUpload(const std::string& localPath, const std::string& remoteFolder,
                                   bool resume) {
  return core_->AddUpload(localPath, remoteFolder, resume);
}

uint64_t TTransferQueue::AddDownload(const std::string& remotePath, bool isFolder,
                                     const std::string& localFolder, int64_t size, bool resume) {
  return core_->AddDownload(remotePath, isFolder, localFolder, size, resume);
}

void TTransferQueue::Start() { core_->Start(); }
void TTransferQueue::Stop() { core_->Stop(); }
void TTransferQueue::StopItem(uint64_t id) { core_->StopItem(id); }
void TTransferQueue::Remove(uint64_t id) { core_->Remove(id); }
void TTransferQueue::MoveToTop(uint64_t id) { core_->MoveToTop(id); }
void TTransferQueue::RetryFailed() { core_->RetryFailed(); }
void TTransferQueue::ClearFinished() { core_->ClearFinished(); }
// A copy, although the core returns a reference: the caller's list stays as it is while the queue
// changes.
std::vector<TQueueItem> TTransferQueue::Items() const { return core_->Items(); }
TQueueTotals TTransferQueue::Totals() const { return core_->Totals(); }
bool TTransferQueue::Save(std::string* error) { return core_->Save(error); }
bool TTransferQueue::Load(std::string* error) { return core_->Load(error); }

}  // namespace wendmark
