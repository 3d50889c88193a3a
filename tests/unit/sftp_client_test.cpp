// The SFTP client against a server in memory: transfers that come out byte
// for byte whatever order, size and pieces the server answers in; the
// requests it keeps in flight and the round trips a small file costs; the
// listing's order and bounds; and servers that send what no server should,
// or nothing at all.
#include "engine/sftp/sftp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_sftp_server.h"

namespace wendmark::sftp {
namespace {

using testing::FakeSftpServer;
using Clock = std::chrono::steady_clock;

// A xorshift generator: the same size and seed give the same bytes on every run, and the bytes
// have no short period, so a block that is lost, doubled or misplaced shows up in a comparison.
// The state must not be zero, because it would then stay zero.
std::string Pattern(size_t size, int seed = 1) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Collects a download and checks the order of calls: writeBeforeBegin is set when data comes
// before the first Begin, and also when a Begin comes after data.
class Sink final : public DataSink {
 public:
  void Begin() override {
    ++begins;
    if (!data.empty()) writeBeforeBegin = true;
  }
  void Write(const char* d, size_t n) override {
    if (begins == 0) writeBeforeBegin = true;
    data.append(d, n);
  }
  int begins = 0;
  bool writeBeforeBegin = false;
  std::string data;
};

// Hands out at most 10000 bytes a call, whatever is asked for, so the client has to put its writes
// together from several reads. At the end it returns 0.
class Source final : public DataSource {
 public:
  explicit Source(std::string d) : data_(std::move(d)) {}
  size_t Read(char* buffer, size_t size) override {
    // Checked before each read but not used to shorten one, so the exception comes with the first
    // call that starts at or past throwAt.
    if (throwAt && at_ >= *throwAt) throw std::runtime_error("the disk went away");
    // Odd pieces, as a file reader may give.
    const size_t n = std::min({size, data_.size() - at_, size_t{10000}});
    std::copy_n(data_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }
  std::optional<size_t> throwAt;

 private:
  std::string data_;
  size_t at_ = 0;
};

// Records each pair of total and current bytes and can cancel the transfer from inside Progress.
// Once stop is set it stays set, so later calls throw as well and StopRequested agrees.
class Observer final : public TransferObserver {
 public:
  void Progress(int64_t total, int64_t current) override {
    calls.emplace_back(total, current);
    // The call is recorded first: with stopAfter at 3, the third call is in the list and throws.
    // Zero means that it does not stop by itself.
    if (stopAfter && calls.size() >= static_cast<size_t>(stopAfter)) stop = true;
    if (stop) throw ETransferCancelled();
  }
  size_t MaxBlock() override { return maxBlock; }
  bool StopRequested() override { return stop; }
  std::vector<std::pair<int64_t, int64_t>> calls;
  size_t maxBlock = SIZE_MAX;
  int stopAfter = 0;
  bool stop = false;
};

// Starts a client on a fake server. The server is declared first because the client refers to it;
// members are destroyed in reverse, so the client goes while the server still exists.
struct Fixture {
  explicit Fixture(SftpClient::Options options = {}, std::function<void(FakeSftpServer&)> setUp = {}) {
    // The server is set up before Start, so settings that matter while the session opens take
    // effect.
    if (setUp) setUp(server);
    client = std::make_unique<SftpClient>(server, std::move(options));
    client->Start();
    // Forgets what opening the session cost, so tests count only their own round trips and
    // requests.
    server.turns = 0;
    server.requests.clear();
  }
  FakeSftpServer server;
  std::unique_ptr<SftpClient> client;
};

// A short time-out, so that a request left unanswered fails in a fraction of a second and does not
// hold up the run.
SftpClient::Options Quick() {
  SftpClient::Options o;
  o.readTimeoutMs = 300;
  return o;
}

// ------------------------------------------------------------ downloads

TEST(SftpClient, DownloadsComeOutInOrderWhateverTheServerDoes) {
  // The size from STAT is only a hint. A file of 70000 bytes listed as 65000 must still come
  // whole, because the client reads until the server reports the end. One of 4000 bytes listed as
  // 10000 is an error, since a short file must not pass as complete.
  struct Case {
    const char* name;
    size_t size;
    int64_t offset = 0;
    size_t maxReadReply = 0;  // short reads
    bool reverse = false;     // replies last first
    size_t deliverChunk = 0;  // the channel hands over this much at a time
    int64_t statDelta = 0;    // STAT says the size differs by this much
    std::string error = {};   // the start of the error, when one is due
  } cases[] = {
      {"small", 4096},
      {"empty", 0},
      {"three whole reads", 3 * SftpClient::kReadLength},
      {"larger than the window", SftpClient::kMinWindow * 2 + 17},
      {"short reads, answered last first", 300000, 0, 1000, true},
      {"seven bytes at a time", 200000, 0, 0, false, 7},
      {"from the middle", 500000, 123457},
      {"offset at the end", 1000, 1000},
      {"grew since it was listed", 70000, 0, 0, false, 0, -5000},
      {"grew past a whole read", 300000, 0, 0, false, 0, -250000},
      {"shrank since it was listed", 4000, 0, 0, false, 0, 6000,
       "the server ended /f after 4000 of 10000 bytes"},
  };
  // Time enough for a reply handed over seven bytes at a time.
  SftpClient::Options options;
  options.readTimeoutMs = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(options, [&](FakeSftpServer& s) {
      s.files["/f"] = Pattern(c.size);
      s.maxReadReply = c.maxReadReply;
      s.reverse = c.reverse;
      s.deliverChunk = c.deliverChunk;
      // Entered only for the cases that need it; otherwise the fake reports the real size.
      if (c.statDelta) s.statSize["/f"] = static_cast<uint64_t>(static_cast<int64_t>(c.size) + c.statDelta);
    });
    Sink sink;
    Observer observer;
    if (!c.error.empty()) {
      try {
        f.client->Download("/f", c.offset, sink, observer);
        ADD_FAILURE() << "no error";
      } catch (const RemoteError& e) {
        // rfind from position 0 asks whether the message starts with the expected text.
        EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        // The file was open and data was moving, which callers can tell from a failure to open.
        EXPECT_TRUE(e.DuringTransfer());
      }
      continue;
    }
    f.client->Download("/f", c.offset, sink, observer);
    // An offset equal to the size expects an empty string, which substr allows: nothing is left to
    // fetch, and that is not an error.
    EXPECT_EQ(sink.data, f.server.files["/f"].substr(static_cast<size_t>(c.offset)));
    // Begin comes exactly once even when no byte follows, so an empty file still reaches the sink.
    EXPECT_EQ(sink.begins, 1);
    EXPECT_FALSE(sink.writeBeforeBegin);
    const auto received = static_cast<int64_t>(sink.data.size());
    ASSERT_FALSE(observer.calls.empty());
    // The last report has the bytes received as its total too, even where STAT gave another size,
    // so progress ends at the full amount.
    EXPECT_EQ(observer.calls.back(), std::make_pair(received, received));
    EXPECT_TRUE(f.client->Usable());
  }
}

// Begin is held back until the server has opened the file. A sink that prepares its target in
// Begin therefore does nothing for a file that is not there.
TEST(SftpClient, AMissingFileIsRefusedBeforeTheSinkIsTouched) {
  Fixture f(Quick());
  Sink sink;
  Observer observer;
  try {
    f.client->Download("/nope", 0, sink, observer);
    ADD_FAILURE() << "no error";
  } catch (const RemoteError& e) {
    // The error carries the server's own status, and a refusal of this kind leaves the session in
    // use.
    EXPECT_TRUE(e.IsReply());
    EXPECT_EQ(e.ReplyCode(), static_cast<int>(fx::kNoSuchFile));
    EXPECT_STREQ(e.what(), "cannot open /nope: No such file");
    EXPECT_FALSE(e.DuringTransfer());
  }
  EXPECT_EQ(sink.begins, 0);
  EXPECT_TRUE(f.client->Usable());
}

// Looks at the largest number of bytes that were asked for and not yet answered. It must grow with
// the round trip but stay within the block of a speed limit: at 100 KB/s both bounds are 51200, so
// the peak has to be exactly that.
TEST(SftpClient, ReadsInFlightFollowTheRoundTripAndTheSpeedLimitsBlock) {
  struct Case {
    const char* name;
    int roundTripMs;
    size_t maxBlock;
    uint64_t atMost, atLeast;
  } cases[] = {
      // A round trip in memory needs little: the least window.
      {"no limit, no latency", 0, SIZE_MAX, SftpClient::kMinWindow, SftpClient::kMinWindow / 2},
      // 25 ms at 400 MB/s is 10 MB: the largest window.
      {"no limit, 25 ms", 25, SIZE_MAX, SftpClient::kReadWindow, SftpClient::kReadWindow / 2},
      {"100 KB/s", 0, 51200, 51200, 51200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Quick(), [&](FakeSftpServer& s) {
      // 20 MiB, twice the 10 MB that the slow case needs, so the window has room to reach its
      // peak.
      s.files["/big"] = Pattern(20 << 20);
      s.turnDelayMs = c.roundTripMs;
    });
    Sink sink;
    Observer observer;
    observer.maxBlock = c.maxBlock;
    f.client->Download("/big", 0, sink, observer);
    EXPECT_EQ(sink.data.size(), size_t{20} << 20);
    EXPECT_LE(f.server.maxReadBytesOut, c.atMost);
    EXPECT_GE(f.server.maxReadBytesOut, c.atLeast);
  }
}

// Requests that need no answer from each other travel together, and this test holds the number of
// round trips at two. A change that waits for one reply more shows up here.
TEST(SftpClient, SmallFilesAndFoldersTakeTwoRoundTrips) {
  Fixture f(Quick(), [](FakeSftpServer& s) {
    s.files["/small"] = Pattern(4096);
    s.folders["/dir"] = {{"a", {}}, {"b", {}}};
  });
  Sink sink;
  Observer observer;
  f.client->Download("/small", 0, sink, observer);
  // STAT and OPEN, then the read and the one that meets the end.
  EXPECT_EQ(f.server.turns, 2);
  EXPECT_EQ(sink.data.size(), 4096u);

  f.server.turns = 0;
  // Another seed than the download's, so data left over from it could not pass for the upload.
  Source source(Pattern(4096, 2));
  f.client->Upload(source, "/up", 0, 4096, observer);
  // OPEN (with the CLOSE of the download before it), then the write and the
  // CLOSE behind it.
  EXPECT_EQ(f.server.turns, 2);
  EXPECT_EQ(f.server.files["/up"], Pattern(4096, 2));

  f.server.turns = 0;
  // Starts as true to show that ReadDir itself sets it to false on success.
  bool openFailed = true;
  const auto entries = f.client->ReadDir("/dir", &openFailed);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 2u);
  EXPECT_FALSE(openFailed);
  EXPECT_EQ(f.server.turns, 2);
  // Every handle is closed by the time the next request has gone.
  f.client->Ping();
  EXPECT_TRUE(f.server.openHandles.empty());
}

// Cancelling must not cost the connection: replies to reads already sent still arrive and have to
// be matched to their requests and thrown away, or the next request would take one of them for its
// answer.
TEST(SftpClient, AStoppedDownloadLeavesTheSessionUsable) {
  Fixture f(Quick(), [](FakeSftpServer& s) {
    s.files["/big"] = Pattern(4 << 20);
    // Small pieces, so the stop comes with many reads still out.
    s.maxReadReply = 4096;
  });
  Sink sink;
  Observer observer;
  // The third report throws out of Download, after a few pieces of 4 KiB from a file of 4 MiB.
  observer.stopAfter = 3;
  EXPECT_THROW(f.client->Download("/big", 0, sink, observer), ETransferCancelled);
  EXPECT_TRUE(f.client->Usable());
  // The answers still on their way are dropped; the next request gets its own.
  const auto attrs = f.client->Stat("/big", true);
  ASSERT_TRUE(attrs.has_value());
  EXPECT_EQ(attrs->size, uint64_t{4} << 20);
  // One more full exchange, after which the server must have seen the CLOSE of the abandoned file.
  f.client->Ping();
  EXPECT_TRUE(f.server.openHandles.empty());
}

// ------------------------------------------------------------ uploads

TEST(SftpClient, UploadsPutEveryByteWhereItBelongs) {
  // The offset is where the upload goes on in the remote file. At 100000 of 300000 the source
  // holds only the last 200000 bytes.
  struct Case {
    const char* name;
    size_t size;
    int64_t offset;
    size_t maxBlock;
  } cases[] = {
      {"empty", 0, 0, SIZE_MAX},
      {"small", 4096, 0, SIZE_MAX},
      {"larger than the window", SftpClient::kMinWindow * 2 + 5, 0, SIZE_MAX},
      {"continued from the middle", 300000, 100000, SIZE_MAX},
      {"100 KB/s", 200000, 0, 51200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = Pattern(c.size, 3);
    Fixture f(Quick(), [&](FakeSftpServer& s) {
      // What the server holds before: the part already sent, then stale bytes
      // that a continued upload overwrites.
      s.files["/up"] = whole.substr(0, static_cast<size_t>(c.offset)) + std::string(50, 'x');
    });
    Source source(whole.substr(static_cast<size_t>(c.offset)));
    Observer observer;
    observer.maxBlock = c.maxBlock;
    // The total counts what is still to be sent, not the whole file: 300000 - 100000 = 200000.
    const auto total = static_cast<int64_t>(c.size) - c.offset;
    f.client->Upload(source, "/up", c.offset, total, observer);
    std::string expected = whole;
    if (c.offset > 0 && c.size - static_cast<size_t>(c.offset) < 50) expected += std::string(50, 'x');
    // With offset 0 the server's 50 stale bytes must be gone, even after an empty upload, so
    // opening has to truncate. With an offset the first part must survive, so there it must not.
    EXPECT_EQ(f.server.files["/up"], c.offset > 0 ? expected : whole);
    ASSERT_FALSE(observer.calls.empty());
    // The first report is zero bytes of the total, before any data, and the last is the total. For
    // an empty file both are the same pair.
    EXPECT_EQ(observer.calls.front(), std::make_pair(total, int64_t{0}));
    EXPECT_EQ(observer.calls.back(), std::make_pair(total, total));
    // No single write may exceed the client's write length or the block of the speed limit,
    // whichever is smaller.
    EXPECT_LE(f.server.largestWrite, std::min(SftpClient::kWriteLength, c.maxBlock));
    // In memory the round trip needs little: the least window.
    EXPECT_LE(f.server.maxWriteBytesInTurn, std::min(SftpClient::kMinWindow, c.maxBlock));
    // Checked without a Ping in between: Upload returns only after its CLOSE has been dealt with.
    EXPECT_TRUE(f.server.openHandles.empty());
  }
}

// Covers refusals by the server and failures on the local side. The refused CLOSE matters because
// a server may report there that data could not be stored; without waiting for it the upload would
// look complete.
TEST(SftpClient, UploadFailuresSayWhatFailed) {
  struct Case {
    const char* name;
    // Zero makes the server refuse nothing; the failure then comes from the source.
    uint8_t failType;
    size_t size;
    std::optional<size_t> sourceThrowsAt;
    int64_t claimed;  // bytes the caller says the source has
    std::string error;
    bool reply;
  } cases[] = {
      {"write refused", fxp::kWrite, 100000, std::nullopt, 100000, "upload of /up failed: refused on purpose",
       true},
      {"close refused", fxp::kClose, 100000, std::nullopt, 100000, "closing /up failed: refused on purpose",
       true},
      {"open refused", fxp::kOpen, 10, std::nullopt, 10, "cannot open /up for writing: refused on purpose",
       true},
      {"local file shorter", 0, 1000, std::nullopt, 5000, "the local file ended after 1000 of 5000 bytes",
       false},
      {"local read fails", 0, 300000, 150000, 300000, "the disk went away", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Quick(), [&](FakeSftpServer& s) {
      if (c.failType) s.fail[c.failType] = fx::kFailure;
    });
    Source source(Pattern(c.size));
    source.throwAt = c.sourceThrowsAt;
    Observer observer;
    try {
      f.client->Upload(source, "/up", 0, c.claimed, observer);
      ADD_FAILURE() << "no error";
    } catch (const RemoteError& e) {
      // Compared whole, so the local exception's text must come through unchanged although it
      // arrives as a RemoteError.
      EXPECT_EQ(std::string(e.what()), c.error);
      // True only where a status from the server was the cause. In the two local cases the server
      // has refused nothing.
      EXPECT_EQ(e.IsReply(), c.reply);
      // A refused OPEN means that no byte was sent; in the other cases the remote file may already
      // hold part of the data.
      EXPECT_EQ(e.DuringTransfer(), c.failType != fxp::kOpen);
    }
    // Even a source that fails with writes still out leaves the session in step, and the Ping
    // proves it.
    EXPECT_TRUE(f.client->Usable());
    f.client->Ping();
  }
}

// ------------------------------------------------------------ listings

TEST(SftpClient, ListingsKeepTheServersOrderAndTellLinksFromFolders) {
  Fixture f(Quick(), [](FakeSftpServer& s) {
    std::vector<FakeSftpServer::Entry> entries;
    for (int i = 0; i < 10; ++i) {
      Attributes a;
      a.flags = Attributes::kPermissions | Attributes::kSize | Attributes::kTimes;
      // The mode holds the file type and the permission bits together: entry 3 is a link, entry 4
      // a folder, the rest are plain files.
      a.permissions = (i == 3 ? kTypeLink | 0777 : i == 4 ? kTypeDirectory | 0750 : kTypeRegular | 0640);
      a.size = static_cast<uint64_t>(i) * 10;
      a.mtime = 1600000000u + static_cast<uint32_t>(i);
      entries.push_back({"e" + std::to_string(i), a});
    }
    // An entry without any attributes, which the protocol allows.
    entries.push_back({"bare", {}});
    s.folders["/d"] = entries;
    s.readdirBatch = 3;
    // Replies answered last first: the batches still come out in order.
    s.reverse = true;
  });
  bool openFailed = true;
  const auto entries = f.client->ReadDir("/d", &openFailed);
  ASSERT_TRUE(entries.has_value());
  // Eleven entries in batches of three take four replies. Since they arrive last first, the client
  // must sort them by request and not by arrival.
  ASSERT_EQ(entries->size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ((*entries)[static_cast<size_t>(i)].name, "e" + std::to_string(i));
  const RemoteEntry& link = (*entries)[3];
  // A link is reported as a link and not as a folder; the listing does not follow it.
  EXPECT_TRUE(link.isLink);
  EXPECT_FALSE(link.isDirectory);
  const RemoteEntry& dir = (*entries)[4];
  EXPECT_TRUE(dir.isDirectory);
  // The type bits are removed, which leaves 0750.
  EXPECT_EQ(dir.permissions, 0750);
  EXPECT_EQ(dir.modified, 1600000004);
  EXPECT_EQ((*entries)[9].size, 90);
  const RemoteEntry& bare = (*entries)[10];
  // -1 stands for "not told" and differs from a real time or mode of 0. A size that was not told
  // reads as 0.
  EXPECT_EQ(bare.modified, -1);
  EXPECT_EQ(bare.permissions, -1);
  EXPECT_EQ(bare.size, 0);

  // A folder that cannot be opened gives no value and sets openFailed, without an exception.
  EXPECT_FALSE(f.client->ReadDir("/missing", &openFailed).has_value());
  EXPECT_TRUE(openFailed);
  // Now opening works and reading fails. That throws, because part of a listing must not pass for
  // the whole, and openFailed goes back to false to tell the two apart.
  f.server.fail[fxp::kReaddir] = fx::kPermissionDenied;
  try {
    f.client->ReadDir("/d", &openFailed);
    ADD_FAILURE() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_STREQ(e.what(), "cannot read the folder /d: refused on purpose");
  }
  EXPECT_FALSE(openFailed);
}

// The bounds are inclusive: names of 10, 10 and 1 bytes add up to 21, which passes with a bound of
// 21 and fails with 20. The passing case also meets its entry and name bounds exactly.
TEST(SftpClient, ListingsPastTheirBoundsAreRefusedAndTheSessionGoesOn) {
  struct Case {
    const char* name;
    size_t maxEntries, maxNameLength, maxNameBytes;
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {"entries", 5, 100, 1000, {"a", "b", "c", "d", "e", "f"}, ListingTooLarge::Entries().what()},
      {"a long name", 100, 10, 1000, {"short", std::string(11, 'n')}, ListingTooLarge::Line().what()},
      {"names together", 100, 100, 20, {"0123456789", "0123456789", "x"}, ListingTooLarge::Names().what()},
      {"just within", 3, 10, 21, {"0123456789", "0123456789", "x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SftpClient::Options o = Quick();
    o.maxEntries = c.maxEntries;
    o.maxNameLength = c.maxNameLength;
    o.maxNameBytes = c.maxNameBytes;
    Fixture f(o, [&](FakeSftpServer& s) {
      for (const std::string& n : c.names) s.folders["/d"].push_back({n, {}});
      // Two names to a reply, so the counts have to run on across replies: the sixth entry comes
      // in the third one.
      s.readdirBatch = 2;
    });
    try {
      const auto entries = f.client->ReadDir("/d", nullptr);
      EXPECT_TRUE(c.error.empty()) << "no error";
      EXPECT_EQ(entries->size(), c.names.size());
    } catch (const RemoteError& e) {
      EXPECT_EQ(e.what(), c.error);
      // The kind is Connection, yet the session goes on: the replies were well formed and only
      // their amount was refused.
      EXPECT_EQ(e.kind(), RemoteError::Kind::Connection);
    }
    EXPECT_TRUE(f.client->Usable());
    f.client->Ping();
  }
}

// ------------------------------------------------------------ hostile

TEST(SftpClient, MalformedRepliesEndTheSession) {
  // Each replaces the answer to the first request of `type` with bytes.
  struct Case {
    const char* name;
    uint8_t type;
    // The first reply is only a length field: the big-endian bytes 00 50 00 00 are 0x500000 =
    // 5242880. No body follows, so the client must refuse on the length alone and not wait for the
    // rest.
    std::function<std::string(uint32_t id)> reply;
    std::string error;
  } cases[] = {
      {"a packet longer than accepted", fxp::kStat,
       [](uint32_t) { return std::string("\x00\x50\x00\x00", 4); },
       "the server sent an SFTP packet of 5242880 bytes"},
      {"an empty packet", fxp::kStat, [](uint32_t) { return std::string(4, '\0'); },
       "the server sent an empty SFTP packet"},
      {"an answer to no request", fxp::kStat,
       [](uint32_t id) { return FakeSftpServer::Status(id + 1000, fx::kOk); },
       "the server answered a request that was never sent"},
      {"an unknown packet type", fxp::kStat,
       [](uint32_t id) {
         std::string out;
         PacketWriter w(out);
         w.Begin(99, id);
         w.End();
         return out;
       },
       "the server sent an SFTP packet of unknown type 99"},
      {"data for a STAT", fxp::kStat,
       [](uint32_t id) {
         // A well-formed packet that answers the right request with the wrong type. Matching the
         // id is not enough; the type has to fit the request too.
         std::string out;
         PacketWriter w(out);
         w.Begin(fxp::kData, id);
         w.String("x");
         w.End();
         return out;
       },
       "the server answered a STAT with an unexpected packet"},
      {"more data than asked", fxp::kRead,
       [](uint32_t id) {
         // One byte more than the longest read. Accepting it would write past the range that was
         // asked for.
         std::string out;
         PacketWriter w(out);
         w.Begin(fxp::kData, id);
         w.String(std::string(SftpClient::kReadLength + 1, 'd'));
         w.End();
         return out;
       },
       "the server answered a read of"},
      {"a listing cut short", fxp::kReaddir,
       [](uint32_t id) {
         // Announces five names but holds one, so parsing must stop at the end of the packet when
         // it reaches for the second.
         std::string out;
         PacketWriter w(out);
         w.Begin(fxp::kName, id);
         w.U32(5);
         w.String("one");
         w.String("one");
         w.Attrs({});
         w.End();
         return out;
       },
       "an SFTP packet ends in the middle of a field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fixture, whose server keeps a lambda that refers to it.
    bool used = false;
    Fixture f(Quick(), [&](FakeSftpServer& s) {
      s.files["/f"] = Pattern(100000);
      s.folders["/d"] = {{"x", {}}};
      s.override = [&](uint8_t type, uint32_t id, PacketReader) -> std::string {
        // An empty string lets the fake answer as usual. Only the first request of the chosen type
        // gets the bad reply.
        if (type != c.type || used) return {};
        used = true;
        return c.reply(id);
      };
    });
    Sink sink;
    Observer observer;
    try {
      if (c.type == fxp::kStat) f.client->Stat("/f", true);
      if (c.type == fxp::kRead) f.client->Download("/f", 0, sink, observer);
      if (c.type == fxp::kReaddir) f.client->ReadDir("/d", nullptr);
      ADD_FAILURE() << "no error";
    } catch (const RemoteError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      EXPECT_EQ(e.kind(), RemoteError::Kind::Connection);
    }
    // Unlike a refusal by status, a reply that breaks the protocol leaves nothing to rely on in
    // the stream, so the session ends and later requests fail as well.
    EXPECT_FALSE(f.client->Usable());
    EXPECT_THROW(f.client->Ping(), RemoteError);
  }
}

TEST(SftpClient, OnlyVersionThreeIsSpoken) {
  // Built by hand, because Fixture calls Start in its constructor and the error is expected from
  // Start.
  FakeSftpServer server;
  server.version = 6;
  SftpClient client(server, Quick());
  try {
    client.Start();
    ADD_FAILURE() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_STREQ(e.what(), "the server speaks SFTP version 6; this client speaks version 3");
  }
}

TEST(SftpClient, WithoutLimitsReadsAndWritesStayAtWhatEveryServerTakes) {
  Fixture f(Quick(), [](FakeSftpServer& s) {
    s.offerLimits = false;
    s.files["/f"] = Pattern(200000);
  });
  Source source(Pattern(200000));
  Observer observer;
  f.client->Upload(source, "/up", 0, 200000, observer);
  // Writes are exactly 32768 bytes although the source gives at most 10000 at a time, so the
  // client fills a write before sending it.
  EXPECT_EQ(f.server.largestWrite, 32768u);
  // A server that does not offer the limits extension must not be sent an extended request during
  // the transfer. Those from opening the session were cleared by the fixture.
  EXPECT_EQ(std::count(f.server.requests.begin(), f.server.requests.end(), fxp::kExtended), 0);
}

// ------------------------------------------------------------ waits

TEST(SftpClient, ASilentServerFailsTheRequestWithinTheReadTimeOut) {
  Fixture f(Quick(), [](FakeSftpServer& s) { s.files["/f"] = "x"; });
  // Set only now, since a silent server would already fail Start.
  f.server.silent = true;
  const auto start = Clock::now();
  try {
    f.client->Stat("/f", true);
    ADD_FAILURE() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_STREQ(e.what(), "reading /f: no answer from the server within 300 ms");
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The wait must last its full 300 ms and not give up early. The upper bound is loose to allow
  // for a busy machine.
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 2000);
  // After a time-out the session is given up and not used for the next request.
  EXPECT_FALSE(f.client->Usable());
}

TEST(SftpClient, TheOwnersStopEndsAWaitWithinASecond) {
  const auto start = Clock::now();
  SftpClient::Options o;
  // Far longer than the test may take, so only the stop function can end the wait.
  o.readTimeoutMs = 60000;
  // Turns true 200 ms after the start. With the promised second on top, the wait must be over
  // within 1200 ms.
  o.stop = [&] { return Clock::now() - start > std::chrono::milliseconds(200); };
  FakeSftpServer server;
  SftpClient client(server, o);
  client.Start();
  server.silent = true;
  EXPECT_THROW(client.RealPath("/x"), ETransferCancelled);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_LT(took, 1200);
}

// ------------------------------------------------------------ requests

TEST(SftpClient, SingleRequestsMapStatusesToErrors) {
  Fixture f(Quick(), [](FakeSftpServer& s) {
    s.files["/a"] = "a";
    s.files["/b"] = "b";
    // Naming the key is enough to create an empty folder in the fake.
    s.folders["/d"];
  });
  SftpClient& c = *f.client;
  // "No such file" is an ordinary answer for Stat and gives no value. Other statuses throw, as the
  // permission error at the end of this test shows.
  EXPECT_FALSE(c.Stat("/none", true).has_value());
  EXPECT_TRUE(c.Stat("/a", false)->Has(Attributes::kSize));
  EXPECT_TRUE(c.Stat("/d", true)->IsDirectory());
  EXPECT_EQ(c.RealPath("."), "/home/fake");
  EXPECT_TRUE(c.CanOpenDir("/d"));
  EXPECT_FALSE(c.CanOpenDir("/none"));
  c.Rename("/a", "/c");
  EXPECT_EQ(f.server.files.count("/c"), 1u);
  // By now /a has become /c. Renaming it onto /b must fail and not replace that file, and every
  // message names the action, the path and the server's reason.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {"rename onto a file", [&] { c.Rename("/c", "/b"); }, "cannot rename /c to /b: Failure"},
      {"remove a missing file", [&] { c.Remove("/none"); }, "cannot delete /none: No such file"},
      {"make an existing folder", [&] { c.MakeDir("/d"); }, "cannot create the folder /d: Failure"},
      {"remove a missing folder", [&] { c.RemoveDir("/x"); }, "cannot remove the folder /x: No such file"},
      {"change a missing file", [&] { c.SetStat("/none", {}); },
       "cannot change the attributes of /none: No such file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      k.call();
      ADD_FAILURE() << "no error";
    } catch (const RemoteError& e) {
      EXPECT_TRUE(e.IsReply());
      EXPECT_EQ(e.what(), k.error);
    }
  }
  f.server.fail[fxp::kStat] = fx::kPermissionDenied;
  EXPECT_THROW(c.Stat("/a", true), RemoteError);
  EXPECT_TRUE(c.Usable());
}

TEST(SftpClient, APathWithANulIsNeverSent) {
  Fixture f(Quick());
  // The length is given because the constructor would otherwise stop at the NUL and make the path
  // "/a". A server that reads paths as C strings would cut it there as well and act on another
  // file than the one named.
  const std::string path("/a\0/../etc", 10);
  const size_t before = f.server.requests.size();
  try {
    f.client->Stat(path, true);
    ADD_FAILURE() << "no error";
  } catch (const RemoteError& e) {
    // The caller's argument is at fault, not the connection, and so the session stays usable.
    EXPECT_EQ(e.kind(), RemoteError::Kind::Argument);
  }
  f.client->Ping();
  // The one new request is the Ping, so the refused path caused no traffic.
  EXPECT_EQ(f.server.requests.size(), before + 1);
}

}  // namespace
}  // namespace wendmark::sftp
