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
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>
#include <fstream>

#include "client/ui/main_window.h"
#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/password.h"
#include "tests/support/test_servers.h"
#include "tests/ui/ui_test_support.h"

using wendmark::testing::AnswerNextDialog;
using wendmark::testing::ClickMessageBox;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::Server;
using wendmark::testing::TestServers;
using wendmark::testing::WaitFor;
using wendmark::ui::TForm2;
namespace fs = std::filesystem;

namespace {

QTreeWidgetItem* RowNamed(QTreeWidget* view, const QString& text) {
  for (int i = 0; i < view->topLevelItemCount(); ++i) {
    if (view->topLevelItem(i)->text(0) == text) return view->topLevelItem(i);
  }
  return nullptr;
}

void SelectOnly(QTreeWidget* view, const QString& text) {
  view->clearSelection();
  QTreeWidgetItem* row = RowNamed(view, text);
  QVERIFY2(row != nullptr, qPrintable("no row " + text));
  view->setCurrentItem(row);
  row->setSelected(true);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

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

    TForm2 w;
    w.show();
    auto* remote = w.findChild<QTreeWidget*>("lvRemote");
    auto* local = w.findChild<QTreeWidget*>("lvLocal");
    auto* disconnect = w.findChild<QPushButton*>("btnDisconnect");
    w.findChild<QLineEdit*>("edtServer")->setText("127.0.0.1");
    w.findChild<QLineEdit*>("edtPort")->setText(QString::number(s.Port(Server::kVsftpdPlain)));
    w.findChild<QLineEdit*>("edtUsername")->setText(QString::fromStdString(s.user));
    w.findChild<QLineEdit*>("edtPassword")->setText(QString::fromStdString(s.password));
    w.btnConnectClick();
    QVERIFY(WaitFor([&] { return disconnect->isEnabled() && remote->topLevelItemCount() == 3; }));
    QTreeWidgetItem* top = RowNamed(remote, "top.txt (5B)");
    QVERIFY(top != nullptr);
    QVERIFY(!top->icon(0).isNull());
    QVERIFY(!top->text(1).isEmpty());
    QVERIFY(!RowNamed(remote, "[Dir] sub")->icon(0).isNull());

    // Into the folder.
    SelectOnly(remote, "[Dir] sub");
    w.lvRemoteDblClick();
    QVERIFY(WaitFor([&] { return RowNamed(remote, "data.txt (9B)") != nullptr; }));
    QCOMPARE(w.findChild<QLabel*>("lblRemoteDir")->text(), QStringLiteral("/sub"));

    // Download into the folder the local pane shows; the pane shows it then.
    w.SetLocalDir(QString::fromStdString(downloads.string()));
    SelectOnly(remote, "data.txt (9B)");
    w.btnDownloadClick();
    QVERIFY(WaitFor([&] { return RowNamed(local, "data.txt") != nullptr; }));
    QCOMPARE(ReadAll(downloads / "data.txt"), std::string("some data"));

    // Upload by the button, then by a drop onto the remote pane.
    std::ofstream(downloads / "back.txt") << "back again";
    w.RefreshLocalList();
    SelectOnly(local, "back.txt");
    w.lvLocalClick();
    QVERIFY(w.findChild<QPushButton*>("btnUpload")->isEnabled());
    w.btnUploadClick();
    QVERIFY(WaitFor([&] { return s.ReadFile("sub/back.txt") == std::optional<std::string>("back again"); }));

    std::ofstream(downloads / "dropped.txt") << "dropped";
    QVERIFY(WaitFor([&] { return disconnect->isEnabled(); }));
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString((downloads / "dropped.txt").string()))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(remote->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(remote->viewport(), &drop);
    QVERIFY(WaitFor([&] { return s.ReadFile("sub/dropped.txt") == std::optional<std::string>("dropped"); }));
    QVERIFY(WaitFor([&] { return RowNamed(remote, "dropped.txt (7B)") != nullptr; }));

    // A new folder, then a delete of the dropped file (one question, Yes).
    AnswerNextDialog([](QWidget* dialog) {
      auto* input = qobject_cast<QInputDialog*>(dialog);
      QVERIFY(input != nullptr);
      input->setTextValue("  made  ");
      input->accept();
    });
    w.btnNewDirClick();
    QVERIFY(WaitFor([&] { return fs::is_directory(s.HomePath("sub/made")); }));
    QVERIFY(WaitFor([&] { return RowNamed(remote, "[Dir] made") != nullptr; }));
    SelectOnly(remote, "dropped.txt (7B)");
    AnswerNextDialog([](QWidget* dialog) { ClickMessageBox(dialog, QMessageBox::Yes); });
    w.btnDeleteRemoteClick();
    QVERIFY(WaitFor([&] { return !fs::exists(s.HomePath("sub/dropped.txt")); }));

    w.btnDisconnectClick();
    QVERIFY(WaitFor([&] { return w.findChild<QPushButton*>("btnConnect")->isEnabled(); }));
    QCOMPARE(remote->topLevelItemCount(), 0);
    w.close();

    const wendmark::settings::IniFile file(folders.SettingsFile());
    QCOMPARE(file.ReadString("Connection", "Server", ""), std::string("127.0.0.1"));
    QCOMPARE(file.ReadString("Connection", "User", ""), s.user);
    const std::string stored = file.ReadString("Connection", "PassDPAPI", "");
    QVERIFY(!stored.empty());
    QVERIFY(stored.find(s.password) == std::string::npos);
    QCOMPARE(wendmark::settings::UnprotectPassword(stored), s.password);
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
    auto* remote = w.findChild<QTreeWidget*>("lvRemote");
    auto* local = w.findChild<QTreeWidget*>("lvLocal");
    auto* disconnect = w.findChild<QPushButton*>("btnDisconnect");
    w.findChild<QComboBox*>("cboProtocol")->setCurrentIndex(1);
    w.findChild<QLineEdit*>("edtServer")->setText("127.0.0.1");
    w.findChild<QLineEdit*>("edtPort")->setText(QString::number(s.sshd_port));
    w.findChild<QLineEdit*>("edtUsername")->setText(QString::fromStdString(s.user));
    w.findChild<QLineEdit*>("edtPassword")->setText(QString::fromStdString(s.password));
    w.btnConnectClick();
    QVERIFY(WaitFor([&] { return disconnect->isEnabled() && RowNamed(remote, "[Dir] home") != nullptr; }));
    QCOMPARE(w.findChild<QLabel*>("lblRemoteDir")->text(), QStringLiteral("/"));
    const std::string knownHosts = ReadAll(wendmark::settings::KeyFolderPath() / "known_hosts");
    QVERIFY2(knownHosts.rfind("127.0.0.1 ssh-ed25519 ", 0) == 0, knownHosts.c_str());

    SelectOnly(remote, "[Dir] home");
    w.lvRemoteDblClick();
    const QString account = "[Dir] " + QString::fromStdString(s.home.filename().string());
    QVERIFY(WaitFor([&] { return RowNamed(remote, account) != nullptr; }));
    SelectOnly(remote, account);
    w.lvRemoteDblClick();
    QVERIFY(WaitFor([&] { return RowNamed(remote, "top.txt (5B)") != nullptr; }));

    w.SetLocalDir(QString::fromStdString(downloads.string()));
    SelectOnly(remote, "top.txt (5B)");
    w.btnDownloadClick();
    QVERIFY(WaitFor([&] { return RowNamed(local, "top.txt") != nullptr; }));
    QCOMPARE(ReadAll(downloads / "top.txt"), std::string("hello"));

    std::ofstream(downloads / "back.txt") << "back again";
    w.RefreshLocalList();
    SelectOnly(local, "back.txt");
    w.lvLocalClick();
    w.btnUploadClick();
    QVERIFY(WaitFor([&] { return RowNamed(remote, "back.txt (10B)") != nullptr; }));
    QCOMPARE(s.ReadFile("back.txt"), std::optional<std::string>("back again"));

    w.btnDisconnectClick();
    QVERIFY(WaitFor([&] { return w.findChild<QPushButton*>("btnConnect")->isEnabled(); }));
    w.close();
  }
};

QTEST_MAIN(MainWindowEndToEnd)
#include "main_window_e2e_test.moc"
