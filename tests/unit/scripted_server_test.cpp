// The scripted FTP server on its own, driven with plain POSIX sockets, so the
// engine's tests can trust what it sends and records.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scripted_ftp_server.h"

namespace wendmark::testing {
namespace {

using ::testing::ElementsAre;

// A blocking loopback socket with a read time-out, so a broken server fails
// the test instead of hanging it.
class Socket {
 public:
  // Connects at once and reports failure only through connected(), because a constructor has no
  // return value. Tests assert connected() before they use the socket.
  explicit Socket(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The ten seconds apply to each recv on its own, so a peer that keeps trickling bytes can hold
    // a read for longer in total.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The address is fixed to loopback and callers supply only a port, so an address announced in
    // a PASV reply never decides where this connects.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Closing is also a signal to the server: for an upload, the end of the data connection marks
  // the end of the file.
  ~Socket() { ::close(fd_); }
  // A copy would hold the same descriptor and close it a second time, perhaps after the number had
  // been reused for another socket.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }

  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would kill the whole test program. A short send counts as a failure too. ASSERT_EQ
    // leaves only Send, so Command still goes on to ReadReply afterwards.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Everything until the peer closes; nothing if it does not (time-out).
  std::optional<std::string> ReadAll() {
    // Starts with whatever ReadReply received beyond its last reply, since one recv may bring the
    // end of a reply and later bytes together. The buffer is left empty.
    std::string all = std::exchange(buffer_, "");
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero from recv is an orderly close by the peer. A negative result covers the time-out and
      // a reset alike, and the bytes gathered so far are then dropped. Tests that expect ""
      // therefore prove that the server closed and sent nothing more.
      if (n == 0) return all;
      if (n < 0) return std::nullopt;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // One complete reply, multi-line ones included, as received (CRLFs kept);
  // empty when the connection ends first.
  std::string ReadReply() {
    // The reply builds up line by line, while unfinished input stays in buffer_. Bytes after the
    // final line remain there for the next ReadReply or ReadAll.
    std::string reply;
    std::string code;
    for (;;) {
      const std::size_t end = buffer_.find("\r\n");
      // TCP may cut the stream anywhere, so a line counts only once its CRLF is complete. A lone
      // CR at the end of one chunk waits in buffer_ until the LF arrives.
      if (end == std::string::npos) {
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return "";
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const std::string line = buffer_.substr(0, end);
      reply += buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 2);
      // The first line alone fixes the code that the last line must repeat. With "211-Features:"
      // the code is 211; " EPSV" does not match it, and "211 End" ends the reply.
      if (code.empty()) code = line.substr(0, 3);
      // A single-line reply ends here on its first pass: "220 (scripted..." sets the code to 220
      // and has a space in fourth place. A hyphen there means that more lines follow.
      if (line.size() >= 4 && line.compare(0, 3, code) == 0 && line[3] == ' ') return reply;
      // A bare code without any text is a complete reply as well.
      if (line.size() == 3 && line == code) return reply;
    }
  }

  // Reads exactly one reply. A transfer command gets two, 150 and then 226, so the tests fetch the
  // second with a separate ReadReply once the data connection is done.
  std::string Command(const std::string& line) {
    Send(line + "\r\n");
    return ReadReply();
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)." -> address and port.
std::optional<std::pair<std::string, uint16_t>> ParsePasv(const std::string& reply) {
  unsigned h[4];
  unsigned p[2];
  const std::size_t open = reply.find('(');
  if (open == std::string::npos || std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1],
                                               &h[2], &h[3], &p[0], &p[1]) != 6) {
    return std::nullopt;
  }
  return std::make_pair(std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
                            std::to_string(h[3]),
                        static_cast<uint16_t>(p[0] * 256 + p[1]));
}

TEST(ScriptedFtpServerTest, RecordsTheGreetingAndLoginSequence) {
  ScriptedFtpServer server;
  {
    // The inner block closes the client before WaitUntilIdle is called, so no connection of this
    // test is still open while the server is awaited.
    Socket client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.ReadReply(), "220 (scripted FTP server)\r\n");
    EXPECT_EQ(client.Command("USER alice"), "331 Please specify the password.\r\n");
    EXPECT_EQ(client.Command("PASS secret"), "230 Login successful.\r\n");
    EXPECT_EQ(client.Command("SYST"), "215 UNIX Type: L8\r\n");
    EXPECT_EQ(client.Command("FEAT"),
              "211-Features:\r\n EPSV\r\n PASV\r\n SIZE\r\n REST STREAM\r\n UTF8\r\n211 End\r\n");
    EXPECT_EQ(client.Command("PWD"), "257 \"/\" is the current directory\r\n");
    EXPECT_EQ(client.Command("CWD missing"), "550 Failed to change directory.\r\n");
    EXPECT_EQ(client.Command("QUIT"), "221 Goodbye.\r\n");
    EXPECT_EQ(client.ReadAll(), "");  // the server closed the connection
  }
  // The record is read only after the server has gone idle; Commands(0) is then the complete list
  // for the first connection, arguments included.
  ASSERT_TRUE(server.WaitUntilIdle());
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_THAT(server.Commands(0),
              ElementsAre("USER alice", "PASS secret", "SYST", "FEAT", "PWD", "CWD missing", "QUIT"));
}

// The five chunks must join into one reply that ReadReply sees unbroken. The handler is registered
// as "feat" and the client sends FEAT, so the test also needs the verb to match regardless of
// case.
TEST(ScriptedFtpServerTest, SplitMultiLineReplyArrivesIntact) {
  ScriptedFtpServer server;
  // Cut inside the code, inside a line and between CR and LF.
  server.On("feat", ScriptedFtpServer::SendChunks(
                        {"21", "1-Feat", "ures:\r", "\n MLST type*;size*;\r\n2", "11 End\r\n"}));
  Socket client(server.port());
  ASSERT_TRUE(client.connected());
  // The greeting has to be consumed first. Otherwise it would be returned as the answer to the
  // first command, and each later reply would be off by one.
  client.ReadReply();
  EXPECT_EQ(client.Command("FEAT"), "211-Features:\r\n MLST type*;size*;\r\n211 End\r\n");
  // The handler replaced only FEAT: the next command gets the default.
  EXPECT_EQ(client.Command("NOOP"), "200 NOOP ok.\r\n");
}

struct PasvCase {
  const char* name;
  std::optional<std::string> named_address;  // what a PASV handler announces, if any
  const char* expected_address;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in
// messages instead of the raw bytes of the struct.
void PrintTo(const PasvCase& c, std::ostream* os) { *os << c.name; }

class ScriptedPasvTest : public ::testing::TestWithParam<PasvCase> {};

TEST_P(ScriptedPasvTest, ListingArrivesOnTheLoopbackDataListener) {
  const PasvCase& c = GetParam();
  ScriptedFtpServer server;
  const std::string listing =
      "drwxr-xr-x    2 1000     1000         4096 Jan 02 10:00 docs\r\n"
      "-rw-r--r--    1 1000     1000            5 Jan 02 10:00 a.txt\r\n";
  server.SetList("/pub", listing);
  // Without a named address the server's default PASV handler stays in place, which announces
  // 127.0.0.1.
  if (c.named_address) server.On("PASV", ScriptedFtpServer::PasvNaming(*c.named_address));

  Socket client(server.port());
  ASSERT_TRUE(client.connected());
  client.ReadReply();
  EXPECT_EQ(client.Command("CWD /pub"), "250 Directory successfully changed.\r\n");
  const std::string pasv = client.Command("PASV");
  const auto announced = ParsePasv(pasv);
  ASSERT_TRUE(announced) << pasv;
  EXPECT_EQ(announced->first, c.expected_address);

  // Whatever it announces, the listener is on 127.0.0.1.
  Socket data(announced->second);
  // The data connection is made before LIST is sent, as the listing goes out over it.
  ASSERT_TRUE(data.connected());
  // The "-a" is taken as an option and not as a path: the listing that arrives is that of /pub,
  // the directory set by CWD.
  EXPECT_EQ(client.Command("LIST -a"), "150 Here comes the directory listing.\r\n");
  // ReadAll returns a value only once the server closes the data connection, so this checks the
  // end of the transfer as well as its bytes.
  EXPECT_EQ(data.ReadAll(), listing);
  EXPECT_EQ(client.ReadReply(), "226 Transfer complete.\r\n");
  // The listener was used up.
  EXPECT_EQ(client.Command("LIST"), "425 Use PORT or PASV first.\r\n");
}

// The case name becomes the end of the test's name, which is why it is a single word: GoogleTest
// allows no spaces there.
INSTANTIATE_TEST_SUITE_P(All, ScriptedPasvTest,
                         ::testing::Values(PasvCase{"Own", std::nullopt, "127.0.0.1"},
                                           PasvCase{"Foreign", std::string("10.1.2.3"), "10.1.2.3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Opens a passive data connection through EPSV.
std::optional<uint16_t> Epsv(Socket& client) {
  const std::string reply = client.Command("EPSV");
  unsigned port = 0;
  const std::size_t open = reply.find("(|||");
  // The reply must begin with "229 " and carry the port between bars: "(|||50000|)" gives 50000.
  // It names no address, so callers connect to loopback.
  if (reply.rfind("229 ", 0) != 0 || open == std::string::npos ||
      std::sscanf(reply.c_str() + open, "(|||%u|)", &port) != 1) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

TEST(ScriptedFtpServerTest, UploadsAndDownloadsHonourRestart) {
  ScriptedFtpServer server;
  server.SetFile("/dir/file.bin", "0123456789");
  Socket client(server.port());
  ASSERT_TRUE(client.connected());
  client.ReadReply();
  EXPECT_EQ(client.Command("SIZE /dir/file.bin"), "213 10\r\n");
  EXPECT_EQ(client.Command("SIZE /dir/none"), "550 Could not get file size.\r\n");

  {  // download from offset 4
    const auto port = Epsv(client);
    ASSERT_TRUE(port);
    Socket data(*port);
    // REST is sent after EPSV and directly before the transfer it applies to. The 150 line still
    // reports the full 10 bytes, although only the six from offset 4 on are sent.
    EXPECT_EQ(client.Command("REST 4"), "350 Restart position accepted (4).\r\n");
    // This path has no leading slash and resolves against "/", since no CWD was sent, so it names
    // the same file as the SIZE command above.
    EXPECT_EQ(client.Command("RETR dir/file.bin"),
              "150 Opening BINARY mode data connection for dir/file.bin (10 bytes).\r\n");
    EXPECT_EQ(data.ReadAll(), "456789");
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.\r\n");
  }
  // Uploads: resumed at offset 3 replaces the rest; APPE adds to the end.
  const std::pair<std::string, std::string> uploads[] = {{"REST 3", "STOR /dir/file.bin"},
                                                         {"", "APPE /dir/file.bin"}};
  for (const auto& [rest, store] : uploads) {
    // Each transfer opens its own passive port, because a listener serves one transfer only.
    const auto port = Epsv(client);
    ASSERT_TRUE(port);
    if (!rest.empty()) {
      EXPECT_EQ(client.Command(rest), "350 Restart position accepted (3).\r\n");
    }
    {
      Socket data(*port);
      EXPECT_EQ(client.Command(store), "150 Ok to send data.\r\n");
      data.Send("abc");
    }  // closing the data connection ends the upload
    // The 226 can be read only after the block above has closed the data socket. Waiting for it
    // inside the block would stall until the read times out, as the server would still expect
    // data.
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.\r\n");
  }
  // REST 3 with STOR keeps "012", writes "abc" and drops the old "3456789"; APPE then adds the
  // second "abc".
  EXPECT_EQ(server.File("/dir/file.bin"), "012abcabc");
  EXPECT_EQ(client.Command("DELE /dir/file.bin"), "250 Delete operation successful.\r\n");
  // A deleted file gives nullopt, which is distinct from a file that exists but is empty.
  EXPECT_EQ(server.File("/dir/file.bin"), std::nullopt);
}

// A reply code for the refused login, and whether the server ends the control connection after
// sending it.
struct LimitCase {
  int refusal;
  bool closes;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << "refusal " << c.refusal; }

class ScriptedLoginLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ScriptedLoginLimitTest, SecondLoginOfTheSameUserIsRefused) {
  ScriptedFtpServer server;
  server.LimitLoginsPerUser(1, GetParam().refusal);
  // Both clients are connected before either logs in, so the refusal comes from the count of
  // logins and not of connections. The first stays open to the end of the test and so keeps bob's
  // only place taken.
  Socket first(server.port());
  Socket second(server.port());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(second.connected());
  first.ReadReply();
  second.ReadReply();
  first.Command("USER bob");
  EXPECT_EQ(first.Command("PASS x"), "230 Login successful.\r\n");
  second.Command("USER bob");
  EXPECT_EQ(second.Command("PASS x"),
            std::to_string(GetParam().refusal) + " There are too many connections from your login.\r\n");
  if (GetParam().closes) {
    EXPECT_EQ(second.ReadAll(), "");
  } else {
    // The connection stays usable, and another user is not limited by bob's login.
    second.Command("USER carol");
    EXPECT_EQ(second.Command("PASS x"), "230 Login successful.\r\n");
  }
}

// 530 refuses the login but leaves the connection open, while 421 is FTP's code for a service that
// is closing the control connection.
INSTANTIATE_TEST_SUITE_P(All, ScriptedLoginLimitTest,
                         ::testing::Values(LimitCase{530, false}, LimitCase{421, true}),
                         [](const auto& info) { return "Refusal" + std::to_string(info.param.refusal); });

TEST(ScriptedFtpServerTest, RefusalAndDropHandlers) {
  ScriptedFtpServer server;
  server.On("AUTH", ScriptedFtpServer::Reply(534, "Policy requires plain text."));
  server.On("SIZE", ScriptedFtpServer::Reply(500, "Unknown command."));
  server.On("NOOP",
            ScriptedFtpServer::ReplyAndClose(421, "Service not available, closing control connection."));
  Socket client(server.port());
  ASSERT_TRUE(client.connected());
  client.ReadReply();
  EXPECT_EQ(client.Command("AUTH TLS"), "534 Policy requires plain text.\r\n");
  EXPECT_EQ(client.Command("SIZE x"), "500 Unknown command.\r\n");
  EXPECT_EQ(client.Command("NOOP"), "421 Service not available, closing control connection.\r\n");
  // An empty string, not nullopt, shows that ReplyAndClose really closed the connection after its
  // reply.
  EXPECT_EQ(client.ReadAll(), "");
}

TEST(ScriptedFtpServerTest, DestructionEndsOpenConnections) {
  // Held by pointer so that the server can be destroyed in mid-test while the client socket is
  // still open.
  auto server = std::make_unique<ScriptedFtpServer>();
  server->SetList("/", "x\r\n");
  Socket client(server->port());
  ASSERT_TRUE(client.connected());
  client.ReadReply();
  // One connection idle in a command read, one data listener never used.
  ASSERT_TRUE(Epsv(client));
  server.reset();
  // The client must see an orderly close without a farewell reply. A connection left open would
  // time out and give nullopt instead.
  EXPECT_EQ(client.ReadAll(), "");
}

}  // namespace
}  // namespace wendmark::testing
