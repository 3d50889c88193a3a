// The feedback form's rules and its sending: the address check, the word
// count, the form body and the reading of the server's reply.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wendmark::services {

inline constexpr int kFeedbackMinWords = 7;
inline constexpr std::string_view kFeedbackSource = "FTP client enquiry";

// A strict check of an e-mail address (UTF-8): one "@"; a local part without
// a leading, trailing or double dot; a domain of ASCII letters, digits, "_"
// and inner hyphens in labels of 1 to 63 characters, at most 253 in all,
// ending in a top-level label of two or more letters; not a reserved name
// (example.com/.org/.net/.edu, test.com/.org, localhost, anything under
// .local, .invalid or .test) and not a disposable-address service (the
// built-in block list, which also blocks every domain under its entries).
// Surrounding blanks and control characters are ignored.
bool IsValidEmail(std::string_view text);

// The disposable-address domains IsValidEmail refuses, lower case.
std::span<const std::string_view> DisposableEmailDomains();

// The words of `text` (UTF-8): runs of characters other than tab, line feed,
// carriage return and space; punctuation and non-breaking spaces belong to
// words. A Han, Hiragana or Katakana character is a word of its own, since
// those scripts do not separate words with blanks.
int CountWords(std::string_view text);

// "src=...&ver=...&email=...&message=...", each name and value form-encoded
// (UTF-8 bytes; letters, digits and "*-._" as they are, blanks as "+", any
// other byte as %XX). `email` is trimmed of surrounding blanks and control
// characters; `message` goes as typed.
std::string FeedbackFormBody(std::string_view version, std::string_view email, std::string_view message);

enum class TFeedbackOutcome {
  kAccepted,     // {"ok": true}, whatever the HTTP status
  kServerError,  // the reply's "error" text
  kRejected,     // an object without "ok" true or "error" text
  kHttpStatus,   // the reply was not a JSON object
  kFailure,      // no reply: network, TLS, time-out; or an "ok" that is not a Boolean
};

struct TFeedbackResult {
  TFeedbackOutcome Outcome = TFeedbackOutcome::kFailure;
  std::string Text;     // kServerError: the server's text; kFailure: the reason
  long HttpStatus = 0;  // the response's status code, when there was one
  bool Ok() const { return Outcome == TFeedbackOutcome::kAccepted; }
};

// What a reply means: `body` (UTF-8) with its status code.
TFeedbackResult ReadFeedbackReply(long status, std::string_view body);

// POSTs the form to `url` (https only, TLS 1.2 or 1.3, 15000 ms to connect
// and 15000 ms without data) and reads the reply. Blocks; safe on any
// thread (it looks up no catalogue text).
TFeedbackResult SendFeedback(const std::string& url, std::string_view version, std::string_view email,
                             std::string_view message);

// The reason of a failed send in the current language, for "Could not send: "
// (the server's text, "The server rejected the message.", "Server returned
// HTTP %d." or the failure's text); empty for an accepted one. UI thread only.
std::string FeedbackErrorText(const TFeedbackResult& result);

}  // namespace wendmark::services
