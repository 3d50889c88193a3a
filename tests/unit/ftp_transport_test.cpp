// The FTP client over an in-memory transport: whole reply sequences, no
// sockets, so what the client sends and how it resynchronises after a stop
// can be checked byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "engine/ftp/ftp_client.h"
#include "tests/support/fake_ftp_transport.h"

namespace wendmark::ftp {
namespace {

using testing::FakeFtpTransport;

class CountingObserver : public TransferObserver {
 public:
  void Progress(int64_t, int64_t current) override {
    if (stopAfter >= 0 && current >= stopAfter) throw ETransferCancelled();
  }
  size_t MaxBlock() override { return 1000; }
  bool StopRequested() override { return false; }
  int64_t stopAfter = -1;
};

const char kLogin[] =
    "220 ready\r\n"
    "211-Features:\r\n EPSV\r\n UTF8\r\n211 End\r\n"
    "331 password\r\n"
    "230 logged in\r\n"
    "200 utf8\r\n"
    "200 binary\r\n";

TEST(FtpTransportTest, ListingAndAStoppedDownloadOverAScript) {
  const std::string script = std::string(kLogin) +
                             // LIST
                             "229 Entering Extended Passive Mode (|||4000|)\r\n"
                             "150 here it comes\r\n"
                             "226 done\r\n"
                             // RETR, stopped after its first block: ABOR, then NOOP's 200
                             "229 Entering Extended Passive Mode (|||4001|)\r\n"
                             "150 sending\r\n"
                             "426 aborted\r\n"
                             "226 abor ok\r\n"
                             "200 noop\r\n"
                             "257 \"/\" is current\r\n";
  auto transport = std::make_shared<FakeFtpTransport>(
      script, std::deque<std::string>{"-rw-r--r-- 1 0 0 3 Jan 01 10:00 a.txt\r\n", std::string(5000, 'x')},
      7);
  FtpClient client;
  client.Transport = transport;
  client.Username = "alice";
  client.Password = "pw";
  client.Connect();
  client.Login();
  const auto listing = client.List("");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].name, "a.txt");

  struct Sink : DataSink {
    void Write(const char*, size_t size) override { got += size; }
    size_t got = 0;
  } sink;
  CountingObserver observer;
  observer.stopAfter = 1;
  try {
    client.Download("/a.bin", sink, 0, observer);
    ADD_FAILURE() << "the stop did not end the download";
  } catch (const RemoteError& e) {
    EXPECT_TRUE(e.IsStop());
    EXPECT_TRUE(e.DuringTransfer());
  }
  EXPECT_LE(sink.got, 1000u) << "blocks are capped by the observer";
  EXPECT_EQ(client.GetCurrentDir(), "/");
  EXPECT_EQ(
      transport->sent,
      "FEAT\r\nUSER alice\r\nPASS pw\r\nOPTS UTF8 ON\r\nTYPE I\r\nEPSV\r\nLIST\r\nEPSV\r\nRETR /a.bin\r\n"
      "ABOR\r\nNOOP\r\nPWD\r\n");
}

// A script that ends early is a lost connection, never a hang or a success.
TEST(FtpTransportTest, ScriptEndingMidReplyEndsTheSession) {
  auto transport =
      std::make_shared<FakeFtpTransport>(std::string(kLogin) + "257 \"/unfini", std::deque<std::string>{});
  FtpClient client;
  client.Transport = transport;
  client.Connect();
  client.Login();
  EXPECT_THROW(client.GetCurrentDir(), RemoteError);
  EXPECT_FALSE(client.Active());
}

}  // namespace
}  // namespace wendmark::ftp
