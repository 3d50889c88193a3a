// What an FTP server's replies say about it: the FEAT list (RFC 2389) and the
// SIZE reply (RFC 3659). Pure functions over reply text; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace wendmark::ftp {

struct ServerFeatures {
  bool mlst = false;  // "MLST facts": MLSD is available too (RFC 3659 7.8)
  bool utf8 = false;  // "UTF8": OPTS UTF8 ON is understood
  bool epsv = false;
  bool size = false;
  bool restStream = false;  // "REST STREAM"
};

// The features of a "211-..." FEAT reply: one feature a line, each indented
// by a space, between the first and the last line. Case does not matter.
ServerFeatures ParseFeatures(std::string_view featReplyText);

// The size in a "213 1234" reply's text ("1234"); nullopt unless it is a
// plain non-negative decimal that fits 64 bits.
std::optional<int64_t> ParseSizeReply(std::string_view lastLineText);

}  // namespace wendmark::ftp
