#include "lang/catalogue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace wendmark::lang {
namespace {

// "%s", "%d", "%%", "%f" and "%.Nf" in order of appearance.
std::vector<std::string> Placeholders(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    if (text[j] == '.' && j + 2 < text.size() && text[j + 1] >= '0' && text[j + 1] <= '9') j += 2;
    if (std::string_view("sdf%").find(text[j]) == std::string_view::npos) continue;
    out.emplace_back(text.substr(i, j - i + 1));
    i = j;
  }
  return out;
}

size_t LeadingBlanks(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

size_t TrailingBlanks(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == ' ') ++n;
  return n;
}

// The mark a text ends with, trailing blanks aside: "...", ":" or "(". Chinese
// writes its colon full-width throughout, so there "：" is its ":".
std::string_view EndMark(std::string_view text, std::string_view code) {
  text.remove_suffix(TrailingBlanks(text));
  for (std::string_view mark : {"...", ":", "("}) {
    if (text.ends_with(mark)) return mark;
  }
  if (code == "zh" && text.ends_with("：")) return ":";
  return "";
}

// How often a name is shown in quotes: "%s".
size_t QuotedNames(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find("\"%s\""); at != std::string_view::npos; at = text.find("\"%s\"", at + 1)) ++n;
  return n;
}

// Numbers the list skips; they are empty in every language.
const std::set<int> kUnused = {56, 57, 58,  59,  60,  61,  62,  63,  64,  65, 66,
                               67, 68, 114, 115, 116, 117, 123, 124, 125, 126};
// Texts that are not words of any language; "anonymous" is the login name
// servers expect, so it is typed the same whatever the language.
const std::set<int> kSameEverywhere = {msg::SampleHost,   msg::PasswordMask, msg::PortSeparator,
                                       msg::SpeedDefault, msg::DefaultPort,  msg::Anonymous};
// Texts that really are the same word in a language as in English: units,
// lines made only of placeholders, and loan words. Anything else equal to the
// English text is an untranslated cell.
const std::set<std::pair<int, std::string_view>> kAllowedEnglish = {
    {msg::LblKBps, "*"},          {msg::ProgressWithSpeed, "*"}, {msg::Progress, "*"},
    {msg::LabelColon, "*"},       {msg::LblServer, "de"},        {msg::LblServer, "it"},
    {msg::LblServer, "nl"},       {msg::BtnSites, "fr"},         {msg::BtnSites, "nl"},
    {msg::BtnSites, "pt"},        {msg::SitesHost, "de"},        {msg::SitesHost, "es"},
    {msg::SitesHost, "it"},       {msg::SitesHost, "pt"},        {msg::SitesHost, "nl"},
    {msg::SitesHost, "pl"},       {msg::SitesPort, "fr"},        {msg::SitesPort, "de"},
    {msg::SitesPort, "pl"},       {msg::LblPassword, "it"},      {msg::SitesPassword, "it"},
    {msg::TrustProblem, "de"},    {msg::TrustProblem, "pl"},     {msg::TrustProblem, "cy"},
    {msg::MenuPermissions, "fr"},
};

bool AllowedEnglish(int id, std::string_view code) {
  return kAllowedEnglish.count({id, "*"}) || kAllowedEnglish.count({id, code});
}

class CatalogueTest : public ::testing::Test {
 protected:
  void TearDown() override { SetCurrentLanguage(0); }
};

TEST_F(CatalogueTest, EveryTranslationKeepsPlaceholdersBlanksAndMarks) {
  for (int id = 0; id < kMessageCount; ++id) {
    const std::string_view en = MessageTable(id, 0);
    for (int l = 1; l < kLanguageCount; ++l) {
      const std::string_view t = MessageTable(id, l);
      SCOPED_TRACE("message " + std::to_string(id) + " [" + std::string(kLanguageCodes[l]) + "] \"" +
                   std::string(t) + "\" vs \"" + std::string(en) + "\"");
      EXPECT_EQ(Placeholders(t), Placeholders(en));
      if (!(id == msg::LabelColon && kLanguageCodes[l] == "fr")) {
        EXPECT_EQ(LeadingBlanks(t), LeadingBlanks(en));
      }
      EXPECT_EQ(TrailingBlanks(t), TrailingBlanks(en));
      EXPECT_EQ(EndMark(t, kLanguageCodes[l]), EndMark(en, "en"));
      EXPECT_EQ(QuotedNames(t), QuotedNames(en));
    }
  }
}

// The marks the check above compares, so that it cannot pass by seeing none.
TEST(CatalogueMarksTest, EndMarkAndQuotedNames) {
  struct Case {
    std::string_view text, code, mark;
    size_t quoted;
  };
  const Case cases[] = {
      {"Connecting...", "en", "...", 0},
      {"Download to:", "en", ":", 0},
      {"Envoi impossible : ", "fr", ":", 0},
      {"Downloads are saved to the public Downloads folder (", "en", "(", 0},
      {"无法发送： ", "zh", ":", 0},
      {"Folder name：", "en", "", 0},  // full-width only counts in Chinese
      {"Sending…", "en", "", 0},       // one ellipsis character is not "..."
      {"Directory: %s", "en", "", 0},
      {"Delete \"%s\"?", "en", "", 1},
      {"Create folder \"%s\" failed: %s", "en", "", 1},
      {"\"%s\" -> \"%s\"", "en", "", 2},
      {"Delete «%s»?", "fr", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndMark(c.text, c.code), c.mark) << c.text;
    EXPECT_EQ(QuotedNames(c.text), c.quoted) << c.text;
  }
}

TEST_F(CatalogueTest, EveryUsedMessageIsTranslated) {
  for (int id = 0; id < kMessageCount; ++id) {
    const std::string_view en = MessageTable(id, 0);
    if (kUnused.count(id)) {
      for (int l = 0; l < kLanguageCount; ++l) EXPECT_EQ(MessageTable(id, l), "") << id << " " << l;
      continue;
    }
    if (kSameEverywhere.count(id)) {
      EXPECT_FALSE(en.empty()) << id;
      for (int l = 0; l < kLanguageCount; ++l) EXPECT_EQ(MessageTable(id, l), en) << id << " " << l;
      continue;
    }
    ASSERT_FALSE(en.empty()) << "message " << id << " has no English text";
    for (int l = 1; l < kLanguageCount; ++l) {
      const std::string_view t = MessageTable(id, l);
      EXPECT_FALSE(t.empty()) << id << " " << kLanguageCodes[l];
      if (t == en) {
        EXPECT_TRUE(AllowedEnglish(id, kLanguageCodes[l])) << id << " untranslated in " << kLanguageCodes[l];
      }
    }
  }
}

TEST_F(CatalogueTest, SignsSurviveInEveryLanguage) {
  const std::pair<int, std::string_view> signs[] = {{msg::BtnUpload, "↑"},       {msg::BtnDownload, "↓"},
                                                    {msg::BtnStop, "⨯"},         {msg::BtnUp, "↑"},
                                                    {msg::CompareHeader, "==="}, {msg::CompareDone, "==="}};
  for (auto [id, sign] : signs) {
    for (int l = 0; l < kLanguageCount; ++l) {
      EXPECT_NE(MessageTable(id, l).find(sign), std::string_view::npos) << id << " " << kLanguageCodes[l];
    }
  }
}

TEST_F(CatalogueTest, SampleRows) {
  struct Row {
    std::string_view title, main, uploading, colon;
  };
  const Row rows[kLanguageCount] = {
      {"Tollvane FTP/SFTP client", "Main", "Uploading %d/%d: %s", ":"},
      {"Tollvane FTP/SFTP 客户端", "主界面", "正在上传 %d/%d：%s", ":"},
      {"Client Tollvane FTP/SFTP", "Principal", "Téléversement %d/%d : %s", " :"},
      {"Tollvane FTP/SFTP-Client", "Hauptbereich", "Hochladen %d/%d: %s", ":"},
      {"Cliente FTP/SFTP Tollvane", "Principal", "Subiendo %d/%d: %s", ":"},
      {"Client FTP/SFTP Tollvane", "Principale", "Caricamento %d/%d: %s", ":"},
      {"Cliente Tollvane FTP/SFTP", "Principal", "Enviando %d/%d: %s", ":"},
      {"Tollvane FTP/SFTP клиент", "Главная", "Загрузка %d/%d: %s", ":"},
      {"Tollvane FTP/SFTP 클라이언트", "메인", "업로드 중 %d/%d: %s", ":"},
      {"عميل Tollvane FTP/SFTP", "الرئيسية", "جارٍ الرفع %d/%d: %s", ":"},
      {"Tollvane FTP/SFTP-client", "Hoofd", "Uploaden %d/%d: %s", ":"},
      {"Klient FTP/SFTP Tollvane", "Główna", "Przesyłanie %d/%d: %s", ":"},
      {"Cleient FTP/SFTP Tollvane", "Prif", "Yn uwchlwytho %d/%d: %s", ":"},
  };
  for (int l = 0; l < kLanguageCount; ++l) {
    EXPECT_EQ(MessageTable(msg::AppTitle, l), rows[l].title) << l;
    EXPECT_EQ(MessageTable(msg::TabMain, l), rows[l].main) << l;
    EXPECT_EQ(MessageTable(msg::UploadingNOfM, l), rows[l].uploading) << l;
    EXPECT_EQ(MessageTable(msg::LabelColon, l), rows[l].colon) << l;
  }
}

TEST_F(CatalogueTest, MessageTextFollowsCurrentLanguage) {
  EXPECT_EQ(MessageText(msg::AppTitle), "Tollvane FTP/SFTP client");  // English before any choice
  SetCurrentLanguage(2);
  EXPECT_EQ(MessageText(msg::LabelColon), " :");
  SetCurrentLanguage(3);
  EXPECT_EQ(MessageText(msg::LabelColon), ":");
  SetCurrentLanguage(13);  // out of range falls back to English
  EXPECT_EQ(CurrentLanguage(), 0);
  EXPECT_EQ(MessageText(msg::Empty125), "");
  EXPECT_EQ(MessageText(msg::Empty126), "");
}

TEST_F(CatalogueTest, FormattingPutsArgumentsInOrderInEveryLanguage) {
  for (int l = 0; l < kLanguageCount; ++l) {
    SetCurrentLanguage(l);
    const std::string text = FormatMessage(msg::UploadingNOfM, 3, 10, "notes.txt");
    const size_t a = text.find('3'), b = text.find("10"), c = text.find("notes.txt");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(c, std::string::npos) << text;
    EXPECT_LT(a, b) << text;
    EXPECT_LT(b, c) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
  }
  SetCurrentLanguage(0);
  EXPECT_EQ(FormatMessage(msg::UploadingNOfM, 3, 10, "a.txt"), "Uploading 3/10: a.txt");
  SetCurrentLanguage(2);
  EXPECT_EQ(FormatMessage(msg::UploadingNOfM, 3, 10, "a.txt"), "Téléversement 3/10 : a.txt");
}

TEST_F(CatalogueTest, LanguageCodesAndNames) {
  EXPECT_EQ(kLanguageCodes[0], "en");
  EXPECT_EQ(kLanguageCodes[12], "cy");
  EXPECT_EQ(LanguageNames[1], "中文");
  EXPECT_EQ(LanguageNames[9], "العربية");
}

TEST(FormatTest, Table) {
  SetDecimalSeparator(".");
  struct Case {
    std::string_view text;
    std::vector<FormatArg> args;
    std::string_view expected;
  };
  const Case cases[] = {
      {"%.1f%% - %s (%.1f MB)",
       {FormatArg(45.06), FormatArg(std::string("a.bin")), FormatArg(12.34)},
       "45.1% - a.bin (12.3 MB)"},
      {"%d files", {FormatArg(int64_t{7})}, "7 files"},
      {"%.2f", {FormatArg(1.005)}, "1.00"},                      // binary 1.005 is slightly below
      {"%s and %s", {FormatArg(std::string("x"))}, "x and %s"},  // missing argument stays literal
      {"%d", {FormatArg(std::string("abc"))}, "abc"},            // wrong type never reads garbage
      {"%s", {FormatArg(int64_t{-12})}, "-12"},
      {"%f", {FormatArg(int64_t{2})}, "2.000000"},
      {"100%", {}, "100%"},                               // a lone percent at the end
      {"%x %n %.", {FormatArg(int64_t{1})}, "%x %n %."},  // unknown conversions are copied
      {"%lld bytes", {FormatArg(int64_t{5000000000})}, "5000000000 bytes"},
      {"no args", {FormatArg(int64_t{1})}, "no args"},
      // A number where a whole number is asked for: cut to a whole number
      // when it is one, written as it is when no whole number can hold it.
      {"%d", {FormatArg(-2.75)}, "-2"},
      {"%d", {FormatArg(1e300)}, "1e+300"},
      {"%i", {FormatArg(-1e19)}, "-1e+19"},
      {"%u", {FormatArg(std::nan(""))}, "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatArgs(c.text, c.args), c.expected) << "format: " << c.text;
  }
  // The widest fixed-point number whole, as the C library writes it.
  char widest[512];
  std::snprintf(widest, sizeof widest, "%.99f", -1.7e308);
  EXPECT_EQ(Format("%.99f", -1.7e308), widest);
  SetDecimalSeparator(",");
  EXPECT_EQ(Format("%.1f MB", 2.25), "2,2 MB");  // separator of the user's locale
  SetDecimalSeparator("");
}

}  // namespace
}  // namespace wendmark::lang
