// The Sites dialog on a real sites.ini, and the folder compare's report,
// driving the real window offscreen.
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "client/ui/main_window.h"
#include "client/ui/sites_dialog.h"
#include "lang/catalogue.h"
#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/password.h"
#include "tests/ui/ui_test_support.h"

using wendmark::TFTPFileItem;
using wendmark::settings::IniFile;
using wendmark::settings::SitesFilePath;
using wendmark::testing::AnswerNextDialog;
using wendmark::testing::ClickMessageBox;
using wendmark::testing::Listing;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::Window;
using wendmark::testing::WriteFile;
using wendmark::ui::TForm3;
namespace msg = wendmark::lang::msg;
namespace fs = std::filesystem;

namespace {

// Table 0 is the language init() selects, so these texts are comparable with what the dialogs and
// the log show.
QString En(int id) { return QString::fromUtf8(wendmark::lang::MessageTable(id, 0).data()); }

// Exactly one line must carry the name, so a duplicate fails here just as a missing line does. A
// failed check returns from this helper alone; the calling test is marked failed but runs on.
void Select(QListWidget* list, const QString& name) {
  const auto found = list->findItems(name, Qt::MatchExactly);
  QVERIFY2(found.size() == 1, qPrintable("no line " + name));
  list->setCurrentItem(found.front());
  found.front()->setSelected(true);
}

// Fills the Edit dialog's fields that are given (a box by its index) and
// confirms it.
void AnswerEdit(std::map<QString, QString> values) {
  // The handler runs later, when the Edit dialog opens, so it holds its own copy of the values.
  // Call this before btnEditClick, which does not return until the dialog is closed.
  AnswerNextDialog([values](QWidget* dialog) {
    for (const auto& [name, value] : values) {
      // A name is tried as a box first and as a text field second. For a box the value is an
      // index: {"cboSiteTLS", "2"} picks the third entry.
      if (auto* box = dialog->findChild<QComboBox*>(name)) {
        box->setCurrentIndex(value.toInt());
        continue;
      }
      auto* edit = dialog->findChild<QLineEdit*>(name);
      QVERIFY2(edit != nullptr, qPrintable("no field " + name));
      edit->setText(value);
    }
    // Checked on each edit that goes through this helper: the password field must hide what it
    // holds.
    QVERIFY(dialog->findChild<QLineEdit*>("edtSitePassword")->echoMode() == QLineEdit::Password);
    qobject_cast<QDialog*>(dialog)->accept();
  });
}

// The log's lines without their time prefix ("hh:mm:ss: ").
QStringList Report(Window& t) {
  // "hh:mm:ss: " is ten characters, so "12:34:56: Done" becomes "Done". A line shorter than the
  // prefix becomes an empty string.
  QStringList out;
  for (const QString& line : t.LogLines()) out.push_back(line.mid(10));
  return out;
}

std::unique_ptr<TFTPFileItem> File(const std::string& name, int64_t size) {
  return TFTPFileItem::Make(name, name, false, size);
}

}  // namespace

// The tests call the button handlers directly. A handler that opens a dialog blocks until the
// dialog closes, so the answer is always set up with AnswerNextDialog before the call. Results are
// then read from the sites file, the window's fields or the log, and PrivateDataFolders comes
// first in each test so that the file is the test's own.
class SitesCompareTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { wendmark::lang::SetCurrentLanguage(0); }

  void SitesAreAddedEditedUsedAndDeleted() {
    PrivateDataFolders folders;
    Window t;
    // The spaces are deliberate. Around the server name they must be dropped, but in the password
    // they belong to it and have to survive both the dialog and the file.
    t.Find<QLineEdit>("edtServer")->setText("  ftp.example.org ");
    t.Find<QLineEdit>("edtPort")->setText("2121");
    t.Find<QLineEdit>("edtUsername")->setText("alice");
    t.Find<QLineEdit>("edtPassword")->setText(" s3cret ");
    t.Find<QComboBox>("cboTLS")->setCurrentIndex(1);

    // The dialog opens from the window with its fields; Add offers the
    // server as the name.
    AnswerNextDialog([&](QWidget* dialog) {
      // All of this runs inside btnSitesClick() below, while the dialog is open.
      auto* sites = qobject_cast<TForm3*>(dialog);
      QVERIFY(sites != nullptr);
      QCOMPARE(sites->windowTitle(), En(msg::SiteManager));
      QCOMPARE(sites->size(), QSize(420, 400));
      QCOMPARE(sites->CurrentHost, QStringLiteral("ftp.example.org"));
      QCOMPARE(sites->CurrentPass, QStringLiteral(" s3cret "));
      auto* list = sites->findChild<QListWidget*>("lbSites");
      for (const char* b : {"btnEdit", "btnDelete", "btnUse"})
        QVERIFY(!sites->findChild<QPushButton*>(b)->isEnabled());
      // A second answer is set up from within the first, for the name prompt that btnAddClick
      // opens on top of the Sites dialog.
      AnswerNextDialog([](QWidget* input) {
        auto* box = qobject_cast<QInputDialog*>(input);
        QVERIFY(box != nullptr);
        QCOMPARE(box->textValue(), QStringLiteral("ftp.example.org"));
        // The name is saved without its outer spaces, as the section "Home" below shows.
        box->setTextValue("  Home  ");
        box->accept();
      });
      sites->btnAddClick();
      QCOMPARE(list->count(), 1);
      Select(list, "Home");
      for (const char* b : {"btnEdit", "btnDelete", "btnUse"})
        QVERIFY(sites->findChild<QPushButton*>(b)->isEnabled());
      // Without this the dialog would stay open and btnSitesClick() would not return.
      sites->btnCloseClick();
    });
    t.w.btnSitesClick();

    // This one object is asked again after each change the dialog makes, so the checks below rely
    // on its reads following the file on disk.
    IniFile file(SitesFilePath());
    QCOMPARE(file.SectionNames(), std::vector<std::string>{"Home"});
    QCOMPARE(file.ReadString("Home", "Host", ""), std::string("ftp.example.org"));
    QCOMPARE(file.ReadInteger("Home", "Port", 0), int64_t{2121});
    QCOMPARE(file.ReadInteger("Home", "TLS", -1), int64_t{1});
    // The stored form must not contain the password's text, yet give it back complete with its
    // spaces.
    const std::string stored = file.ReadString("Home", "PassDPAPI", "");
    QVERIFY(stored.find("s3cret") == std::string::npos);
    QCOMPARE(wendmark::settings::UnprotectPassword(stored), std::string(" s3cret "));

    // A site saved with a plain password, without a port.
    file.WriteString("Legacy", "Host", "old.example.org");
    file.WriteString("Legacy", "Pass", "plain-pw");

    TForm3 sites(&t.w);
    auto* list = sites.findChild<QListWidget*>("lbSites");
    QCOMPARE(list->count(), 2);
    // home -> Home: same section, nothing removed. Home -> Office: Home goes.
    Select(list, "Home");
    // Section names match without regard to case, so "home" still means the existing section.
    // Removing the old name after saving would delete the site itself.
    AnswerEdit({{"edtSiteName", "home"}});
    sites.btnEditClick();
    QCOMPARE(file.SectionNames(), (std::vector<std::string>{"Home", "Legacy"}));
    // An edit leaves no line selected and the buttons off, which is why Select comes again before
    // the next edit.
    for (const char* b : {"btnEdit", "btnDelete", "btnUse"})
      QVERIFY(!sites.findChild<QPushButton*>(b)->isEnabled());
    Select(list, "Home");
    // A port that is not a number is saved as 21, not refused.
    AnswerEdit({{"edtSiteName", "Office"}, {"edtSitePort", "not a port"}, {"cboSiteTLS", "2"}});
    sites.btnEditClick();
    QCOMPARE(file.SectionNames(), (std::vector<std::string>{"Legacy", "Office"}));
    QCOMPARE(file.ReadInteger("Office", "Port", 0), int64_t{21});
    QCOMPARE(file.ReadInteger("Office", "TLS", 0), int64_t{2});

    // The legacy site's plain password still serves; once edited it is
    // protected and the plain key is gone.
    Select(list, "Legacy");
    // Nothing but the name is given, and that unchanged; confirming the dialog is enough to move
    // the password to its protected key.
    AnswerEdit({{"edtSiteName", "Legacy"}});
    sites.btnEditClick();
    QVERIFY(!file.ValueExists("Legacy", "Pass"));
    QCOMPARE(wendmark::settings::UnprotectPassword(file.ReadString("Legacy", "PassDPAPI", "")),
             std::string("plain-pw"));

    // A name the file cannot hold is refused and the file stays readable.
    Select(list, "Legacy");
    // The refusal's message box opens after accept() has returned, so setting up its answer at the
    // end of this handler is still in time.
    AnswerNextDialog([](QWidget* dialog) {
      dialog->findChild<QLineEdit*>("edtSiteName")->setText("bad]name");
      qobject_cast<QDialog*>(dialog)->accept();
      AnswerNextDialog([](QWidget* box) { ClickMessageBox(box, QMessageBox::Ok); });
    });
    sites.btnEditClick();
    QCOMPARE(file.SectionNames(), (std::vector<std::string>{"Legacy", "Office"}));

    // Use fills the window: port 21 when the site has no Port key.
    file.DeleteKey("Legacy", "Port");
    Select(list, "Legacy");
    wendmark::settings::TSiteInfo used;
    // The callback hands over the site and the test keeps a copy. The password arrives in plain
    // form, although the file now holds it protected.
    sites.OnSiteSelected = [&](const wendmark::settings::TSiteInfo& site) { used = site; };
    sites.btnUseClick();
    QCOMPARE(used.Host, std::string("old.example.org"));
    QCOMPARE(used.Port, 21);
    QCOMPARE(used.Pass, std::string("plain-pw"));

    // Delete asks first.
    Select(list, "Office");
    AnswerNextDialog([](QWidget* box) { ClickMessageBox(box, QMessageBox::Yes); });
    sites.btnDeleteClick();
    QCOMPARE(file.SectionNames(), std::vector<std::string>{"Legacy"});
  }

  // A sites file too large to read is shown as a warning, not as a file
  // without sites, and is left as it is.
  void AnOversizedSitesFileIsAWarning() {
    PrivateDataFolders folders;
    // The valid site stands in front of the oversized comment line, so a reader that took just the
    // beginning would list "Home". The count of 0 below rules that out. The text is 28 bytes over
    // 16 MiB.
    std::string text = "[Home]\nHost=h.example.org\n;";
    text.append(16 * 1024 * 1024, 'x');
    text += "\n";
    WriteFile(SitesFilePath(), text);
    Window t;
    QString shown;
    // Set up before the dialog is constructed, because the warning appears while the constructor
    // reads the file.
    AnswerNextDialog([&](QWidget* dialog) {
      auto* box = qobject_cast<QMessageBox*>(dialog);
      // Another kind of dialog leaves this text for the failure message, so the check below fails
      // with a readable reason.
      shown = box ? box->text() : QStringLiteral("not a message box");
      ClickMessageBox(dialog, QMessageBox::Ok);
    });
    TForm3 sites(&t.w);
    QVERIFY2(shown.contains(QString::fromStdString(SitesFilePath().string())) && shown.contains("16 MiB"),
             qPrintable(shown));
    QCOMPARE(sites.findChild<QListWidget*>("lbSites")->count(), 0);
    // The file is compared byte for byte, so even a rewrite with equal meaning would be noticed.
    std::ifstream in(SitesFilePath(), std::ios::binary);
    const std::string after{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    QVERIFY2(after == text, "the sites file changed");
  }

  void UseFillsTheWindowsFields() {
    PrivateDataFolders folders;
    // The site has neither port nor password, so the 21 seen below is the default and not a stored
    // value.
    IniFile file(SitesFilePath());
    file.WriteString("Work", "Host", "work.example.org");
    file.WriteString("Work", "User", "bob");
    file.WriteString("Work", "TLS", "2");
    Window t;
    AnswerNextDialog([](QWidget* dialog) {
      auto* sites = qobject_cast<TForm3*>(dialog);
      Select(sites->findChild<QListWidget*>("lbSites"), "Work");
      // No btnCloseClick follows: Use has to close the dialog itself, or btnSitesClick() would not
      // return.
      sites->btnUseClick();
    });
    t.w.btnSitesClick();
    QCOMPARE(t.Find<QLineEdit>("edtServer")->text(), QStringLiteral("work.example.org"));
    QCOMPARE(t.Find<QLineEdit>("edtPort")->text(), QStringLiteral("21"));
    QCOMPARE(t.Find<QLineEdit>("edtUsername")->text(), QStringLiteral("bob"));
    QCOMPARE(t.Find<QComboBox>("cboTLS")->currentIndex(), 2);
  }

  void AddWithoutAServerSaysSo() {
    PrivateDataFolders folders;
    // Without a parent window there are no fields to take a server from, so CurrentHost is empty
    // and Add has nothing to save.
    TForm3 sites(nullptr);
    AnswerNextDialog([](QWidget* box) {
      QCOMPARE(qobject_cast<QMessageBox*>(box)->text(), En(msg::SitesEnterServerFirst));
      ClickMessageBox(box, QMessageBox::Ok);
    });
    sites.btnAddClick();
    // The refused Add must not leave even an empty sites file behind.
    QVERIFY(!fs::exists(SitesFilePath()));
  }

  void CompareReportsEachDifference() {
    PrivateDataFolders folders;
    const fs::path dir = folders.Home() / "cmp";
    WriteFile(dir / "same.bin", "12345");
    WriteFile(dir / "a.txt", "abc");       // remote A.TXT: equal by the first pass, local only by the second
    WriteFile(dir / "differs.txt", "xy");  // remote says 5 bytes
    WriteFile(dir / "x=1.txt", "=");       // a name holding "=" compares whole
    WriteFile(dir / "local-only.txt", "l");
    // Folders take no part in the compare: this one and the remote "folder" are missing from the
    // report, and the totals stay at five files on either side.
    fs::create_directories(dir / "subfolder");

    Window t;
    t.w.SetLocalDir(QString::fromStdString(dir.string()));
    std::vector<std::unique_ptr<TFTPFileItem>> items;
    items.push_back(File("same.bin", 5));
    items.push_back(File("A.TXT", 3));
    items.push_back(File("differs.txt", 5));
    items.push_back(File("x=1.txt", 1));
    // 5 GiB does not fit in 32 bits, so the size has to be carried as a 64-bit number.
    items.push_back(File("remote-only.iso", int64_t{5} << 30));
    items.push_back(TFTPFileItem::Make("folder", "folder", true, 0));
    auto list = Listing(std::move(items));
    t.w.WorkerConnected(true);
    // The window gets a plain pointer while the test keeps ownership, so list stays alive until
    // the compare is done.
    t.w.WorkerFileList(list.get());
    QVERIFY(t.Enabled("btnCompare"));
    // Emptied so that the report's header is the first line in the log.
    t.Find<QPlainTextEdit>("MemoLog")->clear();
    t.w.btnCompareClick();
    QStringList report = Report(t);
    const QString folder = QString::fromStdString(dir.string()) + "/";
    QCOMPARE(report.front(), En(msg::CompareHeader) + folder + " ===");
    // The four differences are differs.txt, remote-only.iso, a.txt and local-only.txt. A.TXT is
    // not among them as remote only, since that pass ignores case.
    QCOMPARE(report.back(), En(msg::CompareDone) + "4 | local=5 remote=5");
    // Cuts off the header and the closing line: of six lines, the four from index 1 remain.
    QStringList body = report.mid(1, report.size() - 2);
    // Both lists are sorted because the order in which a folder's files are read is not fixed.
    body.sort();
    QStringList expected{En(msg::CompareSizeDiffers) + "differs.txt local=2 remote=5",
                         En(msg::CompareRemoteOnly) + "remote-only.iso", En(msg::CompareLocalOnly) + "a.txt",
                         En(msg::CompareLocalOnly) + "local-only.txt"};
    expected.sort();
    QCOMPARE(body, expected);
  }

  void CompareEdgeCases() {
    PrivateDataFolders folders;
    const fs::path dir = folders.Home() / "eq";
    WriteFile(dir / "big.bin", "");
    // One byte over 4 GiB: a size cut to 32 bits would come out as 1 and be reported as a
    // difference.
    fs::resize_file(dir / "big.bin", (uintmax_t{4} << 30) + 1);  // sparse: no disk used
    // An empty file is a real entry and must match a remote size of 0, not count as missing.
    WriteFile(dir / "zero", "");
    Window t;

    // Neither folder nor list yet: the folder check comes first.
    t.w.SetLocalDir(QString());
    // With no local folder set, the compare falls back to this field, and a folder that does not
    // exist is refused.
    t.Find<QLineEdit>("edtDownloadDir")->setText(QString::fromStdString((dir / "missing").string()));
    t.w.btnCompareClick();
    QCOMPARE(Report(t).back(), En(msg::ErrSelectDownloadFolder));
    // From the download-folder field: no delimiter appended.
    t.Find<QLineEdit>("edtDownloadDir")->setText(QString::fromStdString(dir.string()));
    t.w.btnCompareClick();
    // The folder is valid now, so the next check is reached: no remote list has arrived yet.
    QCOMPARE(Report(t).back(), En(msg::ErrRemoteListEmpty));

    std::vector<std::unique_ptr<TFTPFileItem>> items;
    items.push_back(File("big.bin", (int64_t{4} << 30) + 1));
    items.push_back(File("zero", 0));
    auto list = Listing(std::move(items));
    t.w.WorkerFileList(list.get());
    t.Find<QPlainTextEdit>("MemoLog")->clear();
    t.w.btnCompareClick();
    // The whole log is compared, so any extra line would fail. The header shows the path as typed,
    // without the slash that the test above expects after SetLocalDir.
    QCOMPARE(Report(t),
             (QStringList{En(msg::CompareHeader) + QString::fromStdString(dir.string()) + " ===",
                          En(msg::CompareFoldersMatch), En(msg::CompareDone) + "0 | local=2 remote=2"}));

    // Only folders and the parent entry remotely: every local file is local only.
    std::vector<std::unique_ptr<TFTPFileItem>> folderOnly;
    // A list holding just a folder is not an empty list, so the compare runs instead of stopping
    // with the message seen above.
    folderOnly.push_back(TFTPFileItem::Make("d", "d", true, 0));
    auto list2 = Listing(std::move(folderOnly));
    t.w.WorkerFileList(list2.get());
    t.Find<QPlainTextEdit>("MemoLog")->clear();
    t.w.btnCompareClick();
    // big.bin and zero have no partner left, which makes two differences, while the folder does
    // not count as a remote file.
    QCOMPARE(Report(t).back(), En(msg::CompareDone) + "2 | local=2 remote=0");
  }
};

// The tests need a QApplication for their widgets, which this macro creates before it runs them.
QTEST_MAIN(SitesCompareTest)
#include "sites_compare_test.moc"
