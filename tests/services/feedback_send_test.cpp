// The feedback form posted to the test server: the body and header the
// server receives, and what each kind of reply becomes.
#include <gtest/gtest.h>

#include <string>

#include "lang/catalogue.h"
#include "services/feedback.h"
#include "tests/support/https_test_server.h"

namespace wendmark::services {
namespace {
using wendmark::testing::HttpsTestServer;

// Drives SendFeedback against one HTTPS server that outlives each test, since
// HttpsTestServer::Get() hands out the shared instance. A test first sets the reply for kPath with
// Serve, then posts, then looks at the server's record of the request or at the returned result.
// Outcome, HttpStatus and Text come back together, and FeedbackErrorText turns them into the
// sentence for the user.
constexpr char kPath[] = "/quillmere/feedback";
// The ampersand must arrive as %26, or the server would read the rest of the message as another
// field; the CR LF pair must survive as %0D%0A.
constexpr char kMessage[] = "Uploads to my server stop at 2 GB,\r\nplease help & thanks: 100% sure.";

TEST(SendFeedback, TheFormAsTheServerReceivesIt) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  server.Serve(kPath, R"({"ok":true})");
  // The address has a blank before it and a tab after it, but the body below holds just
  // me%40mail.org, so both ends are trimmed before encoding.
  TFeedbackResult result = SendFeedback(server.Url(kPath), "1.0.0.1", " me@mail.org\t", kMessage);
  EXPECT_TRUE(result.Ok()) << result.Text;
  EXPECT_EQ(server.Requests().back(), std::string("POST ") + kPath);
  EXPECT_EQ(server.LastPostContentType(), "application/x-www-form-urlencoded");
  EXPECT_EQ(server.LastPostBody(),
            "src=FTP+client+enquiry&ver=1.0.0.1&email=me%40mail.org"
            "&message=Uploads+to+my+server+stop+at+2+GB%2C%0D%0Aplease+help+%26+thanks%3A+100%25+sure.");
}

struct ReplyCase {
  const char* why;
  std::string body;
  int status;
  TFeedbackOutcome outcome;
  std::string shown;  // FeedbackErrorText in English
};

// The JSON body decides before the status does: ok true with 500 is still accepted, while the
// status becomes the outcome when the body is not JSON.
TEST(SendFeedback, EachReplyAndWhatTheUserIsShown) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  lang::SetCurrentLanguage(0);
  const ReplyCase cases[] = {
      {"ok true with an error status", R"({"ok":true})", 500, TFeedbackOutcome::kAccepted, ""},
      {"the server's error text", R"({"ok":false,"error":"Mailbox full"})", 200,
       TFeedbackOutcome::kServerError, "Mailbox full"},
      {"neither ok nor error", R"({"ok":false})", 200, TFeedbackOutcome::kRejected,
       "The server rejected the message."},
      {"plain text with 500", "Internal Server Error", 500, TFeedbackOutcome::kHttpStatus,
       "Server returned HTTP 500."},
  };
  for (const ReplyCase& c : cases) {
    server.Serve(kPath, c.body, c.status);
    TFeedbackResult result = SendFeedback(server.Url(kPath), "1.0", "me@mail.org", kMessage);
    EXPECT_EQ(result.Outcome, c.outcome) << c.why << ": " << result.Text;
    EXPECT_EQ(result.HttpStatus, c.status) << c.why;
    EXPECT_EQ(FeedbackErrorText(result), c.shown) << c.why;
  }
}

TEST(SendFeedback, NoReplyFailsWithTheReason) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  server.Serve(kPath, R"({"ok":true})");
  // Earlier tests have already posted to this server, so the count is compared with its value here
  // and not with zero.
  const size_t requestsBefore = server.Requests().size();
  for (const std::string& url : {server.PlainUrl(kPath), std::string("file:///etc/hostname")}) {
    TFeedbackResult result = SendFeedback(url, "1.0", "me@mail.org", kMessage);
    EXPECT_EQ(result.Outcome, TFeedbackOutcome::kFailure) << url;
    EXPECT_FALSE(result.Text.empty()) << url;
    EXPECT_EQ(FeedbackErrorText(result), result.Text) << url;
  }
  EXPECT_EQ(server.Requests().size(), requestsBefore) << "the message went out over plain http";
}

}  // namespace
}  // namespace wendmark::services
