// Where FTP and SFTP sessions differ by rule rather than by protocol code:
// one value per protocol, chosen at connect, read by the one set of command
// handlers.
#pragma once

#include "engine/remote/remote_path.h"

namespace wendmark {

struct ProtocolRules {
  // The server keeps the current folder (CWD, PWD); otherwise it is worked
  // out here, starting at the root, and whether it exists shows in its
  // listing.
  bool serverKeepsFolder;
  // How a folder's trailing slashes are kept when a name is put in it.
  RemotePath::Slashes slashes;
  // "Connecting to %s:%s..." in the protocol's words.
  int connectingMessage;
  // A failed connect is shown in the server's own words, with no status;
  // otherwise as a connect failure, with the status Disconnected.
  bool connectFailureInServersWords;
  // Refusals by the server are also logged as the command error line with
  // its reply.
  bool logsServerReplies;
  // The listing's failure text, and whether a failed listing clears the
  // list. (A folder the server will not open at all, which only SFTP tells
  // apart, is always reported as such, and skipped in a folder walk.)
  int listFailedMessage;
  bool failedListingClearsList;
  // After a delete the folder is read again over the session to check that
  // the item is gone (FTP does it over its listing connection, if any).
  bool checksDeleteOverSession;
  // Resume continues partly transferred files; otherwise files move whole.
  bool resumes;
  // The first failed file ends the whole transfer command.
  bool failedFileEndsCommand;
  // An upload logs each file's start and end and reports a missing local
  // file as such.
  bool logsEachFile;
  // A file's status line is "Uploading 3/5: ..." (or "Uploading..." alone);
  // otherwise "Uploading name...".
  bool numberedFileStatus;
  // A download asks the server for the size first and compares it with what
  // arrived; otherwise the size the listing gave serves.
  bool checksDownloadedSize;
  // A command of one item that succeeds sets no final status.
  bool singleItemEndsSilently;
  // A folder walk asks what a link points to: a file is fetched, a folder
  // skipped; otherwise a link is fetched as a file.
  bool resolvesLinksInWalks;
  // A folder walk's failures are logged with the step that failed ("SFTP
  // OpenDirectory [...]", ...) before the error.
  bool walkDiagnostics;
  // The server has a transfer to abort when the user stops.
  bool abortsTransfers;
  // Closing the session is also written to the log.
  bool logsDisconnect;
  // A rename onto an existing file fails rather than replacing it.
  bool renameFailsOnExisting;
};

const ProtocolRules& FtpRules();
const ProtocolRules& SftpRules();

}  // namespace wendmark
