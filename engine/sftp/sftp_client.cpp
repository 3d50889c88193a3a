#include "engine/sftp/sftp_client.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>

namespace wendmark::sftp {

namespace {

using Kind = RemoteError::Kind;

// How often a wait looks at the stop checks.
constexpr int kWaitSliceMs = 100;
// Without the server's limits: what every server must take (the drafts ask
// for at least 32768 bytes a read or write).
constexpr size_t kPlainLength = 32 << 10;
// What a WRITE adds to its data: length, type, id, a handle of up to 256
// bytes, offset, data length.
constexpr size_t kWriteOverhead = 4 + 1 + 4 + 4 + 256 + 8 + 4;
// A server's message is shown, not kept whole.
constexpr size_t kMaxMessage = 1024;

// Local file errors arrive as any std::exception; they become RemoteError.
template <typename F>
auto Locally(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const RemoteError&) {
    throw;
  } catch (const std::exception& e) {
    throw RemoteError(Kind::LocalFile, e.what());
  }
}

void CheckPath(const std::string& path) {
  // The server reads names as C strings: whatever follows a NUL would be
  // cut off silently, so such a name would reach another file.
  if (path.find('\0') != std::string::npos) {
    throw RemoteError(Kind::Argument, "the path contains a NUL byte");
  }
}

}  // namespace

// What one reply said, copied out of the packet.
struct SftpClient::Simple {
  uint8_t type = 0;
  uint32_t code = 0;
  std::string message;
  std::string handle;
  Attributes attrs;
  std::string name;  // the first of a NAME reply
  std::string extended;
  bool done = false;

  void Take(const Reply& r) {
    type = r.type;
    code = r.code;
    message.assign(r.message.substr(0, kMaxMessage));
    handle.assign(r.handle);
    attrs = r.attrs;
    if (r.type == fxp::kName) {
      NameReader names(r.names, r.count);
      NameEntry entry;
      if (names.Next(entry)) name.assign(entry.name);
    }
    extended.assign(r.extended);
    done = true;
  }
};

// The requests of one operation still awaited: their replies are dropped
// once the operation has ended, however it ended (the handlers refer to its
// local state).
class SftpClient::Outstanding {
 public:
  explicit Outstanding(SftpClient& client) : client_(client) {}
  ~Outstanding() {
    for (uint32_t id : ids_) client_.Forget(id);
  }
  Outstanding(const Outstanding&) = delete;
  Outstanding& operator=(const Outstanding&) = delete;
  uint32_t Add(uint32_t id) {
    ids_.push_back(id);
    return id;
  }

 private:
  SftpClient& client_;
  std::vector<uint32_t> ids_;
};

// An open remote file or folder: closed when the operation ends, without
// waiting for the server's answer unless the caller asks for it.
class SftpClient::OpenHandle {
 public:
  OpenHandle(SftpClient& client, std::string handle) : client_(client), handle_(std::move(handle)) {}
  ~OpenHandle() {
    if (!released_) client_.CloseLater(handle_);
  }
  OpenHandle(const OpenHandle&) = delete;
  OpenHandle& operator=(const OpenHandle&) = delete;
  const std::string& Get() const { return handle_; }
  void Release() { released_ = true; }

 private:
  SftpClient& client_;
  std::string handle_;
  bool released_ = false;
};

SftpClient::SftpClient(SftpChannel& channel, Options options)
    : channel_(channel), options_(std::move(options)) {}

RemoteEntry SftpClient::EntryOf(std::string_view name, const Attributes& attrs) {
  RemoteEntry e;
  e.name.assign(name);
  e.isDirectory = attrs.IsDirectory();
  e.isLink = attrs.IsLink();
  e.size = attrs.Has(Attributes::kSize) ? static_cast<int64_t>(std::min<uint64_t>(attrs.size, INT64_MAX)) : 0;
  e.modified = attrs.Has(Attributes::kTimes) ? static_cast<int64_t>(attrs.mtime) : -1;
  e.permissions = attrs.Has(Attributes::kPermissions) ? static_cast<int32_t>(attrs.permissions & 07777) : -1;
  return e;
}

size_t SftpClient::WindowFor(size_t most) const {
  const size_t least = std::min(options_.minWindow, most);
  if (roundTrip_ == Clock::duration::max()) return least;
  const double seconds = std::chrono::duration<double>(roundTrip_).count();
  const double bytes = seconds * kWindowRate;
  if (bytes >= static_cast<double>(most)) return most;
  return std::max(least, static_cast<size_t>(bytes));
}

// ------------------------------------------------------------ the stream

void SftpClient::Fail(const std::string& text) {
  broken_ = true;
  throw RemoteError(Kind::Connection, text);
}

RemoteError SftpClient::StatusError(const std::string& context, uint32_t code,
                                    std::string_view message) const {
  std::string text = context + ": ";
  text += message.empty() ? StatusName(code) : std::string(message.substr(0, kMaxMessage));
  return RemoteError(Kind::Reply, std::move(text), static_cast<int>(code));
}

uint32_t SftpClient::Request(uint8_t type, const std::function<void(PacketWriter&)>& body, Handler handler) {
  if (broken_) throw RemoteError(Kind::Connection, "the SFTP session is no longer usable");
  const uint32_t id = NextId();
  PacketWriter w(out_);
  w.Begin(type, id);
  body(w);
  w.End();
  handlers_[id] = std::move(handler);
  return id;
}

void SftpClient::Forget(uint32_t id) {
  // The entry stays, so that the reply is known when it comes, and dropped.
  if (auto it = handlers_.find(id); it != handlers_.end()) it->second = nullptr;
}

void SftpClient::CloseLater(const std::string& handle) {
  if (broken_) return;
  try {
    Request(
        fxp::kClose, [&](PacketWriter& w) { w.String(handle); }, nullptr);
    SendQueued();
  } catch (...) {
    // The next request finds the session as it is.
  }
}

bool SftpClient::SendQueued() {
  bool moved = false;
  while (outSent_ < out_.size()) {
    size_t n = 0;
    try {
      n = channel_.Send(out_.data() + outSent_, out_.size() - outSent_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    if (n == 0) break;
    outSent_ += n;
    moved = true;
  }
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
  } else if (outSent_ > (1 << 20) && outSent_ > out_.size() / 2) {
    out_.erase(0, outSent_);
    outSent_ = 0;
  }
  return moved;
}

bool SftpClient::ReceiveAvailable(int waitMs) {
  if (!in_) {
    // Left uninitialised: pages are touched only as replies fill them.
    inSize_ = options_.receiveWindow + options_.maxPacket + kLengthBytes;
    in_.reset(new char[inSize_]);
  }
  bool moved = false;
  // Bounded, so that a fast stream still returns to the waits' checks.
  for (int round = 0; round < 64; ++round) {
    if (inStart_ > 0 && inSize_ - inEnd_ < options_.receiveWindow) {
      std::memmove(in_.get(), in_.get() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    size_t n = 0;
    try {
      n = channel_.Receive(in_.get() + inEnd_, inSize_ - inEnd_, round == 0 ? waitMs : 0);
    } catch (...) {
      broken_ = true;
      throw;
    }
    if (n == 0) break;
    inEnd_ += n;
    moved = true;
    for (;;) {
      const std::string_view held(in_.get() + inStart_, inEnd_ - inStart_);
      std::optional<uint32_t> length;
      try {
        length = PacketLength(held, options_.maxPacket);
      } catch (const PacketError& e) {
        Fail(e.what());
      }
      if (!length || held.size() < kLengthBytes + *length) break;
      inStart_ += kLengthBytes + *length;
      const std::string_view packet = held.substr(kLengthBytes, *length);
      if (!version_) {
        // VERSION carries no id: it is the first packet, read before any other.
        try {
          version_ = DecodeVersion(packet);
        } catch (const PacketError& e) {
          Fail(e.what());
        }
        continue;
      }
      Dispatch(packet);
    }
    if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
  }
  return moved;
}

void SftpClient::Dispatch(std::string_view packet) {
  Reply reply;
  try {
    reply = DecodeReply(packet);
  } catch (const PacketError& e) {
    Fail(e.what());
  }
  ++replies_;
  auto it = handlers_.find(reply.id);
  if (it == handlers_.end()) {
    Fail("the server answered a request that was never sent (id " + std::to_string(reply.id) + ")");
  }
  Handler handler = std::move(it->second);
  handlers_.erase(it);
  if (!handler) return;
  try {
    handler(reply);
  } catch (const PacketError& e) {
    Fail(e.what());
  }
}

void SftpClient::Pump() {
  for (int round = 0; round < 64; ++round) {
    bool moved = SendQueued();
    moved = ReceiveAvailable() || moved;
    if (!moved) break;
  }
}

void SftpClient::WaitFor(const std::function<bool()>& done, const std::string& what,
                         TransferObserver* observer) {
  auto last = Clock::now();
  uint64_t seen = replies_;
  for (;;) {
    Pump();
    if (done()) return;
    const auto now = Clock::now();
    if (replies_ != seen) {
      seen = replies_;
      last = now;
    }
    if ((options_.stop && options_.stop()) || (observer && observer->StopRequested())) {
      throw ETransferCancelled();
    }
    // A window that opened while replies were read: send at once.
    if (outSent_ < out_.size() && channel_.CanSend()) continue;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (waited >= options_.readTimeoutMs) {
      broken_ = true;
      throw RemoteError(Kind::Connection, what + ": no answer from the server within " +
                                              std::to_string(options_.readTimeoutMs) + " ms");
    }
    ReceiveAvailable(static_cast<int>(std::min<int64_t>(options_.readTimeoutMs - waited, kWaitSliceMs)));
  }
}

SftpClient::Simple SftpClient::Call(uint8_t type, const std::function<void(PacketWriter&)>& body,
                                    const std::string& what) {
  Simple result;
  Outstanding pending(*this);
  pending.Add(Request(type, body, [&](const Reply& r) { result.Take(r); }));
  WaitFor([&] { return result.done; }, what);
  return result;
}

// ------------------------------------------------------------ requests

void SftpClient::Start() {
  PacketWriter w(out_);
  w.Begin(fxp::kInit);
  w.U32(3);
  w.End();
  auto asked = Clock::now();
  WaitFor([&] { return version_.has_value(); }, "starting SFTP");
  SawRoundTrip(Clock::now() - asked);
  if (version_->version != 3) {
    Fail("the server speaks SFTP version " + std::to_string(version_->version) +
         "; this client speaks version 3");
  }
  readLength_ = kPlainLength;
  writeLength_ = kPlainLength;
  if (version_->Has("limits@openssh.com")) {
    asked = Clock::now();
    const Simple reply = Call(
        fxp::kExtended, [](PacketWriter& p) { p.String("limits@openssh.com"); },
        "reading the server's limits");
    SawRoundTrip(Clock::now() - asked);
    if (reply.type == fxp::kExtendedReply) {
      try {
        limits_ = DecodeLimits(reply.extended);
      } catch (const PacketError& e) {
        Fail(e.what());
      }
      readLength_ = kReadLength;
      writeLength_ = kWriteLength;
      if (limits_.maxRead > 0)
        readLength_ = static_cast<size_t>(std::min<uint64_t>(readLength_, limits_.maxRead));
      if (limits_.maxWrite > 0) {
        writeLength_ = static_cast<size_t>(std::min<uint64_t>(writeLength_, limits_.maxWrite));
      }
      if (limits_.maxPacket > kWriteOverhead) {
        writeLength_ =
            static_cast<size_t>(std::min<uint64_t>(writeLength_, limits_.maxPacket - kWriteOverhead));
      }
      readLength_ = std::max<size_t>(readLength_, 1024);
      writeLength_ = std::max<size_t>(writeLength_, 1024);
    }
  }
}

std::string SftpClient::RealPath(const std::string& path) {
  CheckPath(path);
  const Simple r = Call(
      fxp::kRealpath, [&](PacketWriter& w) { w.String(path); }, "resolving " + path);
  if (r.type == fxp::kStatus) throw StatusError("cannot resolve " + path, r.code, r.message);
  if (r.type != fxp::kName || r.name.empty()) Fail("the server answered a path request with no path");
  return r.name;
}

std::optional<Attributes> SftpClient::Stat(const std::string& path, bool followLinks) {
  CheckPath(path);
  const Simple r = Call(
      followLinks ? fxp::kStat : fxp::kLstat, [&](PacketWriter& w) { w.String(path); }, "reading " + path);
  if (r.type == fxp::kAttrs) return r.attrs;
  if (r.type != fxp::kStatus) Fail("the server answered a STAT with an unexpected packet");
  if (r.code == fx::kNoSuchFile || r.code == fx::kNoSuchPath) return std::nullopt;
  throw StatusError("cannot read the attributes of " + path, r.code, r.message);
}

namespace {

// Requests answered by a status alone.
void ExpectOk(const std::string& context, uint8_t type, uint32_t code, const std::string& message,
              const std::function<RemoteError(const std::string&, uint32_t, std::string_view)>& error) {
  if (type != fxp::kStatus) throw RemoteError(Kind::Connection, context + ": unexpected answer");
  if (code != fx::kOk) throw error(context, code, message);
}

}  // namespace

void SftpClient::MakeDir(const std::string& path) {
  CheckPath(path);
  Attributes mode;
  mode.flags = Attributes::kPermissions;
  mode.permissions = 0755;
  const Simple r = Call(
      fxp::kMkdir,
      [&](PacketWriter& w) {
        w.String(path);
        w.Attrs(mode);
      },
      "creating " + path);
  ExpectOk(
      "cannot create the folder " + path, r.type, r.code, r.message,
      [this](const std::string& c, uint32_t code, std::string_view m) { return StatusError(c, code, m); });
}

void SftpClient::RemoveDir(const std::string& path) {
  CheckPath(path);
  const Simple r = Call(
      fxp::kRmdir, [&](PacketWriter& w) { w.String(path); }, "removing " + path);
  ExpectOk(
      "cannot remove the folder " + path, r.type, r.code, r.message,
      [this](const std::string& c, uint32_t code, std::string_view m) { return StatusError(c, code, m); });
}

void SftpClient::Remove(const std::string& path) {
  CheckPath(path);
  const Simple r = Call(
      fxp::kRemove, [&](PacketWriter& w) { w.String(path); }, "deleting " + path);
  ExpectOk(
      "cannot delete " + path, r.type, r.code, r.message,
      [this](const std::string& c, uint32_t code, std::string_view m) { return StatusError(c, code, m); });
}

void SftpClient::Rename(const std::string& from, const std::string& to) {
  CheckPath(from);
  CheckPath(to);
  const Simple r = Call(
      fxp::kRename,
      [&](PacketWriter& w) {
        w.String(from);
        w.String(to);
      },
      "renaming " + from);
  ExpectOk(
      "cannot rename " + from + " to " + to, r.type, r.code, r.message,
      [this](const std::string& c, uint32_t code, std::string_view m) { return StatusError(c, code, m); });
}

void SftpClient::SetStat(const std::string& path, const Attributes& attrs) {
  CheckPath(path);
  const Simple r = Call(
      fxp::kSetstat,
      [&](PacketWriter& w) {
        w.String(path);
        w.Attrs(attrs);
      },
      "changing " + path);
  ExpectOk(
      "cannot change the attributes of " + path, r.type, r.code, r.message,
      [this](const std::string& c, uint32_t code, std::string_view m) { return StatusError(c, code, m); });
}

void SftpClient::Ping() { (void)RealPath("."); }

bool SftpClient::CanOpenDir(const std::string& path) {
  CheckPath(path);
  const Simple r = Call(
      fxp::kOpendir, [&](PacketWriter& w) { w.String(path); }, "opening the folder " + path);
  if (r.type == fxp::kStatus) return false;
  if (r.type != fxp::kHandle) Fail("the server answered OPENDIR with an unexpected packet");
  CloseLater(r.handle);
  return true;
}

std::optional<std::vector<RemoteEntry>> SftpClient::ReadDir(const std::string& path, bool* openFailed) {
  if (openFailed) *openFailed = true;
  CheckPath(path);
  const Simple open = Call(
      fxp::kOpendir, [&](PacketWriter& w) { w.String(path); }, "opening the folder " + path);
  if (open.type == fxp::kStatus) return std::nullopt;
  if (open.type != fxp::kHandle) Fail("the server answered OPENDIR with an unexpected packet");
  if (openFailed) *openFailed = false;
  OpenHandle handle(*this, open.handle);

  // Several READDIRs out at once, their batches kept in the order asked, so
  // the entries stay in the server's order.
  struct Batch {
    bool done = false;
    bool end = false;
    std::vector<RemoteEntry> entries;
  };
  std::deque<Batch> batches;
  std::vector<RemoteEntry> entries;
  size_t count = 0;
  size_t nameBytes = 0;
  bool sawEnd = false;
  Outstanding pending(*this);

  auto onReply = [&](Batch& batch, const Reply& r) {
    batch.done = true;
    if (r.type == fxp::kStatus) {
      if (r.code != fx::kEof) throw StatusError("cannot read the folder " + path, r.code, r.message);
      batch.end = true;
      sawEnd = true;
      return;
    }
    if (r.type != fxp::kName) Fail("the server answered READDIR with an unexpected packet");
    NameReader names(r.names, r.count);
    NameEntry e;
    while (names.Next(e)) {
      if (count >= options_.maxEntries)
        throw RemoteError(Kind::Connection, ListingTooLarge::Entries().what());
      if (e.name.size() > options_.maxNameLength) {
        throw RemoteError(Kind::Connection, ListingTooLarge::Line().what());
      }
      nameBytes += e.name.size();
      if (nameBytes > options_.maxNameBytes)
        throw RemoteError(Kind::Connection, ListingTooLarge::Names().what());
      ++count;
      batch.entries.push_back(EntryOf(e.name, e.attrs));
    }
    // A server that claims more entries than it sent.
    if (names.Left() != 0) Fail("a folder listing from the server is cut short");
  };

  for (;;) {
    while (!sawEnd && batches.size() < static_cast<size_t>(kReaddirsInFlight)) {
      Batch& batch = batches.emplace_back();
      pending.Add(Request(
          fxp::kReaddir, [&](PacketWriter& w) { w.String(handle.Get()); },
          [&onReply, &batch](const Reply& r) { onReply(batch, r); }));
    }
    while (!batches.empty() && batches.front().done && !batches.front().end) {
      auto& got = batches.front().entries;
      if (entries.empty()) {
        entries = std::move(got);
      } else {
        entries.insert(entries.end(), std::make_move_iterator(got.begin()),
                       std::make_move_iterator(got.end()));
      }
      batches.pop_front();
    }
    if (!batches.empty() && batches.front().done && batches.front().end) break;
    // Every batch asked for has been taken: ask for the next ones.
    if (batches.empty()) continue;
    WaitFor([&] { return batches.front().done; }, "reading the folder " + path);
  }
  return entries;
}

// ------------------------------------------------------------ transfers

void SftpClient::Download(const std::string& path, int64_t offset, DataSink& sink,
                          TransferObserver& observer) {
  CheckPath(path);
  // The size comes with the open: STAT and OPEN go out together, so sizing
  // the reads costs no round trip of its own.
  Simple stat;
  Simple open;
  {
    Outstanding pending(*this);
    pending.Add(Request(
        fxp::kStat, [&](PacketWriter& w) { w.String(path); }, [&](const Reply& r) { stat.Take(r); }));
    pending.Add(Request(
        fxp::kOpen,
        [&](PacketWriter& w) {
          w.String(path);
          w.U32(fxf::kRead);
          w.Attrs(Attributes{});
        },
        [&](const Reply& r) { open.Take(r); }));
    const auto asked = Clock::now();
    WaitFor([&] { return stat.done && open.done; }, "opening " + path);
    SawRoundTrip(Clock::now() - asked);
  }
  if (open.type == fxp::kStatus) throw StatusError("cannot open " + path, open.code, open.message);
  if (open.type != fxp::kHandle) Fail("the server answered OPEN with an unexpected packet");
  OpenHandle handle(*this, open.handle);
  const int64_t size =
      stat.type == fxp::kAttrs && stat.attrs.Has(Attributes::kSize) && stat.attrs.size <= INT64_MAX
          ? static_cast<int64_t>(stat.attrs.size)
          : -1;
  Locally([&] { sink.Begin(); });

  // Reads in offset order. The data of one that comes before those ahead
  // of it (a short read's remainder is asked again) waits in `data`.
  struct Read {
    uint64_t offset = 0;
    uint32_t length = 0;
    bool done = false;
    bool end = false;
    std::string data;
  };
  std::deque<Read> reads;
  uint64_t next = static_cast<uint64_t>(offset);     // where the next read starts
  uint64_t written = static_cast<uint64_t>(offset);  // the next byte the sink gets
  uint64_t inFlight = 0;
  // While the size is known, reads stop at it, with one more behind it
  // that meets the end, or finds that the file has grown.
  int64_t expected = size;
  bool probing = false;
  bool sawEnd = false;
  bool finished = false;
  uint64_t events = 0;
  Outstanding pending(*this);

  auto deliver = [&](std::string_view data) {
    Locally([&] { sink.Write(data.data(), data.size()); });
    written += data.size();
    observer.Progress(0, static_cast<int64_t>(written) - offset);
  };
  std::function<void(Read&)> ask;
  // Writes out what has come at the front, in order.
  auto drain = [&] {
    while (!reads.empty() && reads.front().done) {
      Read& front = reads.front();
      if (front.end) {
        finished = true;
        return;
      }
      const std::string data = std::move(front.data);
      deliver(data);
      if (data.size() < front.length) {
        // A short read: the rest is asked again, first in line.
        front.offset += data.size();
        front.length -= static_cast<uint32_t>(data.size());
        front.done = false;
        ask(front);
        return;
      }
      reads.pop_front();
    }
  };
  auto onReply = [&](Read& read, const Reply& r) {
    ++events;
    inFlight -= read.length;
    if (r.type == fxp::kStatus) {
      if (r.code != fx::kEof) {
        throw StatusError("download of " + path + " failed", r.code, r.message).MarkDuringTransfer();
      }
      read.done = true;
      read.end = true;
      sawEnd = true;
    } else if (r.type == fxp::kData) {
      if (r.data.empty() || r.data.size() > read.length) {
        Fail("the server answered a read of " + std::to_string(read.length) + " bytes with " +
             std::to_string(r.data.size()));
      }
      if (expected >= 0 && read.offset >= static_cast<uint64_t>(expected)) {
        // Data past the size it had: the file grows, read on to its end.
        expected = -1;
        probing = false;
      }
      if (&read == &reads.front() && read.offset == written) {
        // In order, the common case: straight from the packet to the sink.
        read.done = true;
        read.data.clear();
        const size_t got = r.data.size();
        deliver(r.data);
        if (got < read.length) {
          read.offset += got;
          read.length -= static_cast<uint32_t>(got);
          read.done = false;
          ask(read);
          return;
        }
        reads.pop_front();
      } else {
        read.data.assign(r.data);
        read.done = true;
      }
    } else {
      Fail("the server answered a READ with an unexpected packet");
    }
    drain();
  };
  ask = [&](Read& read) {
    inFlight += read.length;
    pending.Add(Request(
        fxp::kRead,
        [&](PacketWriter& w) {
          w.String(handle.Get());
          w.U64(read.offset);
          w.U32(read.length);
        },
        [&onReply, &read](const Reply& r) { onReply(read, r); }));
  };
  auto issue = [&] {
    const size_t block = std::max<size_t>(1, std::min(readLength_, observer.MaxBlock()));
    const size_t window = std::max(block, std::min(WindowFor(options_.readWindow), observer.MaxBlock()));
    while (!sawEnd) {
      size_t length = block;
      const bool probe = expected >= 0 && next >= static_cast<uint64_t>(expected);
      if (probe && probing) break;
      if (expected >= 0 && !probe) {
        length = static_cast<size_t>(std::min<uint64_t>(length, static_cast<uint64_t>(expected) - next));
      }
      if (!reads.empty() && inFlight + length > window) break;
      probing = probing || probe;
      Read& read = reads.emplace_back();
      read.offset = next;
      read.length = static_cast<uint32_t>(length);
      next += length;
      ask(read);
    }
  };

  while (!finished) {
    issue();
    const uint64_t before = events;
    WaitFor([&] { return finished || events != before; }, "download of " + path, &observer);
  }
  const auto received = static_cast<int64_t>(written) - offset;
  observer.Progress(received, received);
  if (size >= 0 && static_cast<int64_t>(written) < size) {
    throw RemoteError(Kind::Connection, "the server ended " + path + " after " + std::to_string(written) +
                                            " of " + std::to_string(size) + " bytes")
        .MarkDuringTransfer();
  }
}

void SftpClient::Upload(DataSource& source, const std::string& path, int64_t offset, int64_t total,
                        TransferObserver& observer) {
  CheckPath(path);
  Attributes mode;
  mode.flags = Attributes::kPermissions;
  mode.permissions = 0644;
  const uint32_t flags = fxf::kWrite | fxf::kCreate | (offset > 0 ? 0u : fxf::kTruncate);
  const auto asked = Clock::now();
  const Simple open = Call(
      fxp::kOpen,
      [&](PacketWriter& w) {
        w.String(path);
        w.U32(flags);
        w.Attrs(mode);
      },
      "opening " + path + " for writing");
  SawRoundTrip(Clock::now() - asked);
  if (open.type == fxp::kStatus)
    throw StatusError("cannot open " + path + " for writing", open.code, open.message);
  if (open.type != fxp::kHandle) Fail("the server answered OPEN with an unexpected packet");
  OpenHandle handle(*this, open.handle);
  if (open.handle.size() > 256) Fail("the server's file handle is longer than 256 bytes");

  observer.Progress(total, 0);
  int64_t queued = 0;
  int64_t acked = 0;
  int64_t inFlight = 0;
  uint64_t events = 0;
  Simple closed;
  bool closeSent = false;
  Outstanding pending(*this);

  auto onWrite = [&](int64_t length, const Reply& r) {
    ++events;
    if (r.type != fxp::kStatus) Fail("the server answered a WRITE with an unexpected packet");
    if (r.code != fx::kOk) {
      throw StatusError("upload of " + path + " failed", r.code, r.message).MarkDuringTransfer();
    }
    inFlight -= length;
    acked += length;
    observer.Progress(total, acked);
  };

  for (;;) {
    const size_t block = std::max<size_t>(1, std::min(writeLength_, observer.MaxBlock()));
    const auto window =
        static_cast<int64_t>(std::max(block, std::min(WindowFor(options_.writeWindow), observer.MaxBlock())));
    while (queued < total && (inFlight == 0 || inFlight + static_cast<int64_t>(block) <= window)) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block), total - queued));
      // The data is read straight into the request, behind its header.
      if (broken_) throw RemoteError(Kind::Connection, "the SFTP session is no longer usable");
      const uint32_t id = NextId();
      const size_t packetAt = out_.size();
      PacketWriter w(out_);
      w.Begin(fxp::kWrite, id);
      w.String(handle.Get());
      w.U64(static_cast<uint64_t>(offset + queued));
      const size_t lengthAt = out_.size();
      w.U32(0);
      const size_t dataAt = out_.size();
      out_.resize(dataAt + want);
      size_t filled = 0;
      try {
        filled = Locally([&] {
          size_t got = 0;
          while (got < want) {
            const size_t n = source.Read(out_.data() + dataAt + got, want - got);
            if (n == 0) break;
            got += n;
          }
          return got;
        });
      } catch (RemoteError& e) {
        out_.resize(packetAt);
        throw e.MarkDuringTransfer();
      }
      if (filled == 0) {
        out_.resize(packetAt);
        throw RemoteError(Kind::LocalFile, "the local file ended after " + std::to_string(queued) + " of " +
                                               std::to_string(total) + " bytes")
            .MarkDuringTransfer();
      }
      out_.resize(dataAt + filled);
      out_[lengthAt] = static_cast<char>(filled >> 24);
      out_[lengthAt + 1] = static_cast<char>(filled >> 16);
      out_[lengthAt + 2] = static_cast<char>(filled >> 8);
      out_[lengthAt + 3] = static_cast<char>(filled);
      w.End();
      const auto length = static_cast<int64_t>(filled);
      handlers_[id] = [&onWrite, length](const Reply& r) { onWrite(length, r); };
      pending.Add(id);
      queued += length;
      inFlight += length;
    }
    if (queued == total && !closeSent) {
      // Right behind the last write: the server answers the writes first.
      closeSent = true;
      handle.Release();
      pending.Add(Request(
          fxp::kClose, [&](PacketWriter& w) { w.String(handle.Get()); },
          [&](const Reply& r) { closed.Take(r); }));
    }
    if (closed.done) break;
    const uint64_t before = events;
    WaitFor([&] { return closed.done || events != before; }, "upload of " + path, &observer);
  }
  if (closed.type != fxp::kStatus || closed.code != fx::kOk) {
    throw StatusError("closing " + path + " failed", closed.code, closed.message).MarkDuringTransfer();
  }
}

}  // namespace wendmark::sftp
