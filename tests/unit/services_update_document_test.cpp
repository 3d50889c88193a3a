// Reading the version document: which member fills which field, the build
// number's fall-backs, and the error texts of documents that are not usable.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "services/update.h"

namespace wendmark::services {
namespace {

// Sixty-four hex digits, the length of a SHA-256 digest in text form. The tests compare it as text
// only.
constexpr char kSha[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// In release and exeSize, -1 is the expected value for a member that is absent or cannot be read
// as a number.
struct DocumentCase {
  std::string body;
  int32_t release;
  int64_t exeSize;
  std::string version;
  std::string exeURL;
  const char* why;
};

// Puts a digest in front of the given members, so that a case about other fields does not fail for
// want of one. The comma is added only when members follow; with none the result is still valid
// JSON.
std::string Document(const std::string& members) {
  return std::string(R"({"exe_sha256":")") + kSha + "\"" + (members.empty() ? "" : ",") + members + "}";
}

TEST(ParseUpdateDocument, ReleaseSizeVersionAndAddress) {
  const DocumentCase cases[] = {
      {Document(R"("version":"1.4.0.57","release":57,"url":"https://u/","exe_size":1234)"), 57, 1234,
       "1.4.0.57", "https://u/", "numbers"},
      {Document(R"("version":"1.4.0.57","release":"57","exe_size":"1234","url":"https://u/")"), 57, 1234,
       "1.4.0.57", "https://u/", "numeric strings"},
      {Document(R"("version":"1.4.0.57")"), 57, -1, "1.4.0.57", "", "no release: last part of the version"},
      {Document(R"("version":"57")"), 57, -1, "57", "", "a version without a dot"},
      {Document(R"("version":"1.4.0.beta")"), -1, -1, "1.4.0.beta", "", "non-numeric last part"},
      {Document(R"("version":"1.4.")"), -1, -1, "1.4.", "", "empty last part"},
      {Document(R"("version":"1.4.0.57","release":-3)"), 57, -1, "1.4.0.57", "", "negative release"},
      {Document(R"("version":"1.4.0.57","release":"x")"), 57, -1, "1.4.0.57", "", "release not a number"},
      {Document(R"("version":"1.4.0.57","release":"")"), 57, -1, "1.4.0.57", "", "empty release"},
      {Document(R"("version":"1.4.0.57","release":57.0)"), 57, -1, "1.4.0.57", "", "release not whole"},
      {Document(R"("version":"1.4","release":"2147483648")"), 4, -1, "1.4", "", "release over 32 bits"},
      {Document(R"("release":" 57")"), -1, -1, "", "", "blanks are not a number"},
      {Document(R"("version":1.5)"), 5, -1, "1.5", "", "a number as the version is read as its text"},
      {Document(R"("version":57)"), 57, -1, "57", "", "a whole number as the version"},
      {Document(R"("exe_size":"12x")"), -1, -1, "", "", "size not a number"},
      {Document(R"("exe_size":-5)"), -1, -5, "", "", "negative size kept as it is"},
      {Document(R"("exe_size":9000000000)"), -1, 9000000000, "", "", "size over 32 bits"},
      {Document(R"("url":"https://u/","exe_url":"https://e/")"), -1, -1, "", "https://e/", "exe_url"},
      {Document(R"("url":"https://u/","exe_url":"")"), -1, -1, "", "https://u/", "empty exe_url"},
      {Document(R"("url":"https://u/","exe_url":null)"), -1, -1, "", "https://u/", "null exe_url"},
      {Document(R"("Version":"9.9.9.99","RELEASE":99)"), -1, -1, "", "", "names are case-sensitive"},
  };
  for (const DocumentCase& c : cases) {
    TUpdateInfo info = ParseUpdateDocument(c.body);
    // An unreadable release or size is no error: the document stays usable and only that field
    // shows the lack.
    EXPECT_EQ(info.Error, "") << c.why;
    EXPECT_EQ(info.Release, c.release) << c.why;
    EXPECT_EQ(info.ExeSize, c.exeSize) << c.why;
    EXPECT_EQ(info.Version, c.version) << c.why;
    EXPECT_EQ(info.ExeURL, c.exeURL) << c.why;
    EXPECT_EQ(info.ExeSHA, kSha) << c.why;
  }
}

// The \n inside the raw string is a JSON escape that the parser turns into a real line break. The
// unknown member "extra" is passed over without an error.
TEST(ParseUpdateDocument, NotesAndUnknownMembers) {
  TUpdateInfo info = ParseUpdateDocument(Document(R"("notes":"Faster.\nFixed a crash.","extra":[1,2])"));
  EXPECT_EQ(info.Notes, "Faster.\nFixed a crash.");
  EXPECT_EQ(info.Error, "");
}

// An empty errorStart means that no error is expected. "json: " is matched as a beginning, and
// other texts are compared whole.
struct ErrorCase {
  std::string body;
  std::string errorStart;
  const char* why;
};

TEST(ParseUpdateDocument, DocumentsThatCannotBeUsed) {
  const ErrorCase cases[] = {
      {"", "json empty", "empty body"},
      {"   \n", "json empty", "only blanks"},
      {"Service Unavailable", "json empty", "plain text"},
      {R"({"version":"1.0")", "json empty", "cut off"},
      {"\xef\xbb\xbf{\"exe_sha256\":\"ab\",\"release\":3}", "", "a byte order mark is allowed"},
      {R"([{"version":"1.0"}])", "json: ", "an array"},
      {"57", "json: ", "a number"},
      {"null", "json: ", "null"},
      {R"("text")", "json: ", "a string"},
      {R"({"version":"1.4.0.57","release":57})", "version.json missing exe_sha256", "no digest"},
      {R"({"version":"1.4.0.57","exe_sha256":""})", "version.json missing exe_sha256", "empty digest"},
  };
  for (const ErrorCase& c : cases) {
    const std::string error = ParseUpdateDocument(c.body).Error;
    if (c.errorStart.empty()) {
      EXPECT_EQ(error, "") << c.why;
    } else if (c.errorStart == "json: ") {
      // "json: " is six characters long, so a size above 6 requires some reason after the prefix.
      // Its wording is left open.
      EXPECT_TRUE(error.starts_with("json: ") && error.size() > 6) << c.why << ": " << error;
    } else {
      EXPECT_EQ(error, c.errorStart) << c.why;
    }
  }
}

// A server's document nested half a million deep took the reader down by
// recursion (its copy and its text of a member recurse once per level).
TEST(ParseUpdateDocument, ADeeplyNestedDocumentIsRefusedNotRecursedInto) {
  const size_t depth = 500000;
  // The brackets balance and a digest is present, so neither a syntax error nor a missing digest
  // can be the cause of the refusal.
  const std::string deep =
      "{\"exe_sha256\":\"ab\",\"version\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const TUpdateInfo refused = ParseUpdateDocument(deep);
  EXPECT_TRUE(refused.Error.starts_with("json: ")) << refused.Error;
  // The refusal leaves the version empty, unlike a missing digest, after which the other fields
  // are still filled.
  EXPECT_EQ(refused.Version, "");

  // Some nesting, and brackets inside a text, are read as before.
  const TUpdateInfo nested =
      ParseUpdateDocument(R"({"exe_sha256":"ab","notes":[[[{"a":[1]}]]],"url":"[[[\"[["})");
  EXPECT_EQ(nested.Error, "");
  // Notes that are not a string are kept as their JSON text.
  EXPECT_EQ(nested.Notes, R"([[[{"a":[1]}]]])");
  // The value has five opening brackets and an escaped quote between them. Depth must not be
  // counted inside a string, and the escaped quote must not be taken for the string's end.
  EXPECT_EQ(nested.URL, R"([[["[[)");
  const TUpdateInfo text =
      ParseUpdateDocument("{\"exe_sha256\":\"ab\",\"notes\":\"" + std::string(depth, '[') + "\"}");
  EXPECT_EQ(text.Error, "");
  // Half a million brackets within a string add no depth, so the notes arrive at full length.
  EXPECT_EQ(text.Notes.size(), depth);
}

// The error is reported next to the filled fields and does not clear them, so a caller has to look
// at Error before it relies on the rest.
TEST(ParseUpdateDocument, MissingDigestKeepsTheOtherFields) {
  TUpdateInfo info = ParseUpdateDocument(R"({"version":"2.0.0.60","release":60,"url":"https://u/"})");
  EXPECT_EQ(info.Error, "version.json missing exe_sha256");
  EXPECT_EQ(info.Release, 60);
  EXPECT_EQ(info.Version, "2.0.0.60");
  // Without an exe_url, the address comes from url.
  EXPECT_EQ(info.ExeURL, "https://u/");
}

TEST(IsUpdateNewer, OnlyTheBuildNumbersCount) {
  TUpdateInfo info;
  info.Release = 57;
  // A version text lower than any real build, to show that it has no part in the comparison.
  info.Version = "0.0.0.1";
  EXPECT_TRUE(IsUpdateNewer(info, 56));
  EXPECT_FALSE(IsUpdateNewer(info, 57));
  EXPECT_FALSE(IsUpdateNewer(info, 58));
  info.Release = 0;
  EXPECT_TRUE(IsUpdateNewer(info, -1)) << "a running program without a stamp takes any build";
  info.Release = -1;
  // The comparison is strict, so -1 against -1 is not newer, just as 57 against 57 is not.
  EXPECT_FALSE(IsUpdateNewer(info, -1)) << "an unknown build is never offered";
}

TEST(UpdateRequestURL, TickAfterTheAddressDifferentEachTime) {
  // Collects each tick of the fifty calls. They follow each other so quickly that a coarse clock
  // value alone would repeat.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string url = UpdateRequestURL("https://h/update-fellgate/version.json");
    ASSERT_TRUE(url.starts_with("https://h/update-fellgate/version.json?t=")) << url;
    const std::string tick = url.substr(url.find("?t=") + 3);
    // Checked with ASSERT because stoull below throws on an empty string, which would end the test
    // with an exception instead of a clear failure.
    ASSERT_FALSE(tick.empty());
    EXPECT_EQ(tick.find_first_not_of("0123456789"), std::string::npos) << tick;
    // The tick has to fit in 32 unsigned bits, though it is parsed here as a wider number so that
    // a larger one is noticed.
    EXPECT_LE(std::stoull(tick), 0xFFFFFFFFull);
    // insert returns false in second when the tick is already in the set, which is how a repeat is
    // detected.
    EXPECT_TRUE(seen.insert(tick).second) << "tick " << tick << " came twice";
  }
}

}  // namespace
}  // namespace wendmark::services
