// Folder trees walked for a transfer queue: the same walks as the folder
// upload and download (depth limit, name checks, links, folders made on the
// way), but each file found is reported instead of moved, so that the queue
// can hand the files to its connections as they turn up.
#include <exception>

#include "engine/local/local_names.h"
#include "engine/worker_core.h"
#include "lang/catalogue.h"

namespace wendmark {

namespace msg = lang::msg;

WorkerCore::Outcome WorkerCore::DoWalkFolder(const commands::WalkFolder& cmd) {
  BeginTransferCommand(0);
  Outcome outcome;
  if (!SessionActive()) {
    LogMsg(msg::ErrNotConnected);
    outcome.result = TCommandResult::Failed;
    return outcome;
  }
  const int errorText = cmd.upload ? msg::UploadError : msg::DownloadError;
  try {
    if (cmd.upload) {
      WalkLocalFolder(cmd.local, cmd.remote, [this](const std::string& file, const std::string& folder) {
        RaiseFolderFile(
            {true, file, RemotePath(folder).Join(LastPathElement(file)).str(), LocalFileSize(file)});
        ++FTransferItems;
        return true;
      });
    } else {
      WalkRemoteFolder(RemotePath(cmd.remote), cmd.local, 0,
                       [this](const RemotePath& remote, const std::string& local, const RemoteEntry& entry) {
                         RaiseFolderFile({false, local, remote.str(), entry.size});
                         ++FTransferItems;
                       });
    }
  } catch (const RemoteError& e) {
    outcome.result = TCommandResult::Failed;
    if (e.IsStop()) {
      outcome.result = TCommandResult::Stopped;
      return outcome;
    }
    LogCommandError(e, false);
    LogMsg(errorText, {std::string(e.what())});
    return outcome;
  } catch (const std::exception& e) {
    LogMsg(errorText, {std::string(e.what())});
    outcome.result = TCommandResult::Failed;
    return outcome;
  }
  outcome.done = FTransferItems;
  if (FCancelRequested.load()) outcome.result = TCommandResult::Stopped;
  return outcome;
}

}  // namespace wendmark
