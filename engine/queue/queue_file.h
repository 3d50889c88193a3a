// The queue file: the items a transfer queue had left when its owner closed
// (waiting, failed, stopped half-way) and the connection they belong to, as
// JSON in the data folder. No password is ever written: the connection is
// named so that the owner can log in again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/queue/transfer_queue.h"

namespace wendmark {

struct QueueFileContent {
  TQueueConnection connection;  // without password or passphrase
  std::vector<TQueueItem> items;
};

// The content as the file holds it (items' ids and parents are not kept).
std::string QueueFileText(const QueueFileContent& content);
// Throws std::runtime_error saying what is wrong.
QueueFileContent ParseQueueFile(const std::string& text);

// Writes the file through a temporary file beside it (mode 0600) renamed
// over it; with no items, removes it. Throws std::exception.
void WriteQueueFile(const std::filesystem::path& file, const QueueFileContent& content);
// The file's content; nothing without `why` when there is no file. A file
// that cannot be read or understood is moved aside to "<file>.damaged"
// (replacing an older one) and `why` says what was wrong and where it went.
std::optional<QueueFileContent> ReadQueueFile(const std::filesystem::path& file, std::string* why);

}  // namespace wendmark
