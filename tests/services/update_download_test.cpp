// The verified download of a new version from the test server: what lands on
// disk, the size and digest checks, and what is left after each failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "services/update.h"
#include "tests/support/https_test_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"

namespace wendmark::services {
namespace {
namespace fs = std::filesystem;
using wendmark::testing::HttpsTestServer;
using wendmark::testing::RandomData;
using wendmark::testing::ReadText;
using wendmark::testing::Sha256Hex;
using wendmark::testing::TempFolder;
using wendmark::testing::WriteText;

// Runs UpdateDownloadAndVerify against a shared HTTPS server and then inspects the disk, because
// the state of the folder and file matters as much as the returned result. InfoFor describes a
// body correctly, and a test spoils one part of that description, of the transfer or of the target
// folder. The file is called Wendmark_new inside the folder passed in, so repeated calls with one
// folder also show how a new attempt treats what the last one left.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  // lstat reports on a link itself and not on its target. The mask drops the file type and keeps
  // the permission bits, so 0700 can be compared directly; a path that cannot be read gives 0,
  // which matches no mode expected here.
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Size and digest are both taken from the given body, so the result passes the checks unless the
// server sends something else or the caller overwrites a field.
TUpdateInfo InfoFor(const std::string& url, const std::string& body) {
  TUpdateInfo info;
  info.Version = "2.0.0.60";
  info.ExeURL = url;
  info.ExeSize = static_cast<int64_t>(body.size());
  info.ExeSHA = Sha256Hex(body);
  return info;
}

TEST(UpdateDownloadAndVerify, StraightIntoAPrivateFolderWithProgress) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  // 3 MiB and 17 bytes is 3145745, an odd length, so the last piece cannot be a full block of any
  // even size and a lost tail would show.
  const std::string body = RandomData(3 * 1024 * 1024 + 17);
  server.Serve("/dl/ok", body);
  TempFolder temp;
  // Neither of the two levels exists yet, so the download has to create the parent as well as the
  // folder.
  const fs::path folder = temp.Path() / "missing parent" / "WendmarkUpdate";
  std::vector<std::pair<int64_t, int64_t>> calls;
  TUpdateDownload result =
      UpdateDownloadAndVerify(InfoFor(server.Url("/dl/ok"), body), folder, [&](int64_t bytes, int64_t total) {
        calls.push_back({bytes, total});
      });
  ASSERT_TRUE(result.Ok) << result.Error;
  EXPECT_EQ(result.Error, "");
  EXPECT_EQ(result.File, folder / "Wendmark_new");
  EXPECT_TRUE(ReadText(result.File) == body) << "the file differs from what the server sent";
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(result.File), 0600u) << "a download is never made executable";
  // At least two calls are needed, or the loop below would compare nothing and pass.
  ASSERT_GT(calls.size(), 1u);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(calls.back().first, static_cast<int64_t>(body.size()));
  for (const auto& call : calls) EXPECT_EQ(call.second, static_cast<int64_t>(body.size()));
}

struct CheckCase {
  const char* why;
  int64_t exeSize;  // -2: the body's size
  std::string sha;  // "*": the body's digest
  std::string error;
};

TEST(UpdateDownloadAndVerify, SizeAndDigestChecks) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  const std::string body = RandomData(100000);
  server.Serve("/dl/checked", body);
  std::string upper = Sha256Hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A size of 0 or below switches the size check off, but nothing switches off the digest check:
  // an empty digest fails like a wrong one. Letter case is ignored, while a blank, line break or
  // prefix is not stripped. With 100000 bytes served and 100001 expected, the error names the
  // received size first.
  const CheckCase cases[] = {
      {"size and digest match", -2, "*", ""},
      {"upper-case digest", -2, upper, ""},
      {"no size: only the digest", -1, "*", ""},
      {"size 0: only the digest", 0, "*", ""},
      {"size too large", 100001, "*", "size mismatch: 100000 <> 100001"},
      {"size too small", 99999, "*", "size mismatch: 100000 <> 99999"},
      {"another digest", -2, Sha256Hex("other"), "sha256 mismatch"},
      {"digest with a blank before it", -2, " " + Sha256Hex(body), "sha256 mismatch"},
      {"digest with a line break after it", -2, Sha256Hex(body) + "\n", "sha256 mismatch"},
      {"digest with a prefix", -2, "sha256:" + Sha256Hex(body), "sha256 mismatch"},
      {"half a digest", -2, Sha256Hex(body).substr(0, 32), "sha256 mismatch"},
      {"no digest", -1, "", "sha256 mismatch"},
  };
  TempFolder temp;
  for (const CheckCase& c : cases) {
    TUpdateInfo info = InfoFor(server.Url("/dl/checked"), body);
    if (c.exeSize != -2) info.ExeSize = c.exeSize;
    if (c.sha != "*") info.ExeSHA = c.sha;
    // The cases share one folder and their order matters: "size 0" leaves a good file, and "size
    // too large" right after it must end with no file, so a failed check also clears an earlier
    // success.
    TUpdateDownload result = UpdateDownloadAndVerify(info, temp.Path() / "WendmarkUpdate");
    EXPECT_EQ(result.Ok, c.error.empty()) << c.why;
    EXPECT_EQ(result.Error, c.error) << c.why;
    EXPECT_EQ(result.File, temp.Path() / "WendmarkUpdate" / "Wendmark_new") << c.why;
    // A file that failed a check is not left lying about as if it were good.
    EXPECT_EQ(fs::exists(result.File), c.error.empty()) << c.why;
  }
}

// Unlike a failed check, an HTTP error keeps the body it received, here the server's 31 bytes of
// text. The status is reported ahead of the size, which would not match 5000 either. The second
// call finds that text in place and must replace it whole, not append to it.
TEST(UpdateDownloadAndVerify, AnErrorResponseStaysUntilTheNextAttempt) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  const std::string body = RandomData(5000);
  TempFolder temp;
  const fs::path folder = temp.Path() / "WendmarkUpdate";
  TUpdateDownload failed = UpdateDownloadAndVerify(InfoFor(server.Url("/dl/not-there"), body), folder);
  EXPECT_FALSE(failed.Ok);
  EXPECT_EQ(failed.Error, "download HTTP 404");
  EXPECT_EQ(ReadText(failed.File), "no such document: /dl/not-there");

  server.Serve("/dl/not-there", body);
  TUpdateDownload next = UpdateDownloadAndVerify(InfoFor(server.Url("/dl/not-there"), body), folder);
  ASSERT_TRUE(next.Ok) << next.Error;
  EXPECT_TRUE(ReadText(next.File) == body);
}

struct TransferCase {
  const char* why;
  std::string url;
  std::string errorStart;  // empty: succeeds
};

TEST(UpdateDownloadAndVerify, SchemesRedirectsAndBrokenTransfers) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  const std::string body = RandomData(200000);
  server.Serve("/dl/x", body);
  // The last argument makes the server close the connection partway through the body, with a
  // normal status 200 already sent.
  server.Serve("/dl/cut", body, 200, true);
  server.Redirect("/dl/to-plain", server.PlainUrl("/dl/x"));
  server.Redirect("/dl/to-file", "file:///etc/hostname");
  server.Redirect("/dl/to-ftp", "ftp://127.0.0.1/x");
  // Plain http is accepted, even after a redirect from https, because the digest still has to
  // match. The file and ftp schemes are refused both as a first address and as a redirect target.
  const TransferCase cases[] = {
      {"plain http for the checked file", server.PlainUrl("/dl/x"), ""},
      {"redirect from https to http", server.Url("/dl/to-plain"), ""},
      {"redirect to a local file", server.Url("/dl/to-file"), "download: "},
      {"redirect to ftp", server.Url("/dl/to-ftp"), "download: "},
      {"a local file", "file:///etc/hostname", "download: "},
      {"no address", "", "download: "},
      {"connection closed halfway", server.Url("/dl/cut"), "download: "},
  };
  TempFolder temp;
  for (const TransferCase& c : cases) {
    // The first two cases leave a complete file in this folder, so the later ones also show that a
    // failed transfer removes what was there before.
    TUpdateDownload result = UpdateDownloadAndVerify(InfoFor(c.url, body), temp.Path() / "WendmarkUpdate");
    if (c.errorStart.empty()) {
      EXPECT_TRUE(result.Ok) << c.why << ": " << result.Error;
      EXPECT_TRUE(ReadText(result.File) == body) << c.why;
    } else {
      EXPECT_FALSE(result.Ok) << c.why;
      // The wording after the prefix is left open, but it must not be empty, so the user gets a
      // reason.
      EXPECT_TRUE(result.Error.starts_with(c.errorStart) && result.Error.size() > c.errorStart.size())
          << c.why << ": " << result.Error;
      EXPECT_FALSE(fs::exists(result.File)) << c.why << ": nothing half-written stays";
    }
  }
}

// The flag is raised during the first progress report. The body is 8 MiB so that much of it is
// still to come at that moment, and the last count seen must stay below 8388608 to show that the
// transfer really stopped early.
TEST(UpdateDownloadAndVerify, CancelledFromTheProgressCallback) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  const std::string body = RandomData(8 * 1024 * 1024);
  server.Serve("/dl/big", body);
  TempFolder temp;
  std::atomic<bool> cancel{false};
  int64_t seen = 0;
  TUpdateDownload result = UpdateDownloadAndVerify(
      InfoFor(server.Url("/dl/big"), body), temp.Path() / "WendmarkUpdate",
      [&](int64_t bytes, int64_t) {
        seen = bytes;
        cancel = true;
      },
      &cancel);
  EXPECT_FALSE(result.Ok);
  EXPECT_TRUE(result.Cancelled);
  EXPECT_EQ(result.Error, "download: cancelled");
  EXPECT_LT(seen, static_cast<int64_t>(body.size()));
  EXPECT_FALSE(fs::exists(result.File)) << "a cancelled download leaves nothing behind";
}

// Opening the existing name for writing would follow the link and overwrite "victim". The link
// itself has to go, leaving an ordinary file under that name and the target's text unchanged.
TEST(UpdateDownloadAndVerify, ALinkInTheFilesPlaceIsReplacedNotFollowed) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  const std::string body = RandomData(1000);
  server.Serve("/dl/small", body);
  TempFolder temp;
  const fs::path folder = temp.Path() / "WendmarkUpdate";
  fs::create_directory(folder);
  // The folder is already private, so the link inside it is the only unusual thing this test
  // presents.
  fs::permissions(folder, static_cast<fs::perms>(0700));
  WriteText(temp.Path() / "victim", "keep me");
  fs::create_symlink(temp.Path() / "victim", folder / "Wendmark_new");
  TUpdateDownload result = UpdateDownloadAndVerify(InfoFor(server.Url("/dl/small"), body), folder);
  ASSERT_TRUE(result.Ok) << result.Error;
  EXPECT_FALSE(fs::is_symlink(result.File));
  EXPECT_EQ(ReadText(temp.Path() / "victim"), "keep me");
}

TEST(UpdateDownloadAndVerify, OnlyAFolderNobodyElseCanWriteTo) {
  const HttpsTestServer& server = HttpsTestServer::Get();
  const std::string body = RandomData(1000);
  server.Serve("/dl/small", body);
  TempFolder temp;

  // Ours but open to others (an older folder): closed, then used.
  const fs::path open = temp.Path() / "open" / "WendmarkUpdate";
  fs::create_directories(open);
  // Set separately because create_directories applies the process umask, which would usually take
  // away the write bits for others.
  fs::permissions(open, static_cast<fs::perms>(0777));
  TUpdateDownload used = UpdateDownloadAndVerify(InfoFor(server.Url("/dl/small"), body), open);
  EXPECT_TRUE(used.Ok) << used.Error;
  EXPECT_EQ(ModeOf(open), 0700u);

  // A link in the folder's place: whoever made it could swap the file.
  const fs::path real = temp.Path() / "real";
  fs::create_directory(real);
  const fs::path link = temp.Path() / "link" / "WendmarkUpdate";
  fs::create_directories(link.parent_path());
  // The target belongs to the same user, so a check that followed the link would accept it. The
  // refusal shows that the link itself is examined, and the empty target shows that nothing was
  // written through it.
  fs::create_symlink(real, link);
  TUpdateDownload refused = UpdateDownloadAndVerify(InfoFor(server.Url("/dl/small"), body), link);
  EXPECT_FALSE(refused.Ok);
  EXPECT_EQ(refused.Error, "download: " + link.string() + " is not a folder of this user");
  EXPECT_TRUE(fs::is_empty(real));

  // Only root can give a folder to another user, so this part is skipped in an ordinary run. Root
  // could write there regardless of the mode, which means the refusal has to come from comparing
  // the owner.
  if (::geteuid() == 0) {
    // Another user's folder.
    const fs::path foreign = temp.Path() / "foreign" / "WendmarkUpdate";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    TUpdateDownload other = UpdateDownloadAndVerify(InfoFor(server.Url("/dl/small"), body), foreign);
    EXPECT_FALSE(other.Ok);
    EXPECT_EQ(other.Error, "download: " + foreign.string() + " is not a folder of this user");
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

}  // namespace
}  // namespace wendmark::services
