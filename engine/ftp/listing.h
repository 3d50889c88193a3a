// Parsers for what an FTP server sends back: replies, passive-mode replies
// and directory listings (RFC 959 LIST in Unix and DOS/IIS styles, RFC 3659
// MLSD facts). Pure functions over bytes; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/remote/listing_limits.h"
#include "engine/remote/remote_session.h"

namespace wendmark::ftp {

struct FtpReply {
  int code = 0;
  // The whole reply, lines joined with "\n", CR/LF removed, e.g.
  // "230-Welcome\n230 Logged in".
  std::string text;
  // The text after the code of the last line ("Logged in").
  std::string LastLineText() const;
};

// Frames a byte stream into replies, multi-line ones included
// ("nnn-" ... "nnn "). Accepts CRLF and bare LF. Throws FtpProtocolError
// (a std::runtime_error) on a first line that does not start with three
// digits followed by ' ', '-' or the end of the line, or on a reply longer
// than kMaxReplyBytes; it keeps throwing until Reset().
class ReplyReader {
 public:
  static constexpr size_t kMaxReplyBytes = 1 << 20;
  void Feed(std::string_view bytes);
  // The next complete reply, if any.
  std::optional<FtpReply> Next();
  bool HasPartial() const { return !buffer_.empty(); }
  void Reset() {
    buffer_.clear();
    head_ = 0;
    lineStart_ = 0;
    searchFrom_ = 0;
  }

 private:
  // buffer_[0, head_) has been handed out; the unfinished reply starts at
  // head_. The offsets below are relative to head_ and keep Next() linear when
  // a long reply arrives a few bytes at a time.
  std::string buffer_;
  size_t head_ = 0;
  size_t lineStart_ = 0;   // first line of the reply not yet examined
  size_t searchFrom_ = 0;  // no '\n' before this offset
};

class FtpProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Names are kept as the bytes the server sent.
using FtpListEntry = RemoteEntry;

// "229 Entering Extended Passive Mode (|||port|)": the port.
std::optional<uint16_t> ParseEpsvReply(std::string_view text);
// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the port only; the address
// is deliberately ignored (the data connection always goes to the control
// connection's peer).
std::optional<uint16_t> ParsePasvReply(std::string_view text);
// A "257 "path" ..." reply: the path, with doubled quotes undone.
std::optional<std::string> ParsePwdReply(std::string_view text);

// One LIST line in Unix or DOS style; nullopt for "total N", blank or
// unparsable lines. A Unix date without a year is put in the latest year
// that is not after `now` (seconds since 1970; -1: the clock's). Times
// read as UTC: the listing does not say the server's zone.
std::optional<FtpListEntry> ParseListLine(std::string_view line, int64_t now = -1);
// "YYYYMMDDHHMMSS[.fff]" (MLSD's modify fact, MDTM's reply) as seconds
// since 1970 UTC; -1 when it is not one.
int64_t MlsdTime(std::string_view value);
// One MLSD line ("type=file;size=12;modify=...; name"); nullopt for the
// "cdir"/"pdir" entries and unparsable lines.
std::optional<FtpListEntry> ParseMlsdLine(std::string_view line);

// Parses a listing as its bytes arrive, so that only the entries are held,
// never the whole text. Lines are separated by CRLF or LF.
class ListingParser {
 public:
  static constexpr size_t kMaxEntries = ListingLimits::kMaxEntries;
  static constexpr size_t kMaxLineBytes = ListingLimits::kMaxLineBytes;

  explicit ListingParser(bool mlsd, size_t maxEntries = kMaxEntries,
                         size_t maxNameBytes = ListingLimits::kMaxNameBytes)
      : mlsd_(mlsd), maxEntries_(maxEntries), maxNameBytes_(maxNameBytes) {}
  // Throws ListingTooLarge past a bound of ListingLimits.
  void Feed(std::string_view bytes);
  // The entries, in the server's order, the last line included. Throws
  // ListingUnreadable when lines came and none of them was an entry: some
  // servers send an error text as the listing (inetutils ftpd hands LIST's
  // argument to ls, which reports a path with a blank as missing files), and
  // that must never pass as an empty folder.
  std::vector<FtpListEntry> Finish();

 private:
  void ParseLine(std::string_view line);

  bool mlsd_;
  size_t maxEntries_;
  size_t maxNameBytes_;
  std::string pending_;  // a line not yet ended
  std::vector<FtpListEntry> entries_;
  size_t nameBytes_ = 0;
  size_t unreadLines_ = 0;
  std::vector<std::string> firstUnread_;  // excerpts, for the error
};

class ListingUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole listing (lines separated by CRLF or LF).
std::vector<FtpListEntry> ParseListing(std::string_view data, bool mlsd);

}  // namespace wendmark::ftp
