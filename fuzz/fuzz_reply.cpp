// Fuzzes the FTP reply reader and the reply parsers. The same bytes are framed
// in one read, one byte at a time and in reads of a size taken from the input:
// the replies (or the protocol error) must be the same every time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ftp/listing.h"

namespace {

using wendmark::ftp::FtpProtocolError;
using wendmark::ftp::FtpReply;
using wendmark::ftp::ReplyReader;

struct Framed {
  std::vector<FtpReply> replies;
  bool error = false;
  bool operator==(const Framed& other) const {
    if (error != other.error || replies.size() != other.replies.size()) return false;
    for (size_t i = 0; i < replies.size(); ++i) {
      if (replies[i].code != other.replies[i].code || replies[i].text != other.replies[i].text) return false;
    }
    return true;
  }
};

Framed Frame(std::string_view input, size_t step) {
  Framed out;
  ReplyReader reader;
  try {
    for (size_t pos = 0; pos < input.size(); pos += step) {
      reader.Feed(input.substr(pos, step));
      while (auto reply = reader.Next()) out.replies.push_back(std::move(*reply));
    }
  } catch (const FtpProtocolError&) {
    out.error = true;
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;

  const Framed whole = Frame(input, input.size());
  if (!(Frame(input, 1) == whole) || !(Frame(input, size % 13 + 2) == whole)) __builtin_trap();

  for (const FtpReply& reply : whole.replies) {
    const std::string& t = reply.text;
    if (reply.code < 0 || reply.code > 999 || t.size() < 3 || !IsDigit(t[0]) || !IsDigit(t[1]) ||
        !IsDigit(t[2]) || std::stoi(t.substr(0, 3)) != reply.code) {
      __builtin_trap();
    }
    (void)reply.LastLineText();
    const auto pwd = wendmark::ftp::ParsePwdReply(t);
    if (pwd && pwd->size() >= t.size()) __builtin_trap();
    const auto epsv = wendmark::ftp::ParseEpsvReply(t);
    const auto pasv = wendmark::ftp::ParsePasvReply(t);
    if ((epsv && *epsv == 0) || (pasv && *pasv == 0)) __builtin_trap();
  }
  // The single-line parsers also see text that never was a framed reply.
  (void)wendmark::ftp::ParsePwdReply(input);
  (void)wendmark::ftp::ParseEpsvReply(input);
  (void)wendmark::ftp::ParsePasvReply(input);
  return 0;
}
