// Fuzzes the reading of the feedback server's reply and the form the client
// sends: any reply body gives one outcome without an exception or a crash
// (an accepted reply is an object whose "ok" is true; a server error carries
// its text), and the form body is plain ASCII that decodes back to exactly
// the fields given.
//
// Input: two bytes of status code, then the body; the same bytes, split in
// three at the first two NULs, are the version, e-mail and message of a form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/feedback.h"
#include "settings/ini_file.h"

namespace {

using wendmark::services::TFeedbackOutcome;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes application/x-www-form-urlencoded; traps on anything an encoder
// that writes only letters, digits, "*-._", "+" and upper-case %XX would not.
std::string FormDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      Require(i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0);
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      Require((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
              c == '-' || c == '.' || c == '_');
      out += c;
    }
  }
  return out;
}

void CheckForm(std::string_view input) {
  std::vector<std::string_view> parts;
  for (int i = 0; i < 2; ++i) {
    const size_t nul = input.find('\0');
    parts.push_back(input.substr(0, nul));
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  }
  parts.push_back(input);
  const std::string body = wendmark::services::FeedbackFormBody(parts[0], parts[1], parts[2]);
  // Four pairs; "&" and "=" never occur inside a name or a value.
  std::vector<std::string> values;
  size_t start = 0;
  for (const char* name : {"src", "ver", "email", "message"}) {
    const std::string prefix = std::string(name) + "=";
    Require(body.compare(start, prefix.size(), prefix) == 0);
    start += prefix.size();
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    values.push_back(FormDecoded(std::string_view(body).substr(start, end - start)));
    start = end + 1;
  }
  Require(start == body.size() + 1);
  Require(values[0] == wendmark::services::kFeedbackSource);
  Require(values[1] == parts[0]);
  Require(values[2] == wendmark::settings::Trim(parts[1]));
  Require(values[3] == parts[2]);
}

void CheckWords(std::string_view text) {
  const int words = wendmark::services::CountWords(text);
  Require(words >= 0 && static_cast<size_t>(words) <= text.size());
  if (text.find_first_not_of(std::string_view("\t\n\r ", 4)) == std::string_view::npos) Require(words == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckForm(input);
  CheckWords(input);
  if (size < 2) return 0;
  const long status = data[0] * 256 + data[1];
  const std::string_view body = input.substr(2);
  const wendmark::services::TFeedbackResult result = wendmark::services::ReadFeedbackReply(status, body);
  Require(result.HttpStatus == status);
  Require(result.Ok() == (result.Outcome == TFeedbackOutcome::kAccepted));
  switch (result.Outcome) {
    case TFeedbackOutcome::kAccepted:
      // The member's name may be escaped, its value never.
      Require(body.find("true") != std::string_view::npos);
      Require(result.Text.empty());
      break;
    case TFeedbackOutcome::kServerError:
      Require(!result.Text.empty());
      break;
    case TFeedbackOutcome::kRejected:
    case TFeedbackOutcome::kHttpStatus:
      Require(result.Text.empty());
      break;
    case TFeedbackOutcome::kFailure:
      // Only an "ok" that is not a Boolean fails a reply that was read.
      Require(!result.Text.empty());
      break;
  }
  return 0;
}
