// The folder compare as the window shows it: the report in the log and the
// rows that differ marked in both panes until their next listing.
#pragma once

#include <QString>
#include <functional>

namespace wendmark::ui {

class LocalPane;
class RemotePane;

// Compares the files directly inside `folder` with the remote files of the
// listing shown; `log` gets each line of the report.
void ComparePanes(const QString& folder, LocalPane& local, RemotePane& remote,
                  const std::function<void(const QString&)>& log);

}  // namespace wendmark::ui
