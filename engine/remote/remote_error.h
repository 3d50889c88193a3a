// The one error type of remote sessions: protocol code only throws it, and
// only a command handler turns it into what the user reads.
#pragma once

#include <stdexcept>
#include <string>

namespace wendmark {

class RemoteError : public std::runtime_error {
 public:
  enum class Kind {
    Connection,  // connect, name lookup, a read or write that failed or timed out, a malformed reply
    Tls,         // handshake, certificate, a TLS record
    Reply,       // the server answered with a code the command did not expect
    LocalFile,   // the local file a transfer reads or writes
    Stopped,     // the user's stop
    Argument,    // a name or path that cannot be sent (line break, NUL)
  };

  // Kind::Reply: `replyCode` is the reply's code and `message` the whole
  // reply as the server sent it ("550 Permission denied."). Otherwise
  // `message` says what failed, with the library's own detail.
  RemoteError(Kind kind, std::string message, int replyCode = 0)
      : std::runtime_error(std::move(message)), kind_(kind), replyCode_(replyCode) {}

  Kind kind() const { return kind_; }
  bool IsReply() const { return kind_ == Kind::Reply; }
  bool IsStop() const { return kind_ == Kind::Stopped; }
  int ReplyCode() const { return replyCode_; }

  // The failure came after the server had accepted a transfer (its data or
  // its final reply), so part of the file may have moved.
  bool DuringTransfer() const { return duringTransfer_; }
  RemoteError& MarkDuringTransfer() {
    duringTransfer_ = true;
    return *this;
  }

  // The server would not open a folder at all (missing, not a folder, no
  // permission), as opposed to failing while it was read.
  bool FolderRefused() const { return folderRefused_; }
  RemoteError& MarkFolderRefused() {
    folderRefused_ = true;
    return *this;
  }

  // "550 Permission denied." for a reply, "-1 <message>" for anything else:
  // the code and text of the log's command error line.
  std::string CodeAndText() const {
    if (kind_ == Kind::Reply) return what();
    return "-1 " + std::string(what());
  }

 private:
  Kind kind_;
  int replyCode_;
  bool duringTransfer_ = false;
  bool folderRefused_ = false;
};

// The user's stop, wherever it is noticed: the speed limiter after a sleep,
// the progress report, or a wait for data.
class ETransferCancelled : public RemoteError {
 public:
  ETransferCancelled() : RemoteError(Kind::Stopped, "Transfer cancelled by user") {}
};

}  // namespace wendmark
