// The feedback form's rules without a network: which addresses pass, how
// words are counted, what the form body looks like and what a reply means.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lang/catalogue.h"
#include "services/feedback.h"

namespace wendmark::services {
namespace {

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// The reason is printed when a case fails, as many of the addresses differ by a single character.
struct EmailCase {
  std::string address;
  bool valid;
  const char* why;
};

// Most refused addresses break one rule only, so that a failure points at that rule. Rows on
// either side of a limit, such as labels of 63 and 64 characters, come in pairs.
TEST(IsValidEmail, EveryRule) {
  const std::string label63 = Repeat('a', 63);
  const std::string label64 = Repeat('a', 64);
  // 63 + 1 + 63 + 1 + 63 + 1 + 58 + ".com" = 254; one less is 253.
  const std::string domain254 = label63 + "." + label63 + "." + label63 + "." + Repeat('b', 58) + ".com";
  const std::string domain253 = label63 + "." + label63 + "." + label63 + "." + Repeat('b', 57) + ".com";
  // The boundary cases mean nothing if the strings are a character off, so their lengths are
  // asserted first.
  ASSERT_EQ(domain254.size(), 254u);
  ASSERT_EQ(domain253.size(), 253u);
  const EmailCase cases[] = {
      {"user@mail.com", true, "plain address"},
      {"  user@mail.com \t\r\n", true, "surrounding blanks and controls are trimmed"},
      {"", false, "empty"},
      {" \t ", false, "only blanks"},
      {"us er@mail.com", false, "blank inside"},
      {"user@ma\til.com", false, "tab inside"},
      {"\"user\"@mail.com", false, "double quote"},
      {"us(er@mail.com", false, "("},
      {"us)er@mail.com", false, ")"},
      {"us,er@mail.com", false, ","},
      {"us;er@mail.com", false, ";"},
      {"<user@mail.com>", false, "< and >"},
      {"us[er]@mail.com", false, "[ and ]"},
      {"us\\er@mail.com", false, "backslash"},
      {"a@b@mail.com", false, "two @"},
      {"@mail.com", false, "@ first"},
      {"user@", false, "@ last"},
      {"usermail.com", false, "no @"},
      {".user@mail.com", false, "local part starts with a dot"},
      {"user.@mail.com", false, "local part ends with a dot"},
      {"us..er@mail.com", false, ".. in the local part"},
      {"u.s.e.r+tag!#$%&'*/=?^`{|}~@mail.com", true, "any other character in the local part"},
      {"user@.mail.com", false, "domain starts with a dot"},
      {"user@mail.com.", false, "domain ends with a dot"},
      {"user@mail..com", false, ".. in the domain"},
      {"user@mail.c", false, "top-level label of one letter"},
      {"user@mail.c0m", false, "digit in the top-level label"},
      {"user@mail.co_", false, "_ in the top-level label"},
      {"user@localhostcom", false, "domain without a dot"},
      {"user@" + label63 + ".com", true, "label of 63 characters"},
      {"user@" + label64 + ".com", false, "label of 64 characters"},
      {"user@mail." + Repeat('c', 70), true, "the last label is bounded only by the domain's length"},
      {"user@" + domain253, true, "domain of 253 characters"},
      {"user@" + domain254, false, "domain of 254 characters"},
      {"user@-mail.com", false, "hyphen at the start of the domain"},
      {"user@mail.-x.com", false, "hyphen at the start of a label"},
      {"user@mail-.com", false, "hyphen just before a dot"},
      {"user@mail.com-", false, "hyphen at the end of the domain"},
      {"user@ma-il.com", true, "hyphen inside a label"},
      {"user@ma--il.com", true, "two hyphens inside a label"},
      {"user@my_host.com", true, "_ in a label"},
      {"user@mail.com:25", false, "colon in the domain"},
      {"user@ma%il.com", false, "percent in the domain"},
      {"пользователь@mail.com", true, "non-Latin letters in the local part"},
      {"user@почта.com", false, "the same letters in the domain"},
      {"user@m\xc3\xa4il.com", false, "a Latin-1 letter in the domain"},
      {"user@example.com", false, "reserved example.com"},
      {"user@EXAMPLE.org", false, "reserved example.org in capitals"},
      {"user@Example.Net", false, "reserved example.net"},
      {"user@example.edu", false, "reserved example.edu"},
      {"user@test.com", false, "reserved test.com"},
      {"user@test.org", false, "reserved test.org"},
      {"user@mail.example.com", true, "under a reserved name: passes"},
      {"user@test.example.org", true, "under a reserved name: passes"},
      {"user@printer.local", false, "under .local"},
      {"user@x.INVALID", false, "under .invalid"},
      {"user@foo.test", false, "under .test"},
      {"user@testing.com", true, "a name that only begins like a reserved one"},
      {"user@mailinator.com", false, "blocked domain"},
      {"user@MailInator.COM", false, "blocked domain in other capitals"},
      {"user@eu.mailinator.com", false, "under a blocked domain"},
      {"user@notmailinator.com", true, "a longer name ending like a blocked one"},
      {"user@yopmail.com.au", true, "a blocked name with more after it"},
  };
  // Failures do not stop the loop, so one run reports each row that disagrees.
  for (const EmailCase& c : cases) {
    EXPECT_EQ(IsValidEmail(c.address), c.valid) << c.why << ": \"" << c.address << "\"";
  }
}

TEST(IsValidEmail, EveryBlockedDomainAndWhatLiesUnderIt) {
  const auto domains = DisposableEmailDomains();
  // The exact size is pinned, so adding or removing an entry means changing this number as well.
  // An accidental loss is noticed that way.
  ASSERT_EQ(domains.size(), 74u);
  // The set drops repeats, so a smaller size than the list's means a duplicate. It holds views
  // into the list's text and copies nothing.
  std::set<std::string_view> unique(domains.begin(), domains.end());
  EXPECT_EQ(unique.size(), domains.size()) << "an entry appears twice";
  for (std::string_view domain : domains) {
    std::string upper(domain);
    // toupper is defined only for values of unsigned char and EOF; a negative char passed directly
    // would be undefined behaviour, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(IsValidEmail("me@" + std::string(domain))) << domain;
    EXPECT_FALSE(IsValidEmail("me@" + upper)) << upper;
    EXPECT_FALSE(IsValidEmail("me@sub." + std::string(domain))) << domain;
    // Blocked by the list, not by the syntax: the same name with another
    // top-level label passes.
    EXPECT_TRUE(IsValidEmail("me@" + std::string(domain) + "x.org")) << domain;
  }
}

// The expected count is an exact number, zero for a text that holds nothing but separators.
struct WordCase {
  std::string text;
  int words;
  const char* why;
};

TEST(CountWords, RunsBetweenBlanksAndEachHanOrKanaCharacter) {
  // Runs and single characters add up: "我用Wendmark上传文件" is 2 Han characters, 1 Latin run and 4 Han
  // characters, so 7. In "你好。" the full stop forms a run of its own, giving 3. The "non breaking"
  // literal is split in two because a hex escape takes in every hex digit after it, and the "b"
  // would become part of \xa0.
  const WordCase cases[] = {
      {"", 0, "empty"},
      {" \t\r\n ", 0, "only separators"},
      {"one", 1, "one word"},
      {"one  two\r\n\r\nthree\tfour   five \n six", 6, "six words, several separators"},
      {"one  two\r\n\r\nthree\tfour   five \n six seven", 7, "seven words"},
      {"  leading and trailing  ", 3, "separators at both ends"},
      {"a , b", 3, "punctuation alone is a word"},
      {"non\xc2\xa0"
       "breaking",
       1, "a non-breaking space belongs to the word"},
      {"über straße", 2, "Latin letters beyond ASCII"},
      {"это пять слов на русском", 5, "Cyrillic"},
      {"这个程序很好用", 7, "each Han character is a word"},
      {"ひらがな", 4, "each Hiragana character is a word"},
      {"カタカナ", 4, "each Katakana character is a word"},
      {"ｶﾀｶﾅ", 4, "half-width Katakana"},
      {"我用Wendmark上传文件", 7, "Latin run between Han characters"},
      {"你好。", 3, "punctuation after Han is a word of its own"},
      {"\xf0\xa0\x80\x80", 1, "a Han character beyond the first plane"},
      {"안녕하세요 세계", 2, "Hangul is separated by blanks: runs"},
      {"\xff\xfe abc", 2, "bytes that are not UTF-8 count as characters"},
  };
  for (const WordCase& c : cases) {
    // The text is printed along with the reason, since separators and wide characters are hard to
    // tell apart by the count alone.
    EXPECT_EQ(CountWords(c.text), c.words) << c.why << ": \"" << c.text << "\"";
  }
}

// The address loses its surrounding blanks before encoding, while the message keeps its line break
// as %0D%0A. A space becomes "+", "ä" becomes its two UTF-8 bytes %C3%A4, and "*", "_", "-" and
// "." stay as they are. The order of the fields is part of the expected text.
TEST(FeedbackFormBody, FieldsInOrderFormEncoded) {
  EXPECT_EQ(FeedbackFormBody("1.0.0.1", "  me@mail.com\r\n", "Hi there,\r\nä & 100% = *ok*_-."),
            "src=FTP+client+enquiry&ver=1.0.0.1&email=me%40mail.com"
            "&message=Hi+there%2C%0D%0A%C3%A4+%26+100%25+%3D+*ok*_-.");
}

// The expected text is filled only where the server itself gave an error; for the other outcomes
// it is empty.
struct ReplyCase {
  long status;
  std::string body;
  TFeedbackOutcome outcome;
  std::string text;
  const char* why;
};

// The rows show an order of precedence. An object with ok true is accepted whatever the status or
// error says. Otherwise a non-empty error gives kServerError with its text, and an object without
// one gives kRejected. A body that is not a JSON object leaves only the status to report, even
// when that is 200.
TEST(ReadFeedbackReply, WhatEachReplyMeans) {
  const ReplyCase cases[] = {
      {200, R"({"ok":true})", TFeedbackOutcome::kAccepted, "", "accepted"},
      {500, R"({"ok":true,"error":"ignored"})", TFeedbackOutcome::kAccepted, "", "ok true beats the status"},
      {200, R"({"ok":false,"error":"Mailbox full"})", TFeedbackOutcome::kServerError, "Mailbox full",
       "error"},
      {400, R"({"error":"Too short"})", TFeedbackOutcome::kServerError, "Too short", "error without ok"},
      {200, R"({"ok":null,"error":42})", TFeedbackOutcome::kServerError, "42", "null ok, number as error"},
      {200, R"({"ok":false})", TFeedbackOutcome::kRejected, "", "no error text"},
      {200, R"({"ok":false,"error":""})", TFeedbackOutcome::kRejected, "", "empty error text"},
      {200, R"({"ok":false,"error":null})", TFeedbackOutcome::kRejected, "", "null error"},
      {200, R"({})", TFeedbackOutcome::kRejected, "", "empty object"},
      {500, "Internal Server Error", TFeedbackOutcome::kHttpStatus, "", "plain text"},
      {200, R"([{"ok":true}])", TFeedbackOutcome::kHttpStatus, "", "array"},
      {200, "", TFeedbackOutcome::kHttpStatus, "", "empty body"},
  };
  for (const ReplyCase& c : cases) {
    TFeedbackResult result = ReadFeedbackReply(c.status, c.body);
    EXPECT_EQ(result.Outcome, c.outcome) << c.why;
    EXPECT_EQ(result.Text, c.text) << c.why;
    // The status is carried along for each outcome, accepted ones included, and not just for
    // kHttpStatus.
    EXPECT_EQ(result.HttpStatus, c.status) << c.why;
    // Ok() must agree with the outcome: true for kAccepted and false for the rest.
    EXPECT_EQ(result.Ok(), c.outcome == TFeedbackOutcome::kAccepted) << c.why;
  }
}

// A reply nested half a million deep took the reader down by recursion; it
// is a reply the client does not understand, as one that is not an object.
TEST(ReadFeedbackReply, ADeeplyNestedReplyIsNotUnderstoodNotRecursedInto) {
  const size_t depth = 500000;
  // Opening and closing brackets balance, so this is well-formed JSON and its depth alone sets it
  // apart from the other replies.
  const std::string deep = "{\"error\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const TFeedbackResult result = ReadFeedbackReply(200, deep);
  // The same outcome as for plain text or an array, with no error text taken from the reply.
  EXPECT_EQ(result.Outcome, TFeedbackOutcome::kHttpStatus);
  EXPECT_EQ(result.Text, "");
  // Shallow nesting is still read, and an error that is not a string comes back as its JSON text.
  EXPECT_EQ(ReadFeedbackReply(200, R"({"error":[["x"]]})").Text, R"([["x"]])");
}

TEST(ReadFeedbackReply, AnOkThatIsNotABooleanFailsWithTheReadersText) {
  // A string and a number are both wrong types for ok. Null is not: the table above treats it like
  // a missing ok.
  for (const char* body : {R"({"ok":"true"})", R"({"ok":1})"}) {
    TFeedbackResult result = ReadFeedbackReply(200, body);
    EXPECT_EQ(result.Outcome, TFeedbackOutcome::kFailure) << body;
    // Only part of the message is compared, so the words around it may differ.
    EXPECT_NE(result.Text.find("type must be boolean"), std::string::npos) << result.Text;
  }
}

// Pairs each outcome with the text a user would see. A server's own error passes through
// untranslated, an accepted reply gives no text, and the other two come from the catalogue.
TEST(FeedbackErrorText, CatalogueTextsInTheCurrentLanguage) {
  // The language is shared state, so it is set before the English texts below are compared.
  lang::SetCurrentLanguage(0);
  EXPECT_EQ(FeedbackErrorText(ReadFeedbackReply(500, "oops")), "Server returned HTTP 500.");
  EXPECT_EQ(FeedbackErrorText(ReadFeedbackReply(200, "{}")), "The server rejected the message.");
  EXPECT_EQ(FeedbackErrorText(ReadFeedbackReply(200, R"({"error":"Nope"})")), "Nope");
  EXPECT_EQ(FeedbackErrorText(ReadFeedbackReply(200, R"({"ok":true})")), "");
  // Each language is compared with its own catalogue entry, which keeps the test valid when a
  // translation is reworded.
  for (int language = 0; language < lang::kLanguageCount; ++language) {
    lang::SetCurrentLanguage(language);
    EXPECT_EQ(FeedbackErrorText(ReadFeedbackReply(200, "{}")),
              lang::MessageTable(lang::msg::FeedbackRejected, language));
    // The status is put into the translated pattern, so the expected text is built by the same
    // Format call with 503.
    EXPECT_EQ(FeedbackErrorText(ReadFeedbackReply(503, "")),
              lang::Format(lang::MessageTable(lang::msg::FeedbackHttpStatus, language), 503));
  }
  // Puts the first language back, or later tests in this process would run in the last one of the
  // loop. The loop uses only EXPECT checks, which do not return early, so a failed comparison
  // still reaches this line.
  lang::SetCurrentLanguage(0);
}

}  // namespace
}  // namespace wendmark::services
