/*
 * Sends a feedback message as a blocking POST and turns the reply, or the exception of a failed
 * transfer, into a result value. FeedbackFormBody builds the body, HttpPerformToString carries it
 * and ReadFeedbackReply judges the answer. FeedbackErrorText words the result in a separate step,
 * since it looks up catalogue text.
 */
#include "services/feedback.h"

#include "lang/catalogue.h"
#include "services/http_client.h"

namespace wendmark::services {

namespace {

// The reply is a small JSON object.
constexpr size_t kReplyLimit = 1 << 20;

}  // namespace

TFeedbackResult SendFeedback(const std::string& url, std::string_view version, std::string_view email,
                             std::string_view message) {
  HttpRequest request;
  request.url = url;
  request.schemes = HttpSchemes::kHttpsOnly;
  request.connectTimeout = std::chrono::milliseconds(15000);
  request.responseTimeout = std::chrono::milliseconds(15000);
  request.contentType = "application/x-www-form-urlencoded";
  request.body = FeedbackFormBody(version, email, message);
  std::string body;
  long status = 0;
  try {
    status = HttpPerformToString(request, body, kReplyLimit);
  } catch (const std::exception& e) {
    // Outcome is kFailure by default and HttpStatus stays 0, so the reason is all there is to fill
    // in.
    TFeedbackResult result;
    result.Text = e.what();
    return result;
  }
  return ReadFeedbackReply(status, body);
}

std::string FeedbackErrorText(const TFeedbackResult& result) {
  switch (result.Outcome) {
    case TFeedbackOutcome::kAccepted:
      return {};
    case TFeedbackOutcome::kRejected:
      return lang::MessageText(lang::msg::FeedbackRejected);
    case TFeedbackOutcome::kHttpStatus:
      return lang::FormatMessage(lang::msg::FeedbackHttpStatus, result.HttpStatus);
    case TFeedbackOutcome::kServerError:
    case TFeedbackOutcome::kFailure:
      break;
  }
  return result.Text;
}

}  // namespace wendmark::services
