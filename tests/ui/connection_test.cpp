// The connection bar as a user meets it: what is checked at the fields
// before anything is sent, Enter in the password field, the TLS box under
// SFTP, a connect to a server that never answers stopped at once, the
// status after a failed connect, the folder the server logs the session
// into, and a change of language that changes texts only. The servers here
// are the scripted one inside the test.
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <fstream>

#include "lang/catalogue.h"
#include "tests/support/scripted_ftp_server.h"
#include "tests/ui/ui_test_support.h"

using wendmark::testing::Click;
using wendmark::testing::DialogAnswerer;
using wendmark::testing::LabelText;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::RowTexts;
using wendmark::testing::ScriptedFtpServer;
using wendmark::testing::ViewNamed;
using wendmark::testing::WaitFor;
using wendmark::testing::Window;
using wendmark::testing::WriteFile;
using wendmark::ui::TForm2;
namespace msg = wendmark::lang::msg;
namespace fs = std::filesystem;

namespace {

QString En(int id) { return QString::fromUtf8(wendmark::lang::MessageTable(id, 0).data()); }
QString In(int id, int language) {
  return QString::fromUtf8(wendmark::lang::MessageTable(id, language).data());
}

void Fill(QWidget& w, const QString& server, const QString& port, const QString& user = "alice",
          const QString& password = "secret") {
  w.findChild<QLineEdit*>("edtServer")->setText(server);
  w.findChild<QLineEdit*>("edtPort")->setText(port);
  w.findChild<QLineEdit*>("edtUsername")->setText(user);
  w.findChild<QLineEdit*>("edtPassword")->setText(password);
}

// What the client sent on every connection, for failure messages.
QString Sent(const ScriptedFtpServer& server) {
  QString out;
  for (const auto& connection : server.AllCommands()) {
    out += "--\n";
    for (const std::string& line : connection) out += QString::fromStdString(line) + "\n";
  }
  return out;
}

bool Enabled(QWidget& w, const char* name) { return w.findChild<QPushButton*>(name)->isEnabled(); }

}  // namespace

class ConnectionTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { wendmark::lang::SetCurrentLanguage(0); }

  // Nothing goes to the resolver that could not be a server and port; the
  // field with the fault gets the focus.
  void FieldsAreCheckedBeforeAnythingIsSent() {
    PrivateDataFolders folders;
    struct Case {
      const char* server;
      const char* port;
      int message;  // -1: posted
      const char* focus;
      int postedPort;
    };
    const Case cases[] = {
        {"", "21", msg::ErrEnterServer, "edtServer", 0},
        {"   ", "21", msg::ErrEnterServer, "edtServer", 0},
        {"ftp.example.org", "abc", msg::ErrPortRange, "edtPort", 0},
        {"ftp.example.org", "0", msg::ErrPortRange, "edtPort", 0},
        {"ftp.example.org", "99999", msg::ErrPortRange, "edtPort", 0},
        {"ftp.example.org", "-21", msg::ErrPortRange, "edtPort", 0},
        {"ftp.example.org", "", msg::ErrPortRange, "edtPort", 0},
        {"ftp.example.org", " 2121 ", -1, "", 2121},
        {"ftp.example.org", "65535", -1, "", 65535},
    };
    for (const Case& c : cases) {
      Window t;
      Fill(t.w, c.server, c.port);
      QString shown;
      DialogAnswerer answerer([&](QWidget* dialog, int) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        shown = box ? box->text() : QStringLiteral("not a message box");
        if (box) box->accept();
      });
      Click(t.w, "btnConnect");
      const QString what = QStringLiteral("server \"%1\" port \"%2\"").arg(c.server, c.port);
      if (c.message < 0) {
        QVERIFY2(t.posted.size() == 1, qPrintable(what));
        QCOMPARE(t.posted[0]->Port, c.postedPort);
        QVERIFY2(shown.isEmpty(), qPrintable(what + ": " + shown));
        continue;
      }
      QVERIFY2(t.posted.empty(), qPrintable(what));
      QCOMPARE(shown, En(c.message));
      QVERIFY2(t.LogLines().back().endsWith(En(c.message)), qPrintable(what));
      QCOMPARE(t.w.focusWidget() ? t.w.focusWidget()->objectName() : QString(), QString::fromLatin1(c.focus));
    }
  }

  void EnterInThePasswordFieldConnectsAndSftpHasNoTls() {
    PrivateDataFolders folders;
    Window t;
    Fill(t.w, "ftp.example.org", "21");
    auto* password = t.Find<QLineEdit>("edtPassword");
    password->setFocus();
    QTest::keyClick(password, Qt::Key_Return);
    QCOMPARE(t.posted.size(), size_t{1});
    QCOMPARE(t.posted[0]->CmdType, wendmark::ftpConnect);

    auto* tls = t.Find<QComboBox>("cboTLS");
    QVERIFY(tls->isEnabled());
    t.Find<QComboBox>("cboProtocol")->setCurrentIndex(1);
    QVERIFY(!tls->isEnabled());
    t.Find<QComboBox>("cboProtocol")->setCurrentIndex(0);
    QVERIFY(tls->isEnabled());
  }

  // A server that accepts and never says a word: while the connect waits,
  // Connect is off and Stop and Disconnect are on; either ends the attempt
  // long before the 15 s connect time-out would.
  void AConnectToASilentServerIsStopped() {
    PrivateDataFolders folders;
    for (const char* how : {"btnStop", "btnDisconnect"}) {
      ScriptedFtpServer server;
      server.On(ScriptedFtpServer::kGreeting,
                [](ScriptedFtpServer::Session& s, const std::string&) { s.HoldUntilTheEnd(); });
      TForm2 w;
      w.show();
      Fill(w, "127.0.0.1", QString::number(server.port()));
      Click(w, "btnConnect");
      QVERIFY(WaitFor([&] { return server.ConnectionCount() > 0; }, 10000));
      QVERIFY2(!Enabled(w, "btnConnect"), how);
      QVERIFY2(Enabled(w, how), how);
      Click(w, how);
      QVERIFY2(WaitFor([&] { return Enabled(w, "btnConnect"); }, 5000), how);
      QVERIFY(!Enabled(w, "btnDisconnect"));
      QVERIFY(LabelText(w, "lblStatus") != En(msg::StatusConnecting));
    }
  }

  // After a refused login the status says so, not "Connecting...".
  void AFailedConnectEndsTheStatus() {
    PrivateDataFolders folders;
    ScriptedFtpServer server;
    server.On("PASS", ScriptedFtpServer::Reply(530, "Login incorrect."));
    TForm2 w;
    w.show();
    Fill(w, "127.0.0.1", QString::number(server.port()));
    Click(w, "btnConnect");
    QVERIFY(server.WaitForCommand(0, "PASS secret"));
    WaitFor([&] { return LabelText(w, "lblStatus") == En(msg::ConnectFailed); }, 10000);
    QVERIFY2(LabelText(w, "lblStatus") == En(msg::ConnectFailed),
             qPrintable(LabelText(w, "lblStatus") + "\n" +
                        w.findChild<QPlainTextEdit*>("MemoLog")->toPlainText()));
    QVERIFY(Enabled(w, "btnConnect"));
  }

  // A server that logs the session into /home/alice: the label shows it and
  // an upload goes there.
  void TheLoginFolderIsShownAndUploadedInto() {
    PrivateDataFolders folders;
    ScriptedFtpServer server;
    server.AddFolder("/home/alice");
    // The session really starts in the root: a listing without a path lists
    // it, so it holds what the home holds.
    for (const char* folder : {"/", "/home/alice"})
      server.SetList(folder, "-rw-r--r-- 1 1000 1000 5 Jan 01 10:00 notes.txt\r\n");
    server.On("PWD", ScriptedFtpServer::Reply(257, "\"/home/alice\" is the current directory"));
    const fs::path here = folders.Home() / "Downloads";
    WriteFile(here / "up.txt", "uploaded");
    TForm2 w;
    w.show();
    w.SetLocalDir(QString::fromStdString(here.string()));
    Fill(w, "127.0.0.1", QString::number(server.port()));
    Click(w, "btnConnect");
    QAbstractItemView* remote = ViewNamed(w, "lvRemote");
    QVERIFY2(WaitFor([&] { return RowTexts(remote).contains("notes.txt (5B)"); }, 10000),
             qPrintable(w.findChild<QPlainTextEdit*>("MemoLog")->toPlainText() + "\n" + Sent(server)));
    QCOMPARE(LabelText(w, "lblRemoteDir"), QStringLiteral("/home/alice"));
    QVERIFY(wendmark::testing::SelectRows(ViewNamed(w, "lvLocal"), {"up.txt"}));
    QVERIFY(WaitFor([&] { return Enabled(w, "btnUpload"); }, 10000));
    Click(w, "btnUpload");
    QVERIFY(WaitFor([&] { return server.File("/home/alice/up.txt").has_value(); }, 10000));
    QCOMPARE(*server.File("/home/alice/up.txt"), std::string("uploaded"));
    QVERIFY(!server.File("/up.txt").has_value());
  }

  // Another language changes the texts, not the speed limit typed in nor
  // what the status says.
  void ALanguageChangeChangesTextsOnly() {
    PrivateDataFolders folders;
    Window t;
    t.w.WorkerConnected(true);
    t.w.WorkerStatus(En(msg::Connected));
    t.Find<QLineEdit>("edtSpeed")->setText("250");
    t.Find<QComboBox>("cboLanguage")->setCurrentIndex(2);
    QCOMPARE(t.Find<QPushButton>("btnConnect")->text(), In(msg::BtnConnect, 2));
    QCOMPARE(t.Find<QLineEdit>("edtSpeed")->text(), QStringLiteral("250"));
    QVERIFY(LabelText(t.w, "lblStatus") != In(msg::StatusReady, 2));
    QVERIFY(Enabled(t.w, "btnDisconnect"));
    t.Find<QComboBox>("cboLanguage")->setCurrentIndex(0);
  }
};

QTEST_MAIN(ConnectionTest)
#include "connection_test.moc"
