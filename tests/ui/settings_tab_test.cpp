// The Settings tab against the local HTTPS test server: the feedback form's
// hints and sending, the update check's texts, and the whole hand-over of a
// new version: the client as built downloads a newer build, the updater
// swaps the executable and starts the new one.
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/ui/main_window.h"
#include "lang/catalogue.h"
#include "platform/processes.h"
#include "services/file_version.h"
#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/service_addresses.h"
#include "tests/support/https_test_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_servers.h"
#include "tests/ui/ui_test_support.h"

using wendmark::testing::AnswerNextDialog;
using wendmark::testing::ClickMessageBox;
using wendmark::testing::HttpsTestServer;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::TempFolder;
using wendmark::testing::WaitFor;
using wendmark::testing::Window;
namespace msg = wendmark::lang::msg;
namespace fs = std::filesystem;

namespace {

// Message table 0 is the one init() makes current, so texts fetched here match what the window
// shows. Only the pointer from data() is passed on, so the text has to end in a NUL.
QString En(int id) { return QString::fromUtf8(wendmark::lang::MessageTable(id, 0).data()); }

// The services' hosts of this test: the local server.
void PointServicesAtTheTestServer() {
  const std::string url = HttpsTestServer::Get().Url("/");
  const std::string host = url.substr(std::string("https://").size(), url.size() - 9);
  // This writes to whatever SettingsFilePath() names at the moment, so callers create
  // PrivateDataFolders first and the window afterwards.
  wendmark::settings::IniFile file(wendmark::settings::SettingsFilePath());
  file.WriteString(wendmark::settings::kServicesSection, wendmark::settings::kUpdateHostKey, host);
  file.WriteString(wendmark::settings::kServicesSection, wendmark::settings::kFeedbackHostKey, host);
}

// Binary mode keeps the bytes exact, which matters because the result is served, measured and
// hashed. A file that cannot be opened gives an empty string, not an error.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void CopyExecutable(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // The mode is replaced, not added to: 0755, so the copy can be started whatever the source's
  // mode was.
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// The processes running the executable at `path`.
std::vector<pid_t> RunningFrom(const fs::path& path) {
  std::vector<pid_t> out;
  // The name alone may also match a client started from another folder, so the /proc link below
  // decides.
  for (pid_t pid : wendmark::platform::FindProcessesNamed(path.filename().string())) {
    std::error_code ec;
    // If the link cannot be read, because the process has ended or belongs to someone else, the
    // error goes into ec and the empty path matches nothing. Linux adds " (deleted)" to the link
    // of a process whose file was replaced, so one still running the old executable is not counted
    // either.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == path) out.push_back(pid);
  }
  return out;
}

}  // namespace

// Each test starts with private data folders and the service hosts pointed at the local server,
// then tells the server what to answer before it triggers a request. The window sends its requests
// aside, so the tests poll with WaitFor for a visible sign of the end: a changed status text, a
// button enabled again, or the window gone.
class SettingsTabTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this before every test function. The language is set back because the tests
  // compare with English texts, some of them written out literally.
  void init() { wendmark::lang::SetCurrentLanguage(0); }

  void FeedbackHintsAndSending() {
    PrivateDataFolders folders;
    PointServicesAtTheTestServer();
    Window t;
    auto* email = t.Find<QLineEdit>("EditFbEmail");
    auto* memo = t.Find<QPlainTextEdit>("MemoFb");
    auto* status = t.Find<QLabel>("lblFbStatus");
    auto* send = t.Find<QPushButton>("btnFbSend");
    // Seven is the least number of words: the three-word message below gets this hint, and the one
    // with exactly seven is accepted.
    const QString minWords = QString::fromStdString(wendmark::lang::FormatMessage(msg::FeedbackMinWords, 7));

    // An untouched form cannot be sent, but it does not complain either; hints come once something
    // is typed.
    QVERIFY(!send->isEnabled());
    QVERIFY(status->text().isEmpty());
    email->setText("someone@");
    QCOMPARE(status->text(), En(msg::FeedbackInvalidEmail));
    email->setText("someone@wendmark-users.org");
    QVERIFY(status->text().isEmpty());
    memo->setPlainText("only three words");
    QCOMPARE(status->text(), minWords);
    QVERIFY(!send->isEnabled());
    memo->setPlainText("one two three four five six seven");
    QVERIFY(status->text().isEmpty());
    QVERIFY(send->isEnabled());

    // Accepted: the form goes in field order, the fields are emptied.
    const HttpsTestServer& server = HttpsTestServer::Get();
    // The answer has to be in place before the click, since the request leaves during the wait
    // below.
    server.Serve(wendmark::settings::kFeedbackPath, "{\"ok\": true}");
    t.w.btnFbSendClick();
    // Sent aside: the window's own loop runs meanwhile, and the button waits.
    QCOMPARE(status->text(), En(msg::FeedbackSending));
    QVERIFY(!send->isEnabled());
    // Success and failure both replace the "sending" text, so waiting for it to go ends in either
    // case, and the next line tells which it was.
    QVERIFY(WaitFor([&] { return status->text() != En(msg::FeedbackSending); }));
    QCOMPARE(status->text(), En(msg::FeedbackThanks));
    QVERIFY(email->text().isEmpty());
    QVERIFY(memo->toPlainText().isEmpty());
    QCOMPARE(send->text(), En(msg::BtnSendFeedback));
    const std::string body = server.LastPostBody();
    // rfind with position 0 is a starts-with test. The value of ver is left open, so the rest of
    // the body is looked for separately.
    QVERIFY2(body.rfind("src=FTP+client+enquiry&ver=", 0) == 0, body.c_str());
    // The body is form-encoded: "@" becomes %40 and a space becomes "+".
    QVERIFY2(body.find("&email=someone%40wendmark-users.org&message=one+two+three+four+five+six+seven") !=
                 std::string::npos,
             body.c_str());

    // The server's own error text after "Could not send: ".
    email->setText("someone@wendmark-users.org");
    // The accepted message emptied both fields, so they are filled again before the second send.
    memo->setPlainText("one two three four five six seven");
    server.Serve(wendmark::settings::kFeedbackPath, "{\"ok\": false, \"error\": \"mailbox full\"}", 500);
    t.w.btnFbSendClick();
    QVERIFY(WaitFor([&] { return status->text() != En(msg::FeedbackSending); }));
    QCOMPARE(status->text(), En(msg::FeedbackCouldNotSend) + "mailbox full");
    // After a failure the address stays and the button is enabled again, so the user can retry
    // without typing it anew.
    QCOMPARE(email->text(), QStringLiteral("someone@wendmark-users.org"));
    QVERIFY(send->isEnabled());
  }

  void UpdateCheckTexts() {
    PrivateDataFolders folders;
    PointServicesAtTheTestServer();
    const HttpsTestServer& server = HttpsTestServer::Get();
    Window t;
    // The client as built is version 1.0.0.1.
    t.w.programFile = WENDMARK_CLIENT;
    auto* info = t.Find<QLabel>("lblUpdateInfo");
    auto* check = t.Find<QPushButton>("btnCheckUpdate");

    server.Serve(wendmark::settings::kUpdateDocumentPath,
                 "{\"version\": \"1.0.0.1\", \"release\": 1, \"url\": \"https://127.0.0.1/x\", "
                 "\"exe_sha256\": \"00\"}");
    t.w.btnCheckUpdateClick();
    QVERIFY(!check->isEnabled());
    QCOMPARE(info->text(), QStringLiteral("Checking for updates..."));
    // The button is off while a check runs, so its return marks the end of the check.
    QVERIFY(WaitFor([&] { return check->isEnabled(); }));
    QCOMPARE(info->text(), QStringLiteral("You have the latest version (1.0.0.1)."));

    // The body is no JSON either; the text must name the HTTP status, not a parsing problem.
    server.Serve(wendmark::settings::kUpdateDocumentPath, "not json", 404);
    t.w.btnCheckUpdateClick();
    QVERIFY(WaitFor([&] { return check->isEnabled(); }));
    QCOMPARE(info->text(), QStringLiteral("Update check failed: HTTP 404"));

    // A newer one offered and declined: nothing is downloaded.
    server.Serve(wendmark::settings::kUpdateDocumentPath,
                 "{\"version\": \"1.0.0.9\", \"release\": 9, \"url\": \"https://127.0.0.1/x\", "
                 "\"exe_sha256\": \"00\"}");
    QString question;
    // The answer is set up before the click because the question appears during the wait. The
    // captured text also tells the wait below that the question was shown.
    AnswerNextDialog([&](QWidget* box) {
      question = qobject_cast<QMessageBox*>(box)->text();
      ClickMessageBox(box, QMessageBox::No);
    });
    t.w.btnCheckUpdateClick();
    QVERIFY(WaitFor([&] { return !question.isEmpty(); }));
    QCOMPARE(question, QStringLiteral("A new version (1.0.0.9) is available. Download and install it now?"));
    QCOMPARE(info->text(), QStringLiteral("Version 1.0.0.9 is available."));
  }

  void HandOverReplacesTheClientAndStartsTheNewOne() {
    PrivateDataFolders folders;
    PointServicesAtTheTestServer();
    const HttpsTestServer& server = HttpsTestServer::Get();
    TempFolder app;
    // The updater replaces the executable in place, so the test works on copies in a temporary
    // folder and leaves the built client as it is.
    const fs::path client = app.Path() / "Wendmark";
    CopyExecutable(WENDMARK_CLIENT, client);
    CopyExecutable(WENDMARK_UPDATER, app.Path() / "WendmarkUpdater");
    // The served file, its size and its hash in the update document come from these same bytes, so
    // the three agree.
    const std::string next = ReadBytes(WENDMARK_CLIENT_NEXT);
    server.Serve("/builds/Wendmark", next);
    server.Serve(wendmark::settings::kUpdateDocumentPath,
                 "{\"version\": \"1.0.0.2\", \"release\": 2, \"exe_url\": \"" +
                     server.Url("/builds/Wendmark") + "\", \"exe_size\": " + std::to_string(next.size()) +
                     ", \"exe_sha256\": \"" + wendmark::testing::Sha256Hex(next) + "\"}");
    // The started client must not touch the real user's files, and the
    // updater need not wait for a client that is not running.
    TempFolder home;
    ::setenv("HOME", home.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.Path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.Path() / "data").c_str(), 1);
    ::setenv("WENDMARK_UPDATER_WAIT_MS", "500", 1);

    {
      // The inner block destroys the window once it has closed itself, before the test waits for
      // the swap, as the real client would be gone by then.
      Window t;
      t.w.programFile = client;
      AnswerNextDialog([](QWidget* box) { ClickMessageBox(box, QMessageBox::Yes); });
      t.w.btnCheckUpdateClick();
      QVERIFY(WaitFor([&] { return !t.w.isVisible(); }, 60000));
    }
    // The swap is done by another process, so the file is polled until it carries the new version.
    // The hash on the next line then proves the whole file was replaced.
    QVERIFY(WaitFor([&] { return wendmark::services::UpdateFileVersion(client) == "1.0.0.2"; }, 60000));
    QCOMPARE(wendmark::testing::Sha256OfFile(client), wendmark::testing::Sha256Hex(next));
    std::vector<pid_t> started;
    QVERIFY(WaitFor(
        [&] {
          started = RunningFrom(client);
          return !started.empty();
        },
        30000));
    // The new client is a separate process with no one to close it; without this it would go on
    // running after the test.
    for (pid_t pid : started) ::kill(pid, SIGKILL);
    // The updater took the downloaded file away.
    QVERIFY(!fs::exists(wendmark::services::UpdateDownloadFolder() / wendmark::services::kUpdateFileName));
  }
};

// This makes the main function with a QApplication, which widgets need. The moc file is included
// after it because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(SettingsTabTest)
#include "settings_tab_test.moc"
