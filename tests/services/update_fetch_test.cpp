// The update check over HTTPS against the test server: the document read
// into its fields, the request's tick, and every failure as its error text.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "services/update.h"
#include "tests/support/https_test_server.h"

namespace wendmark::services {
namespace {
using wendmark::testing::HttpsTestServer;

// Serves small version documents from the shared HTTPS server, fetches them with UpdateFetchInfo
// and compares the returned fields or the Error text. An empty Error means success, and each
// failure has its own wording or prefix. The server's request log is the second witness: it shows
// the query string that was sent, and that refused addresses were never requested. The digest is
// only carried along here, so kSha can be a made-up value of the right length.
constexpr char kSha[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kDoc[] = "/update-fellgate/version.json";

// Puts the digest first because a document without it is an error. The comma is already written,
// so members must hold at least one member and no comma at its end: "release":1 gives
// {"exe_sha256":"...","release":1}.
std::string Document(const std::string& members) {
  return std::string(R"({"exe_sha256":")") + kSha + "\"," + members + "}";
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
  // The port field stays zero, so bind picks a free port and getsockname tells which one. Closing
  // the socket leaves that number with no listener, and a connection to it is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(UpdateFetchInfo, TheDocumentOverHttps) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  // The release is sent as a string and must still come back as the number 57. There is no
  // separate address for the program, so ExeURL takes over the value of url.
  server.Serve(kDoc, Document(R"("version":"1.4.0.57","release":"57","url":"https://h/","exe_size":1234,)"
                              R"("notes":"Fixes")"));
  TUpdateInfo info = UpdateFetchInfo(server.Url(kDoc));
  EXPECT_EQ(info.Error, "");
  EXPECT_EQ(info.Version, "1.4.0.57");
  EXPECT_EQ(info.Release, 57);
  EXPECT_EQ(info.URL, "https://h/");
  EXPECT_EQ(info.ExeURL, "https://h/");
  EXPECT_EQ(info.ExeSize, 1234);
  EXPECT_EQ(info.ExeSHA, kSha);
  EXPECT_EQ(info.Notes, "Fixes");
  // Newer means strictly greater: release 57 is an update for 56 but not for 57 itself.
  EXPECT_TRUE(IsUpdateNewer(info, 56));
  EXPECT_FALSE(IsUpdateNewer(info, 57));
}

TEST(UpdateFetchInfo, EachCheckAsksWithItsOwnTick) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  server.Serve("/tick/version.json", Document(R"("release":1)"));
  UpdateFetchInfo(server.Url("/tick/version.json"));
  UpdateFetchInfo(server.Url("/tick/version.json"));
  std::vector<std::string> ticks;
  // The log also holds requests from other tests, so lines are picked by a path that only this
  // test uses.
  for (const std::string& line : server.Requests()) {
    const std::string prefix = "GET /tick/version.json?t=";
    if (line.starts_with(prefix)) ticks.push_back(line.substr(prefix.size()));
  }
  ASSERT_EQ(ticks.size(), 2u);
  for (const std::string& tick : ticks) {
    EXPECT_FALSE(tick.empty());
    EXPECT_EQ(tick.find_first_not_of("0123456789"), std::string::npos) << tick;
  }
  // Two checks in quick succession must still differ, otherwise a cache on the way could answer
  // the second with the first reply.
  EXPECT_NE(ticks[0], ticks[1]);
}

TEST(UpdateFetchInfo, RedirectsWithinHttpsAreFollowed) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  server.Serve("/moved/version.json", Document(R"("release":61)"));
  server.Redirect("/old/version.json", server.Url("/moved/version.json"));
  TUpdateInfo info = UpdateFetchInfo(server.Url("/old/version.json"));
  EXPECT_EQ(info.Error, "");
  EXPECT_EQ(info.Release, 61);
}

struct FailureCase {
  std::string url;
  std::string error;  // exact, or a prefix when it ends with ": "
  const char* why;
};

TEST(UpdateFetchInfo, EveryFailureAsText) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  server.Serve("/f/array.json", R"([{"release":60}])");
  server.Serve("/f/text.json", "Service temporarily unavailable");
  server.Serve("/f/empty.json", "");
  // The document itself is complete, so the expected "HTTP 500" shows that the status is judged
  // before the content.
  server.Serve("/f/500.json", Document(R"("release":60)"), 500);
  server.Serve("/f/nosha.json", R"({"version":"2.0.0.60","release":60})");
  server.Serve("/f/plain.json", Document(R"("release":60)"));
  server.Redirect("/f/to-http.json", server.PlainUrl("/f/plain.json"));
  server.Redirect("/f/to-file.json", "file:///etc/passwd");
  // An array is valid JSON of the wrong shape and gets "json: " with a reason, while text that is
  // not JSON is reported just like an empty body.
  const FailureCase cases[] = {
      {server.Url("/f/missing.json"), "HTTP 404", "not found"},
      {server.Url("/f/500.json"), "HTTP 500", "a document with an error status"},
      {server.Url("/f/array.json"), "json: ", "an array"},
      {server.Url("/f/text.json"), "json empty", "plain text"},
      {server.Url("/f/empty.json"), "json empty", "empty body"},
      {server.Url("/f/nosha.json"), "version.json missing exe_sha256", "no digest"},
      {server.PlainUrl("/f/plain.json"), "network: ", "plain http is refused"},
      {server.Url("/f/to-http.json"), "network: ", "a redirect to plain http is refused"},
      {server.Url("/f/to-file.json"), "network: ", "a redirect to a local file is refused"},
      {"file:///etc/passwd", "network: ", "a local file is refused"},
      {"https://127.0.0.1:" + std::to_string(ClosedPort()) + kDoc, "network: ", "nobody listening"},
  };
  for (const FailureCase& c : cases) {
    const std::string error = UpdateFetchInfo(c.url).Error;
    // The table's own ending picks the comparison: "network: " asks for that start plus some
    // reason after it, while "json empty" has to match exactly.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.why << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.why;
    }
  }
  // Refused before a byte went out: the plain document was never asked for.
  for (const std::string& line : server.Requests())
    EXPECT_FALSE(line.starts_with("GET /f/plain.json")) << line;
}

TEST(UpdateFetchInfo, AServerThatIsNotTrustedIsRefused) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  server.Serve(kDoc, Document(R"("release":57)"));
  // Kept so that the setting can be put back; the variable has to be set already, as a string
  // cannot be built from a null pointer.
  const std::string trusted = std::getenv("SSL_CERT_FILE");
  // The system's store, which does not hold the test server's certificate.
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  // The error is stored first and checked only after the old setting is restored, so a failed
  // check cannot leave later fetches with the wrong store.
  const std::string error = UpdateFetchInfo(server.Url(kDoc)).Error;
  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  EXPECT_TRUE(error.starts_with("network: ") && error.find("certificate") != std::string::npos) << error;
  // The same address works again, so the refusal came from the store alone, and the variable is
  // read anew for each fetch.
  EXPECT_EQ(UpdateFetchInfo(server.Url(kDoc)).Error, "");
}

}  // namespace
}  // namespace wendmark::services
