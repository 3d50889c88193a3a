// Logging in with an encrypted SSH key from the window, against the test
// run's keys-only sshd: the key file field (shown with SFTP only), the host
// key asked about first, the passphrase asked again after a wrong one, and
// kept when the user ticks "remember": the next connect asks nothing.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/ui/main_window.h"
#include "settings/data_locations.h"
#include "tests/support/child_process.h"
#include "tests/support/test_servers.h"
#include "tests/ui/ui_test_support.h"

using wendmark::testing::DialogAnswerer;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::TestServers;
using wendmark::testing::WaitFor;
using wendmark::ui::TForm2;
namespace fs = std::filesystem;

// Two tests type into a real main window and click its buttons, then judge the login by the log
// text and by which buttons are enabled. Each starts from an emptied server account and private
// data folders, so that no stored answer is there at the start. A DialogAnswerer has to exist
// before Connect is clicked, because the questions come up during the login. The first test logs
// in twice through one window; the second points HOME at a private folder with its own SSH config.
class SshLoginEndToEnd : public QObject {
  Q_OBJECT

 private slots:
  void EncryptedKeyWithItsPassphraseRemembered() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    PrivateDataFolders folders;
    const fs::path key = folders.Root() / "keys" / "id_test";
    fs::create_directories(key.parent_path());
    // ssh-keygen -p rewrites the key file in place, so the passphrase goes on a copy and the
    // servers' own client key stays without one.
    fs::copy_file(s.ssh_client_key, key);
    // ssh-keygen refuses a private key that others can read, so the mode must be set before it
    // runs.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    const std::string passphrase = "open sesame";
    const auto made = wendmark::testing::RunToEnd(
        "/usr/bin/ssh-keygen", {"-q", "-p", "-P", "", "-N", passphrase, "-f", key.string()}, {});
    QVERIFY2(made.status == 0, made.standardError.c_str());

    TForm2 w;
    w.show();
    auto* keyFile = w.findChild<QLineEdit*>("edtKeyFile");
    auto* disconnect = w.findChild<QPushButton*>("btnDisconnect");
    auto* log = w.findChild<QPlainTextEdit*>("MemoLog");
    QVERIFY(!keyFile->isVisible());  // FTP has no key file
    w.findChild<QComboBox*>("cboProtocol")->setCurrentIndex(1);
    QVERIFY(keyFile->isVisible());
    w.findChild<QLineEdit*>("edtServer")->setText("127.0.0.1");
    w.findChild<QLineEdit*>("edtPort")->setText(QString::number(s.sshd_pubkey_port));
    w.findChild<QLineEdit*>("edtUsername")->setText(QString::fromStdString(s.user));
    keyFile->setText(QString::fromStdString(key.string()));
    // The log can still hold the first login during the second connect, so the search starts at
    // the last "Connecting". With no such line attempt is -1, the search returns -1 too, and -1 >
    // -1 is false.
    auto loggedIn = [&] {
      const QString text = log->toPlainText();
      const qsizetype attempt = text.lastIndexOf("Connecting");
      return disconnect->isEnabled() && text.indexOf("Logged in with the key", attempt) > attempt;
    };

    QStringList asked;
    {
      DialogAnswerer answers([&](QWidget* dialog, int) {
        asked << dialog->objectName();
        if (dialog->objectName() == "TrustDialog") {
          // Always, not once: the second connect must find the host key stored, or it would ask
          // again.
          QTest::mouseClick(dialog->findChild<QPushButton*>("btnTrustAlways"), Qt::LeftButton);
          return;
        }
        auto* edit = dialog->findChild<QLineEdit*>("edtPassphrase");
        // keyClicks sends keys straight to the edit whatever has the focus, so the focus a user
        // relies on is checked by itself.
        QVERIFY(edit && dialog->focusWidget() == edit);
        // The label tells the rounds apart: the first prompt lacks "Wrong passphrase", so "not it"
        // is typed; the second has it, so "open sesame" is typed and the box ticked.
        const bool again = dialog->findChild<QLabel*>("lblPassphrase")->text().startsWith("Wrong passphrase");
        // A wrong one first, by the keyboard; then the right one, remembered.
        QTest::keyClicks(edit, QString::fromStdString(again ? passphrase : "not it"));
        if (again) dialog->findChild<QCheckBox*>("chkRememberPassphrase")->setChecked(true);
        QTest::keyClick(edit, Qt::Key_Return);
      });
      QTest::mouseClick(w.findChild<QPushButton*>("btnConnect"), Qt::LeftButton);
      QVERIFY2(WaitFor(loggedIn), qPrintable(log->toPlainText()));
    }
    QCOMPARE(asked, (QStringList{"TrustDialog", "PassphraseDialog", "PassphraseDialog"}));
    QVERIFY(!log->toPlainText().contains(QString::fromStdString(passphrase)));
    std::ifstream in(wendmark::settings::SettingsFilePath());
    const std::string settings{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The section must be there first, otherwise the next check would pass on a file that stored
    // nothing at all.
    QVERIFY2(settings.find("[KeyPassphrases]") != std::string::npos, settings.c_str());
    QVERIFY(settings.find(passphrase) == std::string::npos);

    QTest::mouseClick(disconnect, Qt::LeftButton);
    // A click on a disabled button does nothing, so the next connect waits until Connect can be
    // pressed.
    QVERIFY(WaitFor([&] { return w.findChild<QPushButton*>("btnConnect")->isEnabled(); }));
    // Again: the key is known, the passphrase remembered; nothing is asked.
    {
      DialogAnswerer answers([&](QWidget* dialog, int) { asked << dialog->objectName(); });
      QTest::mouseClick(w.findChild<QPushButton*>("btnConnect"), Qt::LeftButton);
      QVERIFY2(WaitFor(loggedIn), qPrintable(log->toPlainText()));
      QCOMPARE(answers.Answered(), 0);
    }
    QTest::mouseClick(disconnect, Qt::LeftButton);
    QVERIFY(WaitFor([&] { return w.findChild<QPushButton*>("btnConnect")->isEnabled(); }));
  }

  // A host of ~/.ssh/config, reached through its jump host: the alias alone
  // is typed (no user, SSH's port); both host keys are asked about, the
  // jump host's first.
  void AnAliasOfTheSshConfigNeedsNothingTheFileSays() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    PrivateDataFolders folders;
    const QByteArray savedHome = qgetenv("HOME");
    // Set before the window exists, so that the private home is already in place when the window
    // first looks at HOME.
    qputenv("HOME", QByteArray::fromStdString(folders.Home().string()));
    const fs::path key = folders.Home() / "keys" / "jump";
    fs::create_directories(key.parent_path());
    fs::create_directories(folders.Home() / ".ssh");
    fs::copy_file(s.ssh_client_key, key);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // window opens. Only gate names an IdentityFile: the jump host takes the key, office the
    // password typed below.
    std::ofstream(folders.Home() / ".ssh" / "config")
        << "Host office\n  HostName 127.0.0.1\n  Port " << s.sshd_port << "\n  User " << s.user
        << "\n  ProxyJump gate\nHost gate\n  HostName 127.0.0.1\n  Port " << s.sshd_jump_port << "\n  User "
        << s.user << "\n  IdentityFile ~/keys/jump\n";

    {
      TForm2 w;
      w.show();
      auto* log = w.findChild<QPlainTextEdit*>("MemoLog");
      auto* disconnect = w.findChild<QPushButton*>("btnDisconnect");
      w.findChild<QComboBox*>("cboProtocol")->setCurrentIndex(1);
      w.findChild<QLineEdit*>("edtServer")->setText("office");
      w.findChild<QLineEdit*>("edtPort")->setText("22");
      w.findChild<QLineEdit*>("edtUsername")->clear();
      w.findChild<QLineEdit*>("edtPassword")->setText(QString::fromStdString(s.password));
      QStringList asked;
      DialogAnswerer answers([&](QWidget* dialog, int) {
        asked << dialog->objectName() + " " + dialog->findChild<QLabel*>("lblTrustQuestion")->text();
        QTest::mouseClick(dialog->findChild<QPushButton*>("btnTrustOnce"), Qt::LeftButton);
      });
      QTest::mouseClick(w.findChild<QPushButton*>("btnConnect"), Qt::LeftButton);
      QVERIFY2(WaitFor([&] {
                 return disconnect->isEnabled() && log->toPlainText().contains("Logged in with the password");
               }),
               qPrintable(log->toPlainText()));
      const QString text = log->toPlainText();
      QVERIFY2(text.contains("Jump host " + QString::fromStdString(s.user) + "@127.0.0.1:" +
                             QString::number(s.sshd_jump_port) + ": logged in with the key ~/keys/jump"),
               qPrintable(text));
      QVERIFY2(text.contains("Logged in with the password"), qPrintable(text));
      // QCOMPARE leaves the test on a mismatch, so asked[0] and asked[1] below are not read out of
      // range.
      QCOMPARE(asked.size(), 2);
      QVERIFY2(asked[0].contains(QString::number(s.sshd_jump_port)), qPrintable(asked.join('\n')));
      QVERIFY2(asked[1].contains(QString::number(s.sshd_port)), qPrintable(asked.join('\n')));
      QTest::mouseClick(disconnect, Qt::LeftButton);
      QVERIFY(WaitFor([&] { return w.findChild<QPushButton*>("btnConnect")->isEnabled(); }));
    }
    // The window is destroyed by now, so it does not see HOME change back.
    qputenv("HOME", savedHome);
  }
};

QTEST_MAIN(SshLoginEndToEnd)
#include "ssh_login_e2e_test.moc"
