/*
 * Holds the two fixed sets of rules that let one set of command handlers serve both FTP and SFTP.
 * DoConnect picks a set by the command's protocol, unless a hook supplies another, and the
 * handlers read it through Rules(). Nothing here changes after it is built.
 */
#include "engine/commands/protocol_rules.h"

#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The initialisers must follow the order of the struct's fields; a field left out would silently
// become false or zero.
const ProtocolRules& FtpRules() {
  static const ProtocolRules rules{
      .serverKeepsFolder = true,
      .slashes = RemotePath::Slashes::Drop,
      .connectingMessage = msg::ConnectingTo,
      .connectFailureInServersWords = true,
      .logsServerReplies = true,
      .listFailedMessage = msg::ListFailed,
      .failedListingClearsList = false,
      .checksDeleteOverSession = false,
      .resumes = true,
      .failedFileEndsCommand = false,
      .logsEachFile = true,
      .numberedFileStatus = true,
      .checksDownloadedSize = true,
      .singleItemEndsSilently = true,
      .resolvesLinksInWalks = false,
      .walkDiagnostics = false,
      .abortsTransfers = true,
      .logsDisconnect = false,
      .renameFailsOnExisting = false,
  };
  return rules;
}

// Several values depend on each other's handlers: with renameFailsOnExisting set, DoRename moves
// the old file aside first.
const ProtocolRules& SftpRules() {
  static const ProtocolRules rules{
      .serverKeepsFolder = false,
      .slashes = RemotePath::Slashes::Keep,
      .connectingMessage = msg::ConnectingSftpTo,
      .connectFailureInServersWords = false,
      .logsServerReplies = false,
      .listFailedMessage = msg::ListError,
      .failedListingClearsList = true,
      .checksDeleteOverSession = true,
      .resumes = true,
      .failedFileEndsCommand = true,
      .logsEachFile = true,
      .numberedFileStatus = false,
      .checksDownloadedSize = false,
      .singleItemEndsSilently = false,
      .resolvesLinksInWalks = true,
      .walkDiagnostics = true,
      .abortsTransfers = false,
      .logsDisconnect = true,
      .renameFailsOnExisting = true,
  };
  return rules;
}

}  // namespace wendmark
