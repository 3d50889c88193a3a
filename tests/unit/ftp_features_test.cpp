// FEAT lists and SIZE replies, as tables.
#include <gtest/gtest.h>

#include <string>

#include "engine/ftp/features.h"

namespace wendmark::ftp {
namespace {

TEST(ParseFeaturesTest, Table) {
  struct Case {
    const char* text;
    bool mlst, utf8, epsv, size, restStream;
  };
  const Case cases[] = {
      // vsftpd 3.0.3
      {"211-Features:\n EPRT\n EPSV\n MDTM\n PASV\n REST STREAM\n SIZE\n TVFS\n211 End", false, false, true,
       true, true},
      // pure-ftpd
      {"211-Extensions supported:\n UTF8\n EPRT\n MLST type*;size*;modify*;\n MLSD\n SIZE\n211 End.", true,
       true, false, true, false},
      {"211 No features", false, false, false, false, false},
      {"211-Features\n211 End", false, false, false, false, false},
      // Lower case, and a server that leaves out the leading space.
      {"211-Features:\n mlst type*;\nutf8\n rest stream\n211 End", true, true, false, false, true},
      // "REST" alone is not stream restart; a reply line inside is not a feature.
      {"211-Features:\n REST\n211-SIZE\n211 End", false, false, false, false, false},
      // A feature named on the first or last line does not count.
      {"211 UTF8", false, false, false, false, false},
      {"211-x\n211 MLST", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ServerFeatures f = ParseFeatures(c.text);
    EXPECT_EQ(f.mlst, c.mlst);
    EXPECT_EQ(f.utf8, c.utf8);
    EXPECT_EQ(f.epsv, c.epsv);
    EXPECT_EQ(f.size, c.size);
    EXPECT_EQ(f.restStream, c.restStream);
  }
}

TEST(ParseSizeReplyTest, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  };
  const Case cases[] = {
      {"1234", 1234},
      {"0", 0},
      {" 42 ", 42},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // does not fit
      {"-1", std::nullopt},
      {"12 bytes", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(ParseSizeReply(c.text), c.expected);
  }
}

}  // namespace
}  // namespace wendmark::ftp
