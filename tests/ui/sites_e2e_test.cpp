// A saved site used from the Sites dialog against the test servers: it sets
// the protocol, connects and opens its start folder; a start folder that
// cannot be opened leaves the login folder shown.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "client/ui/main_window.h"
#include "client/ui/sites_dialog.h"
#include "lang/catalogue.h"
#include "settings/sites.h"
#include "tests/support/test_servers.h"
#include "tests/ui/ui_test_support.h"

using wendmark::testing::AnswerNextDialog;
using wendmark::testing::Click;
using wendmark::testing::ClickRow;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::RowIndex;
using wendmark::testing::Server;
using wendmark::testing::TestServers;
using wendmark::testing::ViewNamed;
using wendmark::testing::WaitFor;
using wendmark::ui::TForm2;
using wendmark::ui::TForm3;

class SitesEndToEnd : public QObject {
  Q_OBJECT

 private slots:
  void UseConnectsAndOpensTheStartFolder() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    s.WriteFile("top.txt", "hello");
    s.WriteFile("sub/data.txt", "some data");
    const std::string home = s.home.string();
    struct Case {
      int protocol;  // the site's; the window starts on the other one
      std::string startFolder;
      QString row;  // a row the folder shown holds
      QString folder;
    };
    const Case cases[] = {
        {0, "/sub", "data.txt (9B)", "/sub"},
        {0, "/missing", "top.txt (5B)", "/"},
        {1, home, "top.txt (5B)", QString::fromStdString(home)},
        {1, "/nowhere", "[Dir] home", "/"},
    };
    for (const Case& c : cases) {
      qInfo("protocol %d, start folder %s", c.protocol, c.startFolder.c_str());
      PrivateDataFolders folders;
      wendmark::settings::TSiteInfo site;
      site.Name = "Test server";
      site.Host = "127.0.0.1";
      site.Port = c.protocol == 0 ? s.Port(Server::kVsftpdPlain) : s.sshd_port;
      site.User = s.user;
      site.Pass = s.password;
      site.Protocol = c.protocol;
      site.StartFolder = c.startFolder;
      wendmark::settings::SaveSite(site);

      TForm2 w;
      w.show();
      w.findChild<QComboBox*>("cboProtocol")->setCurrentIndex(1 - c.protocol);
      AnswerNextDialog([](QWidget* dialog) {
        auto* sites = qobject_cast<TForm3*>(dialog);
        QVERIFY(sites != nullptr);
        QVERIFY(ClickRow(sites->findChild<QListWidget*>("lbSites"), "Test server"));
        Click(*sites, "btnUse");
      });
      Click(w, "btnSites");
      if (c.protocol == 1) wendmark::testing::TrustNextServer();  // the host key, met first
      QCOMPARE(w.findChild<QComboBox*>("cboProtocol")->currentIndex(), c.protocol);
      QCOMPARE(w.findChild<QLineEdit*>("edtPort")->text(), QString::number(site.Port));

      // The change to the start folder is logged whether or not it works;
      // the folder shown is the one that could be listed.
      auto* remote = ViewNamed(w, "lvRemote");
      auto* folder = w.findChild<QLabel*>("lblRemoteDir");
      auto* log = w.findChild<QPlainTextEdit*>("MemoLog");
      const QString directoryLine = QString::fromStdString(
          wendmark::lang::FormatMessage(wendmark::lang::msg::Directory, Std(c.folder)));
      const bool ok = WaitFor([&] {
        const QStringList lines = log->toPlainText().split('\n');
        return w.findChild<QPushButton*>("btnDisconnect")->isEnabled() &&
               !lines.filter(directoryLine).isEmpty() && folder->text() == c.folder &&
               RowIndex(remote, c.row).isValid();
      });
      QVERIFY2(ok, qPrintable(log->toPlainText() + "\nshown: " + folder->text()));
      const QString failed = QString::fromStdString(
          wendmark::lang::FormatMessage(wendmark::lang::msg::StartFolderFailed, c.startFolder));
      const bool opened = c.folder == QString::fromStdString(c.startFolder);
      QVERIFY2(WaitFor([&] { return log->toPlainText().contains(failed) != opened; }),
               qPrintable(log->toPlainText()));
      QCOMPARE(folder->text(), c.folder);
      if (c.protocol == 0 && opened) {
        // Used again while connected: the session ends, the site connects
        // and opens its folder once more.
        log->clear();
        AnswerNextDialog([](QWidget* dialog) {
          QVERIFY(ClickRow(dialog->findChild<QListWidget*>("lbSites"), "Test server"));
          Click(*dialog, "btnUse");
        });
        Click(w, "btnSites");
        QVERIFY2(WaitFor([&] {
                   const QStringList lines = log->toPlainText().split('\n');
                   return !lines.filter("Disconnected").isEmpty() && !lines.filter(directoryLine).isEmpty() &&
                          folder->text() == c.folder && RowIndex(remote, c.row).isValid();
                 }),
                 qPrintable(log->toPlainText()));
      }
      Click(w, "btnDisconnect");
      QVERIFY(WaitFor([&] { return w.findChild<QPushButton*>("btnConnect")->isEnabled(); }));
    }
  }

 private:
  static std::string Std(const QString& text) { return text.toStdString(); }
};

QTEST_MAIN(SitesEndToEnd)
#include "sites_e2e_test.moc"
