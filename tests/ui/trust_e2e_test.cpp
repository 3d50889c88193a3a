// The question about a server's identity, through the real widgets: an FTPS
// certificate that does not verify (vsftpd's self-signed one) refused,
// trusted once, trusted always and then not asked again; Escape refuses.
// A changed host key offers no "once", and replacing it asks a second time.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <fstream>
#include <iterator>

#include "client/ui/main_window.h"
#include "client/ui/trust_dialog.h"
#include "settings/data_locations.h"
#include "tests/support/test_servers.h"
#include "tests/ui/ui_test_support.h"

using wendmark::TTrustChoice;
using wendmark::TTrustKind;
using wendmark::TTrustQuestion;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::Server;
using wendmark::testing::TestServers;
using wendmark::testing::WaitFor;
using wendmark::ui::TForm2;
using wendmark::ui::TTrustDialog;

namespace {

// The first test clicks through five connects in one window against a certificate that fails
// verification, and reads the stored trust file between some of them; the second drives a
// TTrustDialog built from a hand-filled question, with no server. Clicks return while the question
// is still open, so the tests poll with WaitFor for a dialog or a button state before they go on.
// The order of the connects matters: Always is answered last because it ends the questions the
// earlier steps depend on.
QWidget* OpenTrustDialog() {
  QWidget* found = nullptr;
  WaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "TrustDialog" && w->isVisible()) found = w;
    }
    return found != nullptr;
  });
  return found;
}

// Returns the whole file as one string. A missing file gives an empty string as well, so comparing
// with an empty string covers both a file never written and one with nothing in it.
std::string Trusted() {
  // Beside the key folder, whose path ends in a separator.
  const std::filesystem::path keys = wendmark::settings::KeyFolderPath().parent_path();
  // A key folder of /d/keys/ gives /d/keys above, and its parent /d is where the file is looked
  // for.
  std::ifstream in(keys.parent_path() / "trusted_certificates");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ClickIn(QWidget* parent, const char* name) {
  auto* button = parent->findChild<QPushButton*>(name);
  QVERIFY2(button && button->isVisible(), name);
  QTest::mouseClick(button, Qt::LeftButton);
}

}  // namespace

class TrustEndToEnd : public QObject {
  Q_OBJECT

 private slots:
  void CertificateRefusedOnceAlways() {
    const TestServers& s = TestServers::Get();
    s.ClearHome();
    PrivateDataFolders folders;
    TForm2 w;
    w.show();
    auto* connect = w.findChild<QPushButton*>("btnConnect");
    auto* disconnect = w.findChild<QPushButton*>("btnDisconnect");
    auto* log = w.findChild<QPlainTextEdit*>("MemoLog");
    w.findChild<QLineEdit*>("edtServer")->setText("127.0.0.1");
    w.findChild<QLineEdit*>("edtPort")->setText(QString::number(s.Port(Server::kVsftpdExplicit)));
    w.findChild<QComboBox*>("cboTLS")->setCurrentIndex(1);
    w.findChild<QLineEdit*>("edtUsername")->setText(QString::fromStdString(s.user));
    w.findChild<QLineEdit*>("edtPassword")->setText(QString::fromStdString(s.password));
    // "Connected" in the log after the last attempt: the buttons alone look
    // the same while connecting.
    auto connected = [&] {
      const QString text = log->toPlainText();
      // The log can still hold earlier attempts, and a ": Connected" from the Once login must not
      // count for a later one.
      const qsizetype attempt = text.lastIndexOf("Connecting to");
      return disconnect->isEnabled() && attempt >= 0 && text.indexOf(": Connected", attempt) > attempt;
    };
    auto idle = [&] { return connect->isEnabled() && !disconnect->isEnabled(); };

    // Cancel: the connect fails, nothing remembered.
    QTest::mouseClick(connect, Qt::LeftButton);
    QWidget* dialog = OpenTrustDialog();
    QVERIFY(dialog);
    const QString details = dialog->findChild<QLabel*>("lblTrustDetails")->text();
    // Thirty-one pairs with a colon and one without make 32 bytes, the 256 bits of a SHA-256
    // fingerprint written in full: 31 * 3 + 2 = 95 characters.
    QVERIFY2(
        details.contains("SHA-256") && details.contains(QRegularExpression("([0-9A-F]{2}:){31}[0-9A-F]{2}")),
        qPrintable(details));
    ClickIn(dialog, "btnTrustCancel");
    QVERIFY(WaitFor(idle));
    QCOMPARE(Trusted(), std::string());

    // Escape refuses too: the keyboard's way out.
    QTest::mouseClick(connect, Qt::LeftButton);
    // A new question here shows that the refusal by Cancel was not stored as an answer.
    dialog = OpenTrustDialog();
    QVERIFY(dialog);
    QTest::keyClick(dialog, Qt::Key_Escape);
    QVERIFY(WaitFor(idle));

    // Once: in, and asked again next time.
    QTest::mouseClick(connect, Qt::LeftButton);
    dialog = OpenTrustDialog();
    QVERIFY(dialog);
    ClickIn(dialog, "btnTrustOnce");
    QVERIFY(WaitFor(connected));
    QTest::mouseClick(disconnect, Qt::LeftButton);
    QVERIFY(WaitFor(idle));
    // Still empty after Escape and Once together, so neither left an entry.
    QCOMPARE(Trusted(), std::string());

    // Always: in, and never asked again for this server.
    QTest::mouseClick(connect, Qt::LeftButton);
    dialog = OpenTrustDialog();
    QVERIFY(dialog);
    ClickIn(dialog, "btnTrustAlways");
    QVERIFY(WaitFor(connected));
    // The space closes the port: without it an entry for port 21210 would also match a server on
    // 2121.
    const std::string server = "127.0.0.1:" + std::to_string(s.Port(Server::kVsftpdExplicit)) + " ";
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    QVERIFY2(Trusted().rfind(server, 0) == 0, Trusted().c_str());
    QTest::mouseClick(disconnect, Qt::LeftButton);
    QVERIFY(WaitFor(idle));
    QTest::mouseClick(connect, Qt::LeftButton);
    QVERIFY(WaitFor(connected));
    // No question was answered this time, so the login above got through on the stored entry; one
    // left open on the screen would still fail here.
    for (QWidget* top : QApplication::topLevelWidgets()) {
      QVERIFY2(!(top->objectName() == "TrustDialog" && top->isVisible()), "asked again after Always");
    }
    QTest::mouseClick(disconnect, Qt::LeftButton);
    QVERIFY(WaitFor(idle));
  }

  // The dialog is opened without blocking, so the test can press its buttons itself. It goes
  // through the second question twice on the same dialog object, first declined and then
  // confirmed.
  void ChangedHostKeyIsReplacedOnlyAfterASecondYes() {
    TTrustQuestion question;
    question.Kind = TTrustKind::HostKey;
    question.Host = "example.org";
    question.Port = 2222;
    question.KeyType = "ED25519";
    question.Fingerprint = "SHA256:newnewnewnewnewnewnewnewnewnewnewnewnewnew";
    question.KnownFingerprint = "SHA256:oldoldoldoldoldoldoldoldoldoldoldoldoldold";
    question.KnownWhere = "/home/sam/.local/share/wendmark/sftpkeys/known_hosts";
    TTrustDialog dialog(question, nullptr);
    dialog.open();
    // Child widgets count as invisible until their window is shown, so this check means something
    // only after open().
    QVERIFY(!dialog.findChild<QPushButton*>("btnTrustOnce")->isVisible());
    const QString details = dialog.findChild<QLabel*>("lblTrustDetails")->text();
    QVERIFY(details.contains(QString::fromStdString(question.Fingerprint)));
    QVERIFY(details.contains(QString::fromStdString(question.KnownFingerprint)));
    QVERIFY(details.contains(QString::fromStdString(question.KnownWhere)));
    // Enter presses the default button, so a hasty Enter does not replace the key.
    QVERIFY(dialog.findChild<QPushButton*>("btnTrustCancel")->isDefault());

    auto confirmBox = [&]() -> QMessageBox* {
      QMessageBox* box = nullptr;
      WaitFor([&] {
        box = dialog.findChild<QMessageBox*>("TrustReplaceConfirm");
        return box && box->isVisible();
      });
      return box;
    };
    // The second question declined: back to the first, nothing chosen.
    QTest::mouseClick(dialog.findChild<QPushButton*>("btnTrustAlways"), Qt::LeftButton);
    QMessageBox* box = confirmBox();
    QVERIFY(box);
    QTest::mouseClick(box->findChild<QPushButton*>("btnConfirmCancel"), Qt::LeftButton);
    // Waits for the box to be gone as an object, not just hidden, so the next lookup by name
    // cannot return the old one.
    QVERIFY(WaitFor([&] { return !dialog.findChild<QMessageBox*>("TrustReplaceConfirm"); }));
    QVERIFY(dialog.isVisible());
    // Confirmed: the key is to be replaced.
    QTest::mouseClick(dialog.findChild<QPushButton*>("btnTrustAlways"), Qt::LeftButton);
    box = confirmBox();
    QVERIFY(box);
    QTest::mouseClick(box->findChild<QPushButton*>("btnConfirmReplace"), Qt::LeftButton);
    QVERIFY(WaitFor([&] { return !dialog.isVisible(); }));
    // Closing alone proves little, since a refusal closes the dialog too; the result and the
    // choice say which answer closed it.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(dialog.Choice() == TTrustChoice::Always);
  }
};

QTEST_MAIN(TrustEndToEnd)
#include "trust_e2e_test.moc"
