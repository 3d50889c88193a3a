// The transfer engine's public face: command records posted by the window, the
// worker thread that carries them out one at a time, the listing items it
// hands back and the eight events it reports through. Nothing here touches a
// window; every report goes through the UI dispatcher the owner supplies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/question.h"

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
  // RemotePath to NewPath (a name in the current folder or a path); an
  // existing target fails it unless Replace (a file only, never a folder).
  ftpRename = 9,
  // RemotePath gets Permissions (07777).
  ftpSetPermissions = 10,
  // The folder RemotePath with everything in it; links are deleted, never
  // followed. Stopped by CancelRequested.
  ftpDeleteTree = 11,
  // For a transfer queue: walks a folder tree and reports each file found
  // (OnFolderFile) without moving it. Upload: LocalPath the local folder,
  // RemotePath the remote folder it becomes (made on the way). Download:
  // RemotePath the remote folder, LocalPath the local folder it becomes.
  ftpWalkFolder = 12,
};

// Remote names in a command (RemotePath, RemotePaths, Folders) are taken as
// bytes and sent as they are: post an item's RemoteName, not its DisplayName.
struct TFTPCommand {
  TFTPCmdType CmdType = ftpConnect;
  std::string Server;
  int32_t Port = 0;
  std::string Username;
  std::string Password;  // in clear in memory only
  int32_t TLSMode = 0;   // 0 none, 1 explicit (AUTH TLS), 2 implicit
  int32_t Protocol = 0;  // 0 FTP/FTPS, 1 SFTP
  // SFTP: the private key file to log in with (OpenSSH's format, PEM or
  // PKCS #8; "~/" is the user's home). Empty: the keys of the agent
  // (SSH_AUTH_SOCK), then ~/.ssh/id_ed25519, id_ecdsa and id_rsa. The
  // password is tried after the keys.
  std::string KeyFile;
  // A passphrase kept for encrypted key files, tried before the owner is
  // asked; in clear in memory only.
  std::string KeyPassphrase;
  bool Resume = false;
  std::string LocalPath;
  std::string RemotePath;
  bool IsDirectory = false;
  // ftpWalkFolder: the tree is local and goes up.
  bool Upload = false;
  std::vector<std::string> LocalPaths;
  std::vector<std::string> RemotePaths;
  std::vector<std::string> Folders;
  // What the listing said of each of RemotePaths (same order): its size,
  // or -1 when not known. Optional; a transfer need not ask the server.
  std::vector<int64_t> RemoteSizes;
  // ftpRename: the new name or path, and whether an existing file there is
  // replaced (the owner asked the user).
  std::string NewPath;
  bool Replace = false;
  // ftpSetPermissions: the POSIX bits; -1 none given.
  int32_t Permissions = -1;
};

// One entry of a remote listing.
class TFTPFileItem {
 public:
  // The name exactly as the server sent it (bytes, not always UTF-8): what
  // every command about this entry must carry. ".." for the parent entry.
  std::string RemoteName;
  bool IsDirectory = false;
  int64_t Size = 0;
  // The name as text to show (UTF-8): names that are not UTF-8 are read one
  // character per byte, and names listed by the session's own connection
  // have UTF-8 that was read as single bytes repaired.
  std::string DisplayName;
  // The listing line: "[..] Parent folder", "[Dir] name" or "name (sizeB)".
  std::string DisplayText;
  // Seconds since 1970 (UTC); -1 when the listing did not say.
  int64_t Modified = -1;
  // The POSIX permission bits; -1 when the listing did not say.
  int32_t Permissions = -1;

  static std::unique_ptr<TFTPFileItem> Parent();
  static std::unique_ptr<TFTPFileItem> Make(std::string remoteName, std::string displayName, bool isDirectory,
                                            int64_t size);
};

// A listing as handed to OnFileList: display texts with their items, the
// parent entry first. The receiver may take an item by moving it out; what
// is left is freed when the handler returns.
struct TFTPListingEntry {
  // The display text of an entry without an item. An item's text is its
  // DisplayText, not copied here: a listing of long names holds each once
  // as sent and once as shown.
  std::string Text;
  std::unique_ptr<TFTPFileItem> Item;

  const std::string& Shown() const { return Item ? Item->DisplayText : Text; }
};
using TFTPListing = std::vector<TFTPListingEntry>;

// How a command ended. Raised once per command carried out, after all its
// other events (the listing it refreshed and the transfer's end included).
enum class TCommandResult { Done, Failed, Stopped };
struct TCommandOutcome {
  TFTPCmdType Kind = ftpConnect;
  TCommandResult Result = TCommandResult::Done;
  int32_t ItemsDone = 0;     // files moved, folders made, items deleted
  int32_t ItemsFailed = 0;   // of those it was asked to handle
  int32_t ItemsSkipped = 0;  // left alone on the user's answer
  // Files were written into local folders (also by a failed or stopped
  // download): the local pane is out of date.
  bool LocalChanged = false;
};

// A transfer's target exists: what to do with it is the user's decision.
enum class TOverwriteChoice { Overwrite, Resume, KeepBoth, Skip };
struct TOverwriteQuestion {
  bool Upload = false;
  std::string Name;         // the file's name, as shown
  std::string Target;       // where it goes: the local path, or the remote path as shown
  int64_t TargetSize = -1;  // -1: not known
  int64_t SourceSize = -1;
  // The target is shorter than the source and the protocol continues files.
  bool CanResume = false;
  // The answer offered first: Resume when it can and the Resume box was
  // ticked, or the file was left incomplete before; otherwise Overwrite.
  TOverwriteChoice Suggested = TOverwriteChoice::Overwrite;
};
struct TOverwriteAnswer {
  TOverwriteChoice Choice = TOverwriteChoice::Skip;
  bool ForAll = false;  // the same for the rest of this command
};
using TOverwriteReply = std::shared_ptr<TAnswer<TOverwriteAnswer>>;

// A server whose identity could not be verified: trusting it is the user's
// decision.
enum class TTrustKind { Certificate, HostKey };
struct TTrustQuestion {
  TTrustKind Kind = TTrustKind::Certificate;
  std::string Host;
  int32_t Port = 0;
  // The server's certificate, or its host key's type ("ED25519").
  std::string Subject;
  std::string Issuer;
  std::string ValidFrom;
  std::string ValidUntil;
  std::vector<std::string> Names;  // the host names the certificate covers
  std::string KeyType;
  std::string Fingerprint;  // SHA-256: "AB:CD:..." for a certificate, "SHA256:..." for a key
  std::string Problem;      // why it did not verify
  // Another one was trusted for this server before: its fingerprint, and
  // where it is remembered.
  std::string KnownFingerprint;
  std::string KnownWhere;
};
enum class TTrustChoice { Refuse, Once, Always };
using TTrustReply = std::shared_ptr<TAnswer<TTrustChoice>>;

// An encrypted key file the server would take: its passphrase is the
// user's to give.
struct TPassphraseQuestion {
  std::string KeyFile;  // as shown: "~/.ssh/id_ed25519"
  int32_t Attempt = 1;  // 2 and 3 after a wrong passphrase
};
struct TPassphraseAnswer {
  std::string Passphrase;
  // The owner wants it kept: OnPassphraseToRemember hands it back once it
  // has opened the key.
  bool Remember = false;
  bool Skip = false;  // no passphrase: the login goes on without this key
};
using TPassphraseReply = std::shared_ptr<TAnswer<TPassphraseAnswer>>;
struct TPassphraseToRemember {
  std::string KeyFile;  // the full path
  std::string Passphrase;
};

// A transfer command starts on its next file.
struct TTransferItem {
  bool Upload = false;
  std::string Name;   // the file's name, as shown
  int32_t Index = 0;  // 1 for the command's first file
  // The files the command names; 0 when folders are walked, whose files are
  // found as they go.
  int32_t Count = 0;
  int64_t Size = -1;  // -1: not known
};

// A file a folder walk (ftpWalkFolder) found: where it is and where it goes.
struct TFolderFile {
  bool Upload = false;
  std::string LocalPath;   // the local file
  std::string RemotePath;  // the remote file, as bytes to send
  int64_t Size = -1;       // -1: not known
};

// Runs a closure on the UI thread, asynchronously and in order.
using UiDispatcher = std::function<void(std::function<void()>)>;

// The worker's reports, each run on the UI thread through the dispatcher.
// Texts are in the language current when the event runs. A handler left
// empty does nothing. OnCommandEnded is not one of the eight: it follows
// them.
struct TFTPWorkerEvents {
  std::function<void(const std::string& text)> OnLog;
  std::function<void(const std::string& text)> OnStatus;
  std::function<void(int64_t done, int64_t total)> OnProgress;
  std::function<void(TFTPListing* list)> OnFileList;  // null: no listing
  std::function<void(const std::string& dir)> OnDirectory;
  std::function<void(bool connected)> OnConnected;
  std::function<void()> OnTransferBegin;
  std::function<void()> OnTransferEnd;
  std::function<void(const TCommandOutcome& outcome)> OnCommandEnded;
  // A transfer waits for the answer (Stop ends the wait). Without a
  // handler the engine decides as it always has: a download without Resume
  // replaces a local file, or numbers the copy when the sizes are equal;
  // with Resume it continues; an upload replaces.
  std::function<void(const TOverwriteQuestion& question, TOverwriteReply reply)> OnOverwriteQuestion;
  // A connect waits for the answer (Stop ends the wait, as a refusal).
  // Without a handler a certificate that does not verify is refused (unless
  // the self-signed opt-in accepts it), an SSH host key met for the first
  // time is stored and trusted, and a changed host key is refused.
  // Host keys (Kind HostKey): asked for a key met for the first time, and
  // for one that differs from the key stored for the host and port
  // (KnownFingerprint and KnownWhere set). For a changed key, Always
  // replaces the stored line: the window asks for a second, explicit
  // confirmation before it answers Always; Once lets this connection in
  // and stores nothing.
  std::function<void(const TTrustQuestion& question, TTrustReply reply)> OnTrustQuestion;
  // An SFTP login waits for the answer (Stop ends the wait and the
  // connect). Asked again after a wrong passphrase, three times at most.
  // Without a handler an encrypted key file is skipped.
  std::function<void(const TPassphraseQuestion& question, TPassphraseReply reply)> OnPassphraseQuestion;
  // A passphrase answered with Remember opened its key: the owner may keep
  // it (protected like passwords) and post it as KeyPassphrase later.
  std::function<void(const TPassphraseToRemember& passphrase)> OnPassphraseToRemember;

  // Before each file of a transfer, so that the owner can name it beside its
  // progress.
  std::function<void(const TTransferItem& item)> OnTransferItem;
  // Each file an ftpWalkFolder finds, in the order found.
  std::function<void(const TFolderFile& file)> OnFolderFile;
};

class SharedSpeedLimit;

struct TWorkerOptions {
  std::shared_ptr<IClock> Clock;  // none: the system clock
  uint32_t QueueWaitMs = 500;     // how long the loop waits for a command
  // Asked at every FTP connect: whether the user has opted in to trust
  // self-signed, expired and mismatched server certificates. None: never.
  std::function<bool()> ReadTrustSelfSigned;
  // Where SSH host keys are remembered. The user's ~/.ssh/known_hosts and
  // known_hosts2 ($HOME) count too, but are never written.
  std::filesystem::path KeyFolder;
  // Where certificates trusted always are remembered; empty: the file
  // "trusted_certificates" beside the key folder.
  std::filesystem::path CertificateStoreFile;
  // The user's OpenSSH client configuration, read (never written) at every
  // SFTP connect; empty: ~/.ssh/config ($HOME).
  std::filesystem::path SshConfigFile;
  int FtpConnectTimeoutMs = 15000;
  int FtpReadTimeoutMs = 30000;
  // A listing that brings less than 1 KiB in this long is given up.
  int ListingStallMs = 30000;
  // The worker only moves files for a transfer queue: no second connection
  // for listings, and no listing read again after a transfer.
  bool TransferOnly = false;
  // A limit shared with other workers (a transfer queue's): their bytes
  // count against one budget, and the limit posted with a command is not
  // used.
  std::shared_ptr<SharedSpeedLimit> SharedLimit;
};

class WorkerCore;

class TFTPWorker {
 public:
  static constexpr size_t kQueueCapacity = 100;

  explicit TFTPWorker(UiDispatcher dispatcher, TWorkerOptions options = {});
  ~TFTPWorker();
  TFTPWorker(const TFTPWorker&) = delete;
  TFTPWorker& operator=(const TFTPWorker&) = delete;

  // Starts the thread, once. The events are fixed from here on.
  void Start(TFTPWorkerEvents events);
  // Never waits; a full queue frees the command without a report.
  // A transfer takes the speed limit set when it is posted (MaxSpeedKBps);
  // a Disconnect also ends a listing or a connect in progress.
  void PostCommand(std::unique_ptr<TFTPCommand> cmd);
  void Terminate();
  bool Terminated() const;
  bool Finished() const;

  bool CancelRequested() const;
  void SetCancelRequested(bool value);
  int32_t MaxSpeedKBps() const;
  void SetMaxSpeedKBps(int32_t value);
  bool TransferActive() const;

  // The window's stop protocol: set CancelRequested, terminate, post a blank
  // wake-up command, wait up to 3000 ms running pending UI calls every 10 ms.
  // Destroys the worker when its thread finished (returns true); otherwise
  // leaves it running for the process to end without it.
  static bool Stop(std::unique_ptr<TFTPWorker>& worker, const std::function<void()>& runPendingUiCalls);

 private:
  friend WorkerCore& CoreOf(TFTPWorker& worker);
  std::unique_ptr<WorkerCore> core_;
};

}  // namespace wendmark
