/*
 * Runs an SFTP server inside the test process, with no thread or socket of its own: the client's
 * calls drive it. Send cuts the incoming bytes into whole packets and queues them. Receive, once
 * earlier replies are used up, runs one turn, in which each queued request is answered from the
 * maps of files and folders and the replies are joined into one output buffer. Receive then hands
 * that buffer out in pieces. The counters and the request log are updated along the way, so tests
 * read them after the client has run.
 */
#include "tests/support/fake_sftp_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace wendmark::testing {

namespace {

using namespace sftp;

std::string Reply(uint8_t type, uint32_t id, const std::function<void(PacketWriter&)>& body) {
  std::string out;
  PacketWriter w(out);
  w.Begin(type, id);
  body(w);
  w.End();
  return out;
}

// The times are constants, so a test can compare them exactly, and they differ by 100 seconds, so
// swapped access and modification times show up.
Attributes FileAttrs(uint64_t size) {
  Attributes a;
  a.flags = Attributes::kSize | Attributes::kPermissions | Attributes::kTimes;
  a.size = size;
  a.permissions = kTypeRegular | 0644;
  a.atime = 1700000000;
  a.mtime = 1700000100;
  return a;
}

// Only the permissions are flagged as present. A client must therefore cope with a folder that
// reports neither size nor times.
Attributes FolderAttrs() {
  Attributes a;
  a.flags = Attributes::kPermissions;
  a.permissions = kTypeDirectory | 0755;
  return a;
}

}  // namespace

std::string FakeSftpServer::Status(uint32_t id, uint32_t code, const std::string& message) {
  return Reply(fxp::kStatus, id, [&](PacketWriter& w) {
    w.U32(code);
    w.String(message);
    w.String("en");
  });
}

// Bytes are buffered across calls, so a packet may arrive in several pieces and one call may
// complete several packets. Nothing is answered here. All bytes are accepted, hence the return
// value.
size_t FakeSftpServer::Send(const char* data, size_t size) {
  in_.append(data, size);
  for (;;) {
    if (in_.size() < 4) break;
    // The length field is big-endian and doesn't count itself: the bytes 0, 0, 1, 2 mean 258, so
    // 262 bytes must be buffered before the packet is taken. The casts keep bytes above 127 from
    // being sign-extended.
    const uint32_t length = (uint32_t{static_cast<unsigned char>(in_[0])} << 24) |
                            (uint32_t{static_cast<unsigned char>(in_[1])} << 16) |
                            (uint32_t{static_cast<unsigned char>(in_[2])} << 8) |
                            static_cast<unsigned char>(in_[3]);
    if (in_.size() < 4 + size_t{length}) break;
    // Queued without the length field, so Answer starts reading at the type byte.
    pending_.push_back(in_.substr(4, length));
    in_.erase(0, 4 + size_t{length});
  }
  return size;
}

// The wait time is ignored: with nothing to deliver the call returns 0 at once.
size_t FakeSftpServer::Receive(char* buffer, size_t size, int) {
  // A turn starts only when the previous replies are fully delivered. Requests sent while some
  // remain are held for the next turn, which keeps `turns` a count of round trips even when
  // replies are handed over in small chunks.
  if (out_.empty() && !pending_.empty()) Turn();
  // With room for 4096 bytes, 50 waiting and deliverChunk 7, this gives 7. Small values split a
  // reply in the middle of its header.
  const size_t n = std::min({size, out_.size(), deliverChunk ? deliverChunk : out_.size()});
  std::memcpy(buffer, out_.data(), n);
  out_.erase(0, n);
  return n;
}

void FakeSftpServer::Turn() {
  ++turns;
  if (turnDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(turnDelayMs));
  std::vector<std::string> answers;
  // Both sums start at zero in each turn, and Answer adds to them. The public maxima below keep
  // the largest turn.
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  for (const std::string& packet : pending_) {
    std::string answer = Answer(packet, readBytes, writeBytes);
    if (!answer.empty()) answers.push_back(std::move(answer));
  }
  pending_.clear();
  maxReadBytesOut = std::max(maxReadBytesOut, readBytes);
  maxWriteBytesInTurn = std::max(maxWriteBytesInTurn, writeBytes);
  // Silence drops only the replies: the requests have already been logged and carried out, so
  // files may have changed.
  if (silent) return;
  // Whole replies are swapped, not their bytes, so the client has to match them by request id.
  if (reverse) std::reverse(answers.begin(), answers.end());
  for (const std::string& a : answers) out_ += a;
}

// Carries out one request and returns its reply as a complete packet. The order of precedence is
// INIT, then `override`, then `fail`, then the normal behaviour.
std::string FakeSftpServer::Answer(const std::string& packet, uint64_t& readBytes, uint64_t& writeBytes) {
  PacketReader in(packet);
  const uint8_t type = in.U8();
  requests.push_back(type);
  // INIT carries no request id, so it is handled before one is read. For the same reason neither
  // `override` nor `fail` applies to it.
  if (type == fxp::kInit) {
    started_ = true;
    std::string out;
    PacketWriter w(out);
    w.Begin(fxp::kVersion);
    w.U32(version);
    if (offerLimits) {
      w.String("limits@openssh.com");
      w.String("1");
    }
    w.End();
    return out;
  }
  const uint32_t id = in.U32();
  if (override) {
    // The reader is passed by value, so whatever the callback reads leaves this one at the first
    // field after the id, ready for the normal answer.
    std::string raw = override(type, id, in);
    if (!raw.empty()) return raw;
  }
  // The refusal comes before any state changes. A refused CLOSE, for instance, leaves its handle
  // in openHandles.
  if (auto it = fail.find(type); it != fail.end()) return Status(id, it->second, "refused on purpose");

  switch (type) {
    case fxp::kExtended: {
      if (in.String() != "limits@openssh.com") return Status(id, fx::kOpUnsupported);
      return Reply(fxp::kExtendedReply, id, [&](PacketWriter& w) {
        w.U64(limits.maxPacket);
        w.U64(limits.maxRead);
        w.U64(limits.maxWrite);
        w.U64(limits.maxOpenHandles);
      });
    }
    case fxp::kOpen: {
      const std::string path(in.String());
      const uint32_t flags = in.U32();
      (void)in.Attrs();
      auto it = files.find(path);
      // Only opening for writing can create or empty a file. Without the create flag a missing
      // file is an error, and without the truncate flag the old content stays, as resuming an
      // upload needs.
      if (flags & fxf::kWrite) {
        if (it == files.end()) {
          if (!(flags & fxf::kCreate)) return Status(id, fx::kNoSuchFile, "No such file");
          it = files.emplace(path, std::string()).first;
        }
        if (flags & fxf::kTruncate) it->second.clear();
      } else if (it == files.end()) {
        return Status(id, fx::kNoSuchFile, "No such file");
      }
      // One counter numbers file and folder handles alike, so h1 may be followed by d2.
      const std::string handle = "h" + std::to_string(nextHandle_++);
      handlePath_[handle] = path;
      openHandles.insert(handle);
      return Reply(fxp::kHandle, id, [&](PacketWriter& w) { w.String(handle); });
    }
    case fxp::kClose: {
      const std::string handle(in.String());
      openHandles.erase(handle);
      handlePath_.erase(handle);
      dirPosition_.erase(handle);
      return Status(id, fx::kOk, "Success");
    }
    case fxp::kRead: {
      const std::string handle(in.String());
      const uint64_t offset = in.U64();
      const uint32_t length = in.U32();
      // Counts the bytes asked for, not those returned: two READs of 32768 in one turn add 65536,
      // even at the end of a file.
      readBytes += length;
      const std::string& content = files[handlePath_[handle]];
      if (offset >= content.size()) return Status(id, fx::kEof, "End of file");
      // Ten bytes of content read from offset 8 with length 4 give 2 bytes. The end-of-file status
      // comes only for a read that starts at or after the end.
      size_t n = std::min<uint64_t>(length, content.size() - offset);
      if (maxReadReply) n = std::min(n, maxReadReply);
      return Reply(fxp::kData, id,
                   [&](PacketWriter& w) { w.String(std::string_view(content).substr(offset, n)); });
    }
    case fxp::kWrite: {
      const std::string handle(in.String());
      const uint64_t offset = in.U64();
      const std::string_view data = in.String();
      writeBytes += data.size();
      largestWrite = std::max(largestWrite, data.size());
      std::string& content = files[handlePath_[handle]];
      // Writes may arrive in any order. Three bytes at offset 4 of an empty file make it 7 long,
      // with four zeros in front until another write fills them.
      if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
      content.replace(offset, data.size(), data);
      return Status(id, fx::kOk, "Success");
    }
    case fxp::kStat:
    case fxp::kLstat: {
      const std::string path(in.String());
      if (auto it = files.find(path); it != files.end()) {
        // The override in statSize counts only for a file that exists, and it leaves what READ
        // returns unchanged.
        const auto size = statSize.count(path) ? statSize[path] : it->second.size();
        return Reply(fxp::kAttrs, id, [&](PacketWriter& w) { w.Attrs(FileAttrs(size)); });
      }
      if (folders.count(path))
        return Reply(fxp::kAttrs, id, [&](PacketWriter& w) { w.Attrs(FolderAttrs()); });
      return Status(id, fx::kNoSuchFile, "No such file");
    }
    // The new attributes are accepted but not kept, so a later STAT still reports the fixed ones.
    case fxp::kSetstat: {
      const std::string path(in.String());
      if (!files.count(path) && !folders.count(path)) return Status(id, fx::kNoSuchFile, "No such file");
      return Status(id, fx::kOk, "Success");
    }
    case fxp::kOpendir: {
      const std::string path(in.String());
      if (!folders.count(path)) return Status(id, fx::kNoSuchFile, "No such file");
      const std::string handle = "d" + std::to_string(nextHandle_++);
      handlePath_[handle] = path;
      dirPosition_[handle] = 0;
      openHandles.insert(handle);
      return Reply(fxp::kHandle, id, [&](PacketWriter& w) { w.String(handle); });
    }
    case fxp::kReaddir: {
      const std::string handle(in.String());
      const auto& entries = folders[handlePath_[handle]];
      size_t& at = dirPosition_[handle];
      if (at >= entries.size()) return Status(id, fx::kEof, "End of file");
      const size_t n = std::min(readdirBatch, entries.size() - at);
      // The start is copied before the stored position moves on. With 250 entries and a batch of
      // 100, successive calls return 100, 100 and 50 entries, then end of file.
      const size_t from = at;
      at += n;
      return Reply(fxp::kName, id, [&](PacketWriter& w) {
        w.U32(static_cast<uint32_t>(n));
        for (size_t i = from; i < from + n; ++i) {
          w.String(entries[i].name);
          // The long name is the same made-up text for every entry, folders included. The real
          // type and size are in the attributes that follow.
          w.String("-rw-r--r-- 1 u g 0 Jan 1 00:00 " + entries[i].name);
          w.Attrs(entries[i].attrs);
        }
      });
    }
    case fxp::kRemove: {
      if (files.erase(std::string(in.String())) == 0) return Status(id, fx::kNoSuchFile, "No such file");
      return Status(id, fx::kOk, "Success");
    }
    case fxp::kMkdir: {
      const std::string path(in.String());
      if (folders.count(path) || files.count(path)) return Status(id, fx::kFailure, "Failure");
      folders[path];
      return Status(id, fx::kOk, "Success");
    }
    case fxp::kRmdir: {
      if (folders.erase(std::string(in.String())) == 0) return Status(id, fx::kNoSuchFile, "No such file");
      return Status(id, fx::kOk, "Success");
    }
    case fxp::kRename: {
      const std::string from(in.String());
      const std::string to(in.String());
      if (!files.count(from)) return Status(id, fx::kNoSuchFile, "No such file");
      // An existing target is refused, as in version 3 of the protocol, so a client that wants to
      // replace a file must remove it first.
      if (files.count(to)) return Status(id, fx::kFailure, "Failure");
      files[to] = std::move(files[from]);
      files.erase(from);
      return Status(id, fx::kOk, "Success");
    }
    case fxp::kRealpath: {
      std::string path(in.String());
      // Only "." is resolved, to a fixed home folder. Other paths come back unchanged, whether or
      // not they exist.
      if (path == ".") path = "/home/fake";
      return Reply(fxp::kName, id, [&](PacketWriter& w) {
        w.U32(1);
        w.String(path);
        w.String(path);
        w.Attrs(Attributes{});
      });
    }
    default:
      return Status(id, fx::kOpUnsupported, "Operation unsupported");
  }
}

}  // namespace wendmark::testing
