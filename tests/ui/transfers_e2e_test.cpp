// The window against vsftpd on loopback, driven as a daily user drives it:
// deleting several rows while the list refreshes under the questions, every
// answer to the question about a file that is already there (with the files
// checked on both sides), resuming after a stopped download, the status line
// after each kind of command, and the figures of a running transfer.
#include <QCheckBox>
#include <QDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "lang/catalogue.h"
#include "tests/support/test_servers.h"
#include "tests/ui/ui_test_support.h"

using wendmark::testing::Click;
using wendmark::testing::DialogAnswerer;
using wendmark::testing::LabelText;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::RowTexts;
using wendmark::testing::SelectRows;
using wendmark::testing::Server;
using wendmark::testing::TestServers;
using wendmark::testing::ViewNamed;
using wendmark::testing::WaitFor;
using wendmark::testing::WriteFile;
using wendmark::ui::TForm2;
namespace msg = wendmark::lang::msg;
namespace fs = std::filesystem;

namespace {

QString En(int id) { return QString::fromUtf8(wendmark::lang::MessageTable(id, 0).data()); }
template <typename... Args>
QString EnFormat(int id, const Args&... args) {
  return QString::fromStdString(wendmark::lang::Format(wendmark::lang::MessageTable(id, 0), args...));
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Enabled(QWidget& w, const char* name) { return w.findChild<QPushButton*>(name)->isEnabled(); }

// A shown window logged in to vsftpd (plain FTP) with its local pane on
// LOCAL.
struct Session {
  explicit Session(const fs::path& local) {
    const TestServers& s = TestServers::Get();
    w.show();
    w.SetLocalDir(QString::fromStdString(local.string()));
    w.findChild<QLineEdit*>("edtServer")->setText("127.0.0.1");
    w.findChild<QLineEdit*>("edtPort")->setText(QString::number(s.Port(Server::kVsftpdPlain)));
    w.findChild<QLineEdit*>("edtUsername")->setText(QString::fromStdString(s.user));
    w.findChild<QLineEdit*>("edtPassword")->setText(QString::fromStdString(s.password));
    Click(w, "btnConnect");
    connected = WaitFor([&] { return Enabled(w, "btnDisconnect") && RowTexts(Remote()).size() >= 1; });
  }
  QAbstractItemView* Remote() { return ViewNamed(w, "lvRemote"); }
  QAbstractItemView* Local() { return ViewNamed(w, "lvLocal"); }
  // Waits until the command the last click posted has ended with STATUS.
  bool EndsWith(int status) {
    return WaitFor([&] { return LabelText(w, "lblStatus") == En(status) && Enabled(w, "btnNewDir"); });
  }

  TForm2 w;
  bool connected = false;
};

QAbstractButton* DialogButton(QWidget* dialog, const char* name) {
  return dialog->findChild<QAbstractButton*>(QString::fromLatin1(name));
}

}  // namespace

class TransfersEndToEnd : public QObject {
  Q_OBJECT

 private slots:
  void init() { wendmark::lang::SetCurrentLanguage(0); }

  // Three rows, Yes three times, and the list is refreshed by each deletion
  // while the next question is open: every file goes, nothing reads a row
  // that the refresh freed.
  void DeletingSeveralRowsWhileTheListRefreshes() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    const QStringList rows{"a.txt (1B)", "b.txt (1B)", "c.txt (1B)"};
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) s.WriteFile(name, "x");
    PrivateDataFolders folders;
    Session t(folders.Home());
    QVERIFY(t.connected);
    QVERIFY(SelectRows(t.Remote(), rows));
    DialogAnswerer answerer([&](QWidget* dialog, int index) {
      auto* box = qobject_cast<QMessageBox*>(dialog);
      QVERIFY(box != nullptr);
      if (index > 0) {
        // The deletion answered before has been carried out and listed.
        const QString before = rows[index - 1];
        QVERIFY(WaitFor([&] { return !RowTexts(t.Remote()).contains(before); }));
      }
      QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    });
    Click(t.w, "btnDeleteRemote");
    QVERIFY(WaitFor([&] { return !fs::exists(s.HomePath("c.txt")); }));
    QCOMPARE(answerer.Answered(), 3);
    QVERIFY(!fs::exists(s.HomePath("a.txt")));
    QVERIFY(!fs::exists(s.HomePath("b.txt")));
    QVERIFY(WaitFor([&] { return RowTexts(t.Remote()) == QStringList{"[..] Parent folder"}; }));
    QVERIFY(t.EndsWith(msg::StatusDeleted));
  }

  // Every answer to a download whose local file exists, checked on both
  // sides; by a click, Enter (the answer offered first), Escape (skip) and
  // the answer's letter.
  void EachAnswerToADownloadOfAFileThatIsThere() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    const std::string server = "server-version";
    s.WriteFile("same.txt", server);
    s.WriteFile("two.txt", "second");
    PrivateDataFolders folders;
    const fs::path here = folders.Home() / "Downloads";
    fs::create_directories(here);
    Session t(here);
    QVERIFY(t.connected);

    enum class How { Click, Enter, Escape, Mnemonic };
    struct Case {
      const char* local;
      const char* button;
      How how;
      const char* expected;  // the local file afterwards
      bool numberedCopy;     // "same (1).txt" holds the server's file
      bool canResume;
    };
    const Case cases[] = {
        {"old", "btnOverwrite", How::Click, "server-version", false, true},
        {"old", "btnSkip", How::Click, "old", false, true},
        {"old", "btnSkip", How::Escape, "old", false, true},
        {"old", "btnKeepBoth", How::Mnemonic, "old", true, true},
        {"server", "btnResume", How::Click, "server-version", false, true},
        {"a local file longer than the server's", "btnOverwrite", How::Enter, "server-version", false, false},
    };
    for (const Case& c : cases) {
      const QString what = QStringLiteral("%1, way %2").arg(c.button).arg(static_cast<int>(c.how));
      fs::remove(here / "same (1).txt");
      WriteFile(here / "same.txt", c.local);
      t.w.RefreshLocalList();
      bool resumeShown = false;
      QString question;
      DialogAnswerer answerer([&](QWidget* dialog, int) {
        QVERIFY2(dialog->objectName() == "OverwriteDialog", qPrintable(dialog->objectName()));
        question = LabelText(*dialog, "lblOverwriteQuestion");
        resumeShown = DialogButton(dialog, "btnResume")->isVisible();
        QAbstractButton* button = DialogButton(dialog, c.button);
        QVERIFY2(button != nullptr, c.button);
        switch (c.how) {
          case How::Click:
            QTest::mouseClick(button, Qt::LeftButton);
            break;
          case How::Enter:
            QVERIFY(qobject_cast<QPushButton*>(button)->isDefault());
            QTest::keyClick(dialog, Qt::Key_Return);
            break;
          case How::Escape:
            QTest::keyClick(dialog, Qt::Key_Escape);
            break;
          case How::Mnemonic:
            // As a window manager does with a new dialog: keys go to it.
            dialog->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(dialog));
            QTest::keyClick(dialog, Qt::Key_K, Qt::AltModifier);  // "&Keep both"
            // A mnemonic clicks its button a moment later, as if pressed.
            QVERIFY(
                WaitFor([open = QPointer<QWidget>(dialog)] { return !open || !open->isVisible(); }, 2000));
            break;
        }
      });
      QVERIFY(SelectRows(t.Remote(), {"same.txt (14B)"}));
      Click(t.w, "btnDownload");
      QVERIFY2(WaitFor([&] { return answerer.Answered() == 1; }), qPrintable(what));
      QVERIFY2(t.EndsWith(msg::StatusDownloadComplete), qPrintable(what));
      QCOMPARE(question, EnFormat(msg::OverwriteLocalExists, "same.txt"));
      QCOMPARE(resumeShown, c.canResume);
      QCOMPARE(ReadAll(here / "same.txt"), std::string(c.expected));
      QCOMPARE(fs::exists(here / "same (1).txt"), c.numberedCopy);
      if (c.numberedCopy) QCOMPARE(ReadAll(here / "same (1).txt"), server);
      QCOMPARE(*s.ReadFile("same.txt"), server);
    }

    // Two files there, Skip for all of them: one question, both kept.
    WriteFile(here / "same.txt", "mine");
    WriteFile(here / "two.txt", "mine too");
    fs::remove(here / "same (1).txt");
    t.w.RefreshLocalList();
    DialogAnswerer answerer([&](QWidget* dialog, int) {
      QTest::mouseClick(dialog->findChild<QCheckBox*>("chkApplyToAll"), Qt::LeftButton);
      QTest::mouseClick(DialogButton(dialog, "btnSkip"), Qt::LeftButton);
    });
    QVERIFY(SelectRows(t.Remote(), {"same.txt (14B)", "two.txt (6B)"}));
    Click(t.w, "btnDownload");
    QVERIFY(WaitFor([&] { return answerer.Answered() == 1; }));
    QVERIFY(t.EndsWith(msg::StatusDownloadComplete));
    QCOMPARE(answerer.Answered(), 1);
    QCOMPARE(ReadAll(here / "same.txt"), std::string("mine"));
    QCOMPARE(ReadAll(here / "two.txt"), std::string("mine too"));
  }

  // An upload onto a file the server has: Overwrite replaces it, Skip keeps
  // it, Keep both puts a numbered copy beside it.
  void EachAnswerToAnUploadOfAFileThatIsThere() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    s.WriteFile("up.txt", "on the server");
    PrivateDataFolders folders;
    const fs::path here = folders.Home() / "Downloads";
    WriteFile(here / "up.txt", "from here");
    Session t(here);
    QVERIFY(t.connected);
    struct Case {
      const char* button;
      const char* remote;
      bool numberedCopy;
    };
    const Case cases[] = {{"btnSkip", "on the server", false},
                          {"btnKeepBoth", "on the server", true},
                          {"btnOverwrite", "from here", false}};
    for (const Case& c : cases) {
      QString question;
      DialogAnswerer answerer([&](QWidget* dialog, int) {
        question = LabelText(*dialog, "lblOverwriteQuestion");
        QTest::mouseClick(DialogButton(dialog, c.button), Qt::LeftButton);
      });
      QVERIFY(SelectRows(t.Local(), {"up.txt"}));
      QVERIFY(WaitFor([&] { return Enabled(t.w, "btnUpload"); }));
      Click(t.w, "btnUpload");
      QVERIFY2(WaitFor([&] { return answerer.Answered() == 1; }), c.button);
      QVERIFY2(t.EndsWith(msg::StatusUploadComplete), c.button);
      QCOMPARE(question, EnFormat(msg::OverwriteRemoteExists, "up.txt"));
      QCOMPARE(*s.ReadFile("up.txt"), std::string(c.remote));
      QCOMPARE(s.ReadFile("up (1).txt").has_value(), c.numberedCopy);
      if (c.numberedCopy) fs::remove(s.HomePath("up (1).txt"));
    }
  }

  // A download stopped half way: clicking Download again offers to resume
  // first (the log's "click Download again to resume" holds), and Enter
  // takes it; the file ends whole.
  void ADownloadStoppedHalfWayIsResumedByDownloadAgain() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    const std::string data = wendmark::testing::RandomData(1 << 20);
    s.WriteFile("big.bin", data);
    PrivateDataFolders folders;
    const fs::path here = folders.Home() / "Downloads";
    fs::create_directories(here);
    Session t(here);
    QVERIFY(t.connected);
    auto* speed = t.w.findChild<QLineEdit*>("edtSpeed");
    speed->setText("64");
    QVERIFY(SelectRows(t.Remote(), {"big.bin (1048576B)"}));
    Click(t.w, "btnDownload");
    QVERIFY(WaitFor([&] { return fs::exists(here / "big.bin") && fs::file_size(here / "big.bin") > 0; }));
    QVERIFY(WaitFor([&] { return Enabled(t.w, "btnStop"); }));
    Click(t.w, "btnStop");
    QVERIFY(t.EndsWith(msg::StatusDownloadStopped));
    const auto part = fs::file_size(here / "big.bin");
    QVERIFY2(part > 0 && part < data.size(), std::to_string(part).c_str());

    speed->setText("");
    QString offered;
    DialogAnswerer answerer([&](QWidget* dialog, int) {
      for (auto* button : dialog->findChildren<QPushButton*>()) {
        if (button->isDefault()) offered = button->objectName();
      }
      QTest::keyClick(dialog, Qt::Key_Return);
    });
    QVERIFY(SelectRows(t.Remote(), {"big.bin (1048576B)"}));
    Click(t.w, "btnDownload");
    QVERIFY(WaitFor([&] { return answerer.Answered() == 1; }));
    QVERIFY(t.EndsWith(msg::StatusDownloadComplete));
    QCOMPARE(offered, QStringLiteral("btnResume"));
    QCOMPARE(wendmark::testing::Sha256OfFile(here / "big.bin"), wendmark::testing::Sha256Hex(data));
  }

  // The status line ends on what is true once each command is over, not on
  // "Refreshing file list...".
  void TheStatusLineSaysHowEachCommandEnded() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    s.MakeFolder("locked");
    PrivateDataFolders folders;
    const fs::path here = folders.Home() / "Downloads";
    WriteFile(here / "up.txt", "x");
    Session t(here);
    QVERIFY(t.connected);

    QVERIFY(SelectRows(t.Local(), {"up.txt"}));
    QVERIFY(WaitFor([&] { return Enabled(t.w, "btnUpload"); }));
    Click(t.w, "btnUpload");
    QVERIFY(WaitFor([&] { return RowTexts(t.Remote()).contains("up.txt (1B)"); }));
    QVERIFY(t.EndsWith(msg::StatusUploadComplete));

    {
      DialogAnswerer answerer([](QWidget* dialog, int) {
        auto* input = qobject_cast<QInputDialog*>(dialog);
        QVERIFY(input != nullptr);
        input->setTextValue("made");
        input->accept();
      });
      Click(t.w, "btnNewDir");
      QVERIFY(WaitFor([&] { return RowTexts(t.Remote()).contains("[Dir] made"); }));
      QVERIFY(t.EndsWith(msg::StatusFolderCreated));
    }
    {
      DialogAnswerer yes([](QWidget* dialog, int) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        QVERIFY(box != nullptr);
        QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
      });
      QVERIFY(SelectRows(t.Remote(), {"up.txt (1B)"}));
      Click(t.w, "btnDeleteRemote");
      QVERIFY(WaitFor([&] { return !RowTexts(t.Remote()).contains("up.txt (1B)"); }));
      QVERIFY(t.EndsWith(msg::StatusDeleted));
    }

    // Into a folder the server does not let the account write to.
    fs::permissions(s.HomePath("locked"), fs::perms(0555));
    wendmark::testing::DoubleClickRow(t.Remote(), "[Dir] locked");
    QVERIFY(WaitFor([&] { return LabelText(t.w, "lblRemoteDir") == "/locked"; }));
    QVERIFY(SelectRows(t.Local(), {"up.txt"}));
    QVERIFY(WaitFor([&] { return Enabled(t.w, "btnUpload"); }));
    Click(t.w, "btnUpload");
    const bool failed = t.EndsWith(msg::StatusUploadFailed);
    fs::permissions(s.HomePath("locked"), fs::perms(0755));
    QVERIFY2(failed, qPrintable(LabelText(t.w, "lblStatus")));
  }

  // A transfer of two files under a speed limit names the file, its share
  // done, its bytes, the speed and the time left, and which file of how
  // many with the bytes of all of them.
  void ARunningTransferShowsItsFigures() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    s.WriteFile("p1.bin", wendmark::testing::RandomData(300 * 1024));
    s.WriteFile("p2.bin", wendmark::testing::RandomData(300 * 1024));
    PrivateDataFolders folders;
    const fs::path here = folders.Home() / "Downloads";
    fs::create_directories(here);
    Session t(here);
    QVERIFY(t.connected);
    t.w.findChild<QLineEdit*>("edtSpeed")->setText("150");
    QVERIFY(SelectRows(t.Remote(), {"p1.bin (307200B)", "p2.bin (307200B)"}));
    Click(t.w, "btnDownload");
    auto shows = [&](const QStringList& parts) {
      return WaitFor([&] {
        const QString text = LabelText(t.w, "lblProgress");
        for (const QString& part : parts) {
          if (!text.contains(part)) return false;
        }
        return true;
      });
    };
    // A text's fixed words around the figure marked \x01.
    auto around = [](int id, const char* second = nullptr) {
      const QString text = second ? EnFormat(id, "\x01", second) : EnFormat(id, "\x01");
      return text.split(QChar(1), Qt::SkipEmptyParts);
    };
    QVERIFY2(shows(QStringList{"p1.bin", EnFormat(msg::ProgressFileOf, 1, 2), "/s", "%"} +
                   around(msg::ProgressBytesOf, "300.0 KB") + around(msg::ProgressTimeLeft) +
                   around(msg::ProgressAllFiles, "600.0 KB")),
             qPrintable(LabelText(t.w, "lblProgress")));
    QVERIFY2(shows({"p2.bin", EnFormat(msg::ProgressFileOf, 2, 2)}),
             qPrintable(LabelText(t.w, "lblProgress")));
    QVERIFY(t.EndsWith(msg::StatusDownloadComplete));
    QVERIFY(!t.w.findChild<QLabel*>("lblProgress")->isVisible());
  }
};

QTEST_MAIN(TransfersEndToEnd)
#include "transfers_e2e_test.moc"
