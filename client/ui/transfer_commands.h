// The upload and download commands the window posts, made from what the
// user picked, with the size of all their files for the transfer figures.
#pragma once

#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/ui/local_pane.h"
#include "engine/worker.h"

namespace wendmark::ui {

struct PlannedTransfer {
  std::unique_ptr<TFTPCommand> cmd;
  int64_t total = -1;  // the bytes of all its files; -1 when not known (a folder in it)
};

// Local files and folders into `remoteFolder`.
PlannedTransfer UploadCommand(const QStringList& paths, const std::string& remoteFolder, bool resume);
// Remote rows of `remoteFolder` into `localFolder`; the parent entry is left out.
PlannedTransfer DownloadCommand(const std::vector<DraggedRemoteRow>& rows, const std::string& remoteFolder,
                                const QString& localFolder, bool resume);

}  // namespace wendmark::ui
