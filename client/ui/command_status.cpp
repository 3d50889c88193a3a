/*
 * Turns a finished command's kind and result, plus the window's connection state, into one
 * catalogue message number. Connect, disconnect and cancel are settled in a first switch; other
 * kinds must pass the connection check before their own result counts.
 */
#include "client/ui/command_status.h"

#include "lang/catalogue.h"

namespace wendmark::ui {

namespace msg = lang::msg;

int StatusAfter(const TCommandOutcome& outcome, bool connected) {
  const TCommandResult result = outcome.Result;
  // Any result other than Done or Failed takes the third message.
  auto byResult = [result](int done, int failed, int stopped) {
    return result == TCommandResult::Done ? done : result == TCommandResult::Failed ? failed : stopped;
  };
  switch (outcome.Kind) {
    case ftpConnect:
      return result == TCommandResult::Done && connected ? msg::Connected : msg::ConnectFailed;
    case ftpDisconnect:
      return msg::Disconnected;
    case ftpCancel:
      return -1;
    default:
      break;
  }
  // An upload that ended Done still reads Disconnected once the session is gone.
  if (!connected) return msg::Disconnected;
  switch (outcome.Kind) {
    case ftpUpload:
      return byResult(msg::StatusUploadComplete, msg::StatusUploadFailed, msg::StatusUploadStopped);
    case ftpDownload:
      return byResult(msg::StatusDownloadComplete, msg::StatusDownloadFailed, msg::StatusDownloadStopped);
    case ftpMakeDir:
      return byResult(msg::StatusFolderCreated, msg::StatusFolderNotCreated, msg::StatusReady);
    case ftpDelete:
    case ftpDeleteTree:
      return byResult(msg::StatusDeleted, msg::StatusDeleteFailed, msg::StatusReady);
    default:
      return msg::StatusReady;
  }
}

}  // namespace wendmark::ui
