// The window end to end against vsftpd on loopback: connect, list, enter a
// folder, download into the local pane's folder, upload by the button and by
// a drop, make and delete a folder and a file, disconnect, close; then the
// settings file holds the connection with a protected password. Then the
// same over SFTP against sshd.
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <fstream>

#include "client/ui/main_window.h"
#include "lang/catalogue.h"
#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/password.h"
#include "tests/support/test_servers.h"
#include "tests/ui/ui_test_support.h"

using wendmark::testing::AnswerNextDialog;
using wendmark::testing::ClickMessageBox;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::RowIndex;
using wendmark::testing::RowTexts;
using wendmark::testing::Server;
using wendmark::testing::TestServers;
using wendmark::testing::ViewNamed;
using wendmark::testing::WaitFor;
using wendmark::ui::TForm2;
namespace fs = std::filesystem;

namespace {

// Rows are looked up by the text they show, so a remote name needs its marks: "top.txt (5B)" or
// "[Dir] sub". A wait on such a text therefore checks the size as well as the name.
bool Has(QAbstractItemView* view, const QString& text) { return RowIndex(view, text).isValid(); }

// QVERIFY2 returns from this helper, not from the test that called it. A missing row marks the
// test as failed, but the caller's next steps still run.
void SelectOnly(QAbstractItemView* view, const QString& text) {
  QVERIFY2(wendmark::testing::SelectRows(view, {text}), qPrintable("no row " + text));
}

// One entry per log line, so that a filter on the list counts how often a message was logged.
QStringList Log(QWidget& w) { return w.findChild<QPlainTextEdit*>("MemoLog")->toPlainText().split('\n'); }

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which then fails the comparison at the caller.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Qt Test runs each private slot as a test. Both slots clear the server's home and build their own
// data folders and window, so neither needs the other to have run. Within a slot the steps build
// on each other: a file downloaded, uploaded or dropped early is a row that later steps look for.
// The server answers in its own time, so each step that goes over the network is followed by a
// WaitFor on what the user would see or on the server's disk.
class MainWindowEndToEnd : public QObject {
  Q_OBJECT

 private slots:
  void AgainstVsftpd() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    s.WriteFile("top.txt", "hello");
    s.WriteFile("sub/data.txt", "some data");
    PrivateDataFolders folders;
    const fs::path downloads = folders.Home() / "Downloads";
    fs::create_directories(downloads);

    // Built after the private folders, because the window reads its settings while it is
    // constructed. Being declared later, it is also destroyed before them.
    TForm2 w;
    w.show();
    QAbstractItemView* remote = ViewNamed(w, "lvRemote");
    QAbstractItemView* local = ViewNamed(w, "lvLocal");
    auto* disconnect = w.findChild<QPushButton*>("btnDisconnect");
    w.findChild<QLineEdit*>("edtServer")->setText("127.0.0.1");
    // The test server listens on a port of its own, so the default port in the field has to be
    // replaced.
    w.findChild<QLineEdit*>("edtPort")->setText(QString::number(s.Port(Server::kVsftpdPlain)));
    w.findChild<QLineEdit*>("edtUsername")->setText(QString::fromStdString(s.user));
    w.findChild<QLineEdit*>("edtPassword")->setText(QString::fromStdString(s.password));
    wendmark::testing::Click(w, "btnConnect");
    // Three rows are the parent entry, "[Dir] sub" and "top.txt (5B)". The enabled button alone is
    // not enough, since the connection can stand before the first listing has arrived.
    QVERIFY(WaitFor([&] { return disconnect->isEnabled() && RowTexts(remote).size() == 3; }));
    QVERIFY(Has(remote, "top.txt (5B)"));
    QVERIFY(!RowIndex(remote, "top.txt (5B)").data(Qt::DecorationRole).isNull());
    // Column 1 is the size column; the name in column 0 carries the icon.
    QVERIFY(!RowIndex(remote, "top.txt (5B)", 1).data().toString().isEmpty());
    QVERIFY(!RowIndex(remote, "[Dir] sub").data(Qt::DecorationRole).isNull());

    // Into the folder.
    wendmark::testing::DoubleClickRow(remote, "[Dir] sub");
    QVERIFY(WaitFor([&] { return Has(remote, "data.txt (9B)"); }));
    // vsftpd shows the account's home as "/", so the folder is "/sub" here. The SFTP test below
    // sees the whole file system instead.
    QCOMPARE(w.findChild<QLabel*>("lblRemoteDir")->text(), QStringLiteral("/sub"));

    // Download into the folder the local pane shows; the pane shows it then.
    w.SetLocalDir(QString::fromStdString(downloads.string()));
    SelectOnly(remote, "data.txt (9B)");
    wendmark::testing::Click(w, "btnDownload");
    // The pane is reread when the download ends, so once the row is there the file can be compared
    // in full.
    QVERIFY(WaitFor([&] { return Has(local, "data.txt"); }));
    QCOMPARE(ReadAll(downloads / "data.txt"), std::string("some data"));

    // Upload by the button, then by a drop onto the remote pane.
    std::ofstream(downloads / "back.txt") << "back again";
    // The test wrote the file behind the window's back, so the pane must reread the folder before
    // the row can be selected. The temporary stream has already closed the file at the end of its
    // statement.
    w.RefreshLocalList();
    SelectOnly(local, "back.txt");
    QVERIFY(w.findChild<QPushButton*>("btnUpload")->isEnabled());
    wendmark::testing::Click(w, "btnUpload");
    // Polls the server's disk: a missing or half-written file compares unequal and the wait goes
    // on.
    QVERIFY(WaitFor([&] { return s.ReadFile("sub/back.txt") == std::optional<std::string>("back again"); }));

    std::ofstream(downloads / "dropped.txt") << "dropped";
    // The whole file can be on the server before the window has heard that the upload ended.
    // Disconnect is disabled during a transfer, so its return shows the window is idle and ready
    // for the drop.
    QVERIFY(WaitFor([&] { return disconnect->isEnabled(); }));
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString((downloads / "dropped.txt").string()))});
    // Below the rows: into the folder the list shows.
    const QPoint below(remote->viewport()->width() / 2, remote->viewport()->height() - 3);
    // The events go to the viewport, which is where an item view receives drags. sendEvent
    // delivers at once, so the acceptance can be checked on the next line.
    QDragEnterEvent enter(below, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(remote->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(below), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(remote->viewport(), &drop);
    QVERIFY(WaitFor([&] { return s.ReadFile("sub/dropped.txt") == std::optional<std::string>("dropped"); }));
    // The delete further down selects this row, so the list must have been reloaded, not just the
    // file stored.
    QVERIFY(WaitFor([&] { return Has(remote, "dropped.txt (7B)"); }));

    // A new folder, then a delete of the dropped file (one question, Yes).
    AnswerNextDialog([](QWidget* dialog) {
      auto* input = qobject_cast<QInputDialog*>(dialog);
      QVERIFY(input != nullptr);
      // The spaces around the name must be trimmed: the folder expected on the server is
      // "sub/made".
      input->setTextValue("  made  ");
      input->accept();
    });
    // The dialog opens inside this click, so its answer has to be arranged beforehand.
    wendmark::testing::Click(w, "btnNewDir");
    QVERIFY(WaitFor([&] { return fs::is_directory(s.HomePath("sub/made")); }));
    QVERIFY(WaitFor([&] { return Has(remote, "[Dir] made"); }));
    SelectOnly(remote, "dropped.txt (7B)");
    AnswerNextDialog([](QWidget* dialog) { ClickMessageBox(dialog, QMessageBox::Yes); });
    wendmark::testing::Click(w, "btnDeleteRemote");
    // Looks at the server's disk, since a row gone from the pane would not prove that the file was
    // deleted.
    QVERIFY(WaitFor([&] { return !fs::exists(s.HomePath("sub/dropped.txt")); }));

    wendmark::testing::Click(w, "btnDisconnect");
    QVERIFY(WaitFor([&] { return w.findChild<QPushButton*>("btnConnect")->isEnabled(); }));
    // After a disconnect not even the parent entry stays.
    QCOMPARE(RowTexts(remote).size(), 0);
    w.close();

    // Read after the close, because the window saves its connection when it closes.
    const wendmark::settings::IniFile file(folders.SettingsFile());
    QCOMPARE(file.ReadString("Connection", "Server", ""), std::string("127.0.0.1"));
    QCOMPARE(file.ReadString("Connection", "User", ""), s.user);
    const std::string stored = file.ReadString("Connection", "PassDPAPI", "");
    QVERIFY(!stored.empty());
    // The stored value must not contain the plain password, yet must turn back into it when
    // unprotected.
    QVERIFY(stored.find(s.password) == std::string::npos);
    QCOMPARE(wendmark::settings::UnprotectPassword(stored), s.password);
    // No second entry may hold the password under the plain "Pass" key.
    QVERIFY(!file.ValueExists("Connection", "Pass"));
  }

  // The same window over SFTP: the listing starts at the root, the host key
  // lands in the key folder, files go both ways.
  void AgainstSshd() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    s.WriteFile("top.txt", "hello");
    PrivateDataFolders folders;
    const fs::path downloads = folders.Home() / "Downloads";
    fs::create_directories(downloads);

    TForm2 w;
    w.show();
    QAbstractItemView* remote = ViewNamed(w, "lvRemote");
    QAbstractItemView* local = ViewNamed(w, "lvLocal");
    auto* disconnect = w.findChild<QPushButton*>("btnDisconnect");
    // Index 1 is SFTP. It is chosen before the port is typed, because a change of protocol puts
    // that protocol's own port into the field.
    w.findChild<QComboBox*>("cboProtocol")->setCurrentIndex(1);
    w.findChild<QLineEdit*>("edtServer")->setText("127.0.0.1");
    w.findChild<QLineEdit*>("edtPort")->setText(QString::number(s.sshd_port));
    w.findChild<QLineEdit*>("edtUsername")->setText(QString::fromStdString(s.user));
    w.findChild<QLineEdit*>("edtPassword")->setText(QString::fromStdString(s.password));
    wendmark::testing::TrustNextServer();  // the host key, met first
    wendmark::testing::Click(w, "btnConnect");
    // sshd lists the real root of the file system, so "home" is among the rows and the account's
    // folder is reached by two double clicks.
    QVERIFY(WaitFor([&] { return disconnect->isEnabled() && Has(remote, "[Dir] home"); }));
    QCOMPARE(w.findChild<QLabel*>("lblRemoteDir")->text(), QStringLiteral("/"));
    const std::string knownHosts = ReadAll(wendmark::settings::KeyFolderPath() / "known_hosts");
    const std::string filed = "[127.0.0.1]:" + std::to_string(s.sshd_port) + " ssh-ed25519 ";
    // rfind from position 0 is a starts-with test, so the new key must be on the first line of the
    // file.
    QVERIFY2(knownHosts.rfind(filed, 0) == 0, knownHosts.c_str());

    wendmark::testing::DoubleClickRow(remote, "[Dir] home");
    // The folder's name is the last part of the account's home path, as the row under "/home"
    // shows it.
    const QString account = "[Dir] " + QString::fromStdString(s.home.filename().string());
    QVERIFY(WaitFor([&] { return Has(remote, account); }));
    wendmark::testing::DoubleClickRow(remote, account);
    QVERIFY(WaitFor([&] { return Has(remote, "top.txt (5B)"); }));

    w.SetLocalDir(QString::fromStdString(downloads.string()));
    SelectOnly(remote, "top.txt (5B)");
    wendmark::testing::Click(w, "btnDownload");
    QVERIFY(WaitFor([&] { return Has(local, "top.txt"); }));
    QCOMPARE(ReadAll(downloads / "top.txt"), std::string("hello"));

    std::ofstream(downloads / "back.txt") << "back again";
    w.RefreshLocalList();
    SelectOnly(local, "back.txt");
    wendmark::testing::Click(w, "btnUpload");
    // "back again" is 10 bytes. Waiting for the row with its full size also shows that the list
    // was reloaded after the upload.
    QVERIFY(WaitFor([&] { return Has(remote, "back.txt (10B)"); }));
    QCOMPARE(s.ReadFile("back.txt"), std::optional<std::string>("back again"));
    // Each SFTP upload is logged, as FTP uploads are.
    const QString uploaded = QString::fromStdString(wendmark::lang::FormatMessage(
        wendmark::lang::msg::UploadCompleteFile, (s.home / "back.txt").string()));
    // Exactly one line: a missing log entry and a doubled one both fail, and the whole log is
    // printed then.
    QVERIFY2(Log(w).filter(uploaded).size() == 1, qPrintable(Log(w).join('\n')));

    // The session's end is logged ("Disconnected"), then the window's own line.
    wendmark::testing::Click(w, "btnDisconnect");
    QVERIFY(WaitFor([&] { return w.findChild<QPushButton*>("btnConnect")->isEnabled(); }));
    // The pattern is tied to the line's end, so a longer message that merely begins with
    // "Disconnected" is not counted.
    QVERIFY2(Log(w).filter(QRegularExpression(": Disconnected$")).size() == 2, qPrintable(Log(w).join('\n')));
    w.close();
  }
};

// Supplies main() with an application object and runs the slots. The .moc include after it is
// needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(MainWindowEndToEnd)
#include "main_window_e2e_test.moc"
