// The main window's rules, driving the real window (offscreen): the button
// table, the commands it builds, the log, the protocol change, the status
// that refreshes the local pane, Stop, and the language.
#include "client/ui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <fstream>
#include <memory>
#include <vector>

#include "client/ui/startup.h"
#include "client/ui/theme.h"
#include "client/ui/ui_dispatcher.h"
#include "lang/catalogue.h"
#include "settings/ini_file.h"
#include "tests/ui/ui_test_support.h"

using wendmark::TFTPCmdType;
using wendmark::TFTPCommand;
using wendmark::TFTPFileItem;
using wendmark::TFTPListing;
using wendmark::testing::AnswerNextDialog;
using wendmark::testing::ClickMessageBox;
using wendmark::testing::ClickRow;
using wendmark::testing::Listing;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::RowIndex;
using wendmark::testing::RowTexts;
using wendmark::testing::ViewNamed;
using wendmark::testing::Window;
using wendmark::testing::WriteFile;
using wendmark::ui::TForm2;
namespace msg = wendmark::lang::msg;
namespace fs = std::filesystem;

namespace {

// Language 0 is English. The tests compare with the catalogue rather than with typed-out texts, so
// a reworded message does not break them.
QString En(int id) { return QString::fromUtf8(wendmark::lang::MessageTable(id, 0).data()); }
// The same lookup for a given language: in these tests 1 goes with the stored code "ZH-CN" and 2
// with "fr".
QString In(int id, int language) {
  return QString::fromUtf8(wendmark::lang::MessageTable(id, language).data());
}

}  // namespace

// The tests stand in for the worker. They call the window's Worker... methods directly to report a
// connection, a folder, a listing or an outcome, and read the commands the window hands out from
// the posted list of Window. No server is involved and the calls take effect at once, so results
// are checked without waiting. Commands pile up in posted in the order they were given, which is
// why many tests clear it right before the step they look at.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this before each test function. The language is shared by the whole process, so
  // a test that stopped half way would otherwise leave its language to the next one.
  void init() { wendmark::lang::SetCurrentLanguage(0); }

  // Takes one window through its states in order: disconnected, idle, transferring, then idle
  // again by Stop. The same table of buttons is checked at each stage, and the selections made for
  // the idle stage must survive until the last one.
  void ButtonsFollowTheConnectionAndTheSelection() {
    PrivateDataFolders folders;
    Window t;
    // One row per button, with the enabled state expected in each of the three states of the
    // window.
    struct Expect {
      const char* name;
      bool disconnected, idle, transferring;
    };
    // Upload needs a local selection and Download one on the remote side:
    // both are given before the idle row is checked.
    const Expect table[] = {
        {"btnConnect", true, false, false},      {"btnDisconnect", false, true, false},
        {"btnStop", false, false, true},         {"btnNewDir", false, true, false},
        {"btnUpload", false, true, false},       {"btnDownload", false, true, false},
        {"btnDeleteRemote", false, true, false},
    };
    // A new window is disconnected: Connect is the one button of the table that can be used. The
    // button's name is the failure message.
    for (const Expect& e : table) QVERIFY2(t.Enabled(e.name) == e.disconnected, e.name);

    WriteFile(folders.Home() / "Downloads" / "up.txt", "x");
    t.w.SetLocalDir(QString::fromStdString((folders.Home() / "Downloads").string()));
    t.w.WorkerConnected(true);
    // The window asks for a listing by itself as soon as it hears of the connection.
    QCOMPARE(t.posted.back()->CmdType, wendmark::ftpList);
    std::vector<std::unique_ptr<TFTPFileItem>> items;
    items.push_back(TFTPFileItem::Make("a.txt", "a.txt", false, 1234));
    items.push_back(TFTPFileItem::Make("docs", "docs", true, 0));
    auto list = Listing(std::move(items));
    // The window gets a plain pointer; the test keeps the listing, which lives until the test
    // ends.
    t.w.WorkerFileList(list.get());
    QAbstractItemView* remote = ViewNamed(t.w, "lvRemote");
    // Two items and the parent entry, which the window adds.
    QCOMPARE(RowTexts(remote).size(), 3);

    // The parent entry alone does not count as a selection.
    QVERIFY(ClickRow(remote, "[..] Parent folder"));
    QVERIFY(!t.Enabled("btnDownload"));
    QVERIFY(!t.Enabled("btnDeleteRemote"));
    // Control adds to the selection, so the parent entry stays selected beside the file. One real
    // row is enough to enable Download and Delete.
    QVERIFY(ClickRow(remote, "a.txt (1234B)", Qt::ControlModifier));
    // Upload goes by the local pane's selection, so that pane needs a row of its own before the
    // idle column can hold.
    QVERIFY(ClickRow(ViewNamed(t.w, "lvLocal"), "up.txt"));
    for (const Expect& e : table) QVERIFY2(t.Enabled(e.name) == e.idle, e.name);

    // Rows: size and type columns, folders marked.
    QCOMPARE(RowIndex(remote, "a.txt (1234B)", 2).data().toString(), QStringLiteral("TXT"));
    QVERIFY(!RowIndex(remote, "a.txt (1234B)", 1).data().toString().isEmpty());
    QCOMPARE(RowIndex(remote, "[Dir] docs", 2).data().toString(), QStringLiteral("<DIR>"));

    t.w.WorkerTransferBegin();
    // During a transfer Stop is the one button of the table left enabled; even Disconnect is off.
    for (const Expect& e : table) QVERIFY2(t.Enabled(e.name) == e.transferring, e.name);
    QVERIFY(t.Find<QProgressBar>("pbTransfer")->isVisible());

    // Stop: the bar goes and the idle buttons return before the worker says so.
    wendmark::testing::Click(t.w, "btnStop");
    // isHidden tells that the bar itself was hidden, whereas isVisible would also be false because
    // of a hidden parent.
    QVERIFY(t.Find<QProgressBar>("pbTransfer")->isHidden());
    // Upload and Download are enabled again without new clicks, so Stop must leave the selections
    // in both panes alone.
    for (const Expect& e : table) QVERIFY2(t.Enabled(e.name) == e.idle, e.name);
    QCOMPARE(t.posted.back()->CmdType, wendmark::ftpCancel);

    // The download skips the parent entry; a folder goes into Folders.
    QVERIFY(ClickRow(remote, "[..] Parent folder"));
    QVERIFY(ClickRow(remote, "a.txt (1234B)", Qt::ControlModifier));
    QVERIFY(ClickRow(remote, "[Dir] docs", Qt::ControlModifier));
    // Drops the earlier list and cancel commands, so that index 0 is the download.
    t.posted.clear();
    wendmark::testing::Click(t.w, "btnDownload");
    // Files and folders of one selection travel in a single command.
    QCOMPARE(t.posted.size(), size_t{1});
    QCOMPARE(t.posted[0]->RemotePaths, std::vector<std::string>{"a.txt"});
    // Sizes match RemotePaths by position: entry 0 is a.txt with 1234 bytes. Folders carry no size
    // and stand in their own list.
    QCOMPARE(t.posted[0]->RemoteSizes, std::vector<int64_t>{1234});  // what the listing said
    QCOMPARE(t.posted[0]->Folders, std::vector<std::string>{"docs"});
  }

  void ConnectNeedsAUserNameAndTakesAnyPassword() {
    PrivateDataFolders folders;
    Window t;
    // A name made only of spaces counts as no name.
    t.Find<QLineEdit>("edtUsername")->setText("  ");
    QString shown;
    // Arranged before the click, because the box opens inside it. A dialog of another kind leaves
    // the text empty, and the comparison below then fails.
    AnswerNextDialog([&](QWidget* dialog) {
      shown = qobject_cast<QMessageBox*>(dialog) ? qobject_cast<QMessageBox*>(dialog)->text() : QString();
      ClickMessageBox(dialog, QMessageBox::Ok);
    });
    wendmark::testing::Click(t.w, "btnConnect");
    QVERIFY(t.posted.empty());
    QCOMPARE(shown, En(msg::ErrCredentialsRequired));
    // Each log line starts with the time, so only its end is compared.
    QVERIFY(t.LogLines().back().endsWith(En(msg::ErrCredentialsRequired)));

    t.Find<QLineEdit>("edtUsername")->setText(" alice ");
    // An empty password is allowed; the user name alone decides whether the command goes out.
    t.Find<QLineEdit>("edtPassword")->setText("");
    t.Find<QLineEdit>("edtPort")->setText(" 2121 ");
    t.Find<QLineEdit>("edtServer")->setText(" ftp.example.org ");
    wendmark::testing::Click(t.w, "btnConnect");
    // One command in all: the refused first attempt left nothing behind.
    QCOMPARE(t.posted.size(), size_t{1});
    // The spaces around port, user and server are cut off: " 2121 " becomes the number 2121.
    QCOMPARE(t.posted[0]->Port, 2121);
    QCOMPARE(t.posted[0]->Username, std::string("alice"));
    QCOMPARE(t.posted[0]->Server, std::string("ftp.example.org"));
    QCOMPARE(t.posted[0]->RemotePath, std::string("/"));
  }

  void LogKeepsTheLast2000Lines() {
    PrivateDataFolders folders;
    Window t;
    // Lines logged while the window was built would count towards the limit, so the log starts
    // empty here.
    t.Find<QPlainTextEdit>("MemoLog")->clear();
    for (int i = 1; i <= 2001; ++i) t.w.AddLog(QStringLiteral("line %1").arg(i));
    const QStringList lines = t.LogLines();
    QCOMPARE(lines.size(), 2000);
    QVERIFY(lines.first().endsWith(QStringLiteral(": line 2")));
    QVERIFY(lines.last().endsWith(QStringLiteral(": line 2001")));
    // The full form of a line: hours, minutes and seconds with two digits each, a colon, a space
    // and the text.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d: line 2001$"))
                .match(lines.last())
                .hasMatch());
  }

  void ProtocolChangeKeepsEachProtocolsPort() {
    // The settings file before the start, and the port the field must show after the change to
    // SFTP.
    struct Case {
      const char* fileText;
      const char* shown;
    };
    // FTP's port is stored as PortFTP and SFTP's as Port. Without a Port entry the field falls
    // back to 22; with Port=2222 it shows 2222.
    const Case cases[] = {
        {"[Connection]\nPortFTP=21\n", "22"},
        {"[Connection]\nPortFTP=21\nPort=2222\n", "2222"},
    };
    for (const Case& c : cases) {
      // New folders on each pass, so the file of one case cannot reach the next. The file is
      // written before the window exists, because the window reads it while it is built.
      PrivateDataFolders folders;
      WriteFile(folders.SettingsFile(), c.fileText);
      Window t;
      // Typed but not saved yet. The change of protocol must store 2121 under PortFTP before it
      // replaces the field's text.
      t.Find<QLineEdit>("edtPort")->setText("2121");
      // Setting the index emits the combo's change signal, so the window's handler has run by the
      // next line.
      t.Find<QComboBox>("cboProtocol")->setCurrentIndex(1);
      QCOMPARE(t.Find<QLineEdit>("edtPort")->text(), QString::fromLatin1(c.shown));
      const wendmark::settings::IniFile file(folders.SettingsFile());
      QCOMPARE(file.ReadString("Connection", "PortFTP", ""), std::string("2121"));
      QVERIFY(t.LogLines().back().endsWith(En(msg::ProtocolChanged)));
    }
  }

  void UploadAndDownloadTargets() {
    PrivateDataFolders folders;
    const fs::path here = folders.Home() / "Downloads";
    WriteFile(here / "b-file.txt", "b");
    fs::create_directories(here / "a-folder");
    Window t;
    t.w.SetLocalDir(QString::fromStdString(here.string()));
    t.w.WorkerConnected(true);
    // Tells the window which remote folder it is in; the uploads below take "/pub" from it.
    t.w.WorkerDirectory("/pub");
    QAbstractItemView* local = ViewNamed(t.w, "lvLocal");
    local->setFocus();
    // Control+A selects both rows, the file and the folder. The pane needs the focus for the key
    // to act as it does for a user.
    QTest::keyClick(local, Qt::Key_A, Qt::ControlModifier);
    t.posted.clear();
    wendmark::testing::Click(t.w, "btnUpload");
    QCOMPARE(t.posted.size(), size_t{1});
    const TFTPCommand& up = *t.posted[0];
    // Files come before folders in the command, although "a-folder" sorts before "b-file.txt" by
    // name and folders stand first in the pane.
    QCOMPARE(up.LocalPaths,
             (std::vector<std::string>{(here / "b-file.txt").string(), (here / "a-folder").string()}));
    // One target per local path, matched by position, so the folder is repeated: "/pub" for the
    // file and "/pub" for the folder.
    QCOMPARE(up.RemotePaths, (std::vector<std::string>{"/pub", "/pub"}));
    // The count in the log takes in the folder: one file and one folder make "2 files".
    QVERIFY(t.LogLines().back().endsWith(QStringLiteral("Upload 2 files -> /pub")));

    // Downloads land in the folder the local pane shows, not the typed one.
    t.Find<QLineEdit>("edtDownloadDir")->setText("/somewhere/else");
    // A text merely set in the field has no effect on the target. The result ends with a slash, so
    // a file name can be appended directly.
    QCOMPARE(t.w.DownloadTargetFolder(), QString::fromStdString(here.string()) + "/");
  }

  // The end of a download refreshes the local pane, told by the worker's
  // outcome, never by the status text (which is in whatever language).
  void DownloadEndRefreshesTheLocalPane() {
    PrivateDataFolders folders;
    const fs::path here = folders.Home() / "Downloads";
    fs::create_directories(here);
    Window t;
    t.w.SetLocalDir(QString::fromStdString(here.string()));
    QAbstractItemView* local = ViewNamed(t.w, "lvLocal");
    // Unlike the remote list, the local pane has no parent row, so an empty folder shows no rows
    // at all.
    QCOMPARE(RowTexts(local).size(), 0);
    // Written after the pane read the folder. From here the row count shows whether the pane was
    // reread: 0 means not yet, 1 means it was.
    WriteFile(here / "arrived.bin", "x");
    // The very text that belongs to a finished download. It must reach the label but must not
    // cause a refresh.
    t.w.WorkerStatus(En(msg::StatusDownloadComplete));
    QCOMPARE(RowTexts(local).size(), 0);
    QCOMPARE(t.Find<QLabel>("lblStatus")->text(), En(msg::StatusDownloadComplete));
    wendmark::TCommandOutcome listed;
    // The end of a listing changes nothing on the local disk, so the pane stays as it is.
    listed.Kind = wendmark::ftpList;
    t.w.WorkerCommandEnded(listed);
    QCOMPARE(RowTexts(local).size(), 0);
    wendmark::TCommandOutcome downloaded;
    downloaded.Kind = wendmark::ftpDownload;
    // Tells the window that the command changed the local folder, which is what the refresh
    // depends on here.
    downloaded.LocalChanged = true;
    t.w.WorkerCommandEnded(downloaded);
    QCOMPARE(RowTexts(local).size(), 1);
    // A stopped download wrote a part: it is shown too.
    WriteFile(here / "second.bin", "x");
    // The same outcome with only its result changed: LocalChanged is still set, so the second file
    // must show up, giving 2 rows.
    downloaded.Result = wendmark::TCommandResult::Stopped;
    t.w.WorkerCommandEnded(downloaded);
    QCOMPARE(RowTexts(local).size(), 2);
  }

  void LanguagePicksAndTheStoredCode() {
    PrivateDataFolders folders;
    // The code is in capitals with a space on each side, and must still pick language 1.
    WriteFile(folders.SettingsFile(), "[Settings]\nLanguage= ZH-CN \n");
    {
      Window t;
      // Building the window is enough to set the language for the whole process, not just for its
      // own controls.
      QCOMPARE(wendmark::lang::CurrentLanguage(), 1);
      QCOMPARE(t.Find<QPushButton>("btnConnect")->text(), In(msg::BtnConnect, 1));
      QCOMPARE(t.Find<QComboBox>("cboLanguage")->currentIndex(), 1);
      const auto* tabs = t.Find<QTabWidget>("PageControl");
      QCOMPARE(tabs->tabText(0), In(msg::TabMain, 1));
      QVERIFY(t.w.windowTitle().startsWith(In(msg::AppTitle, 1) + " v"));
      // Picking the current language changes nothing, not even the file.
      const auto before = fs::last_write_time(folders.SettingsFile());
      t.w.SelectLanguage(1);
      // An unchanged time of last writing shows that the file was not written at all, not even
      // with equal content.
      QCOMPARE(fs::last_write_time(folders.SettingsFile()), before);
      const wendmark::settings::IniFile file(folders.SettingsFile());
      // The spelling "ZH-CN" is still the user's own, so reading the code at the start did not
      // rewrite it either.
      QCOMPARE(file.ReadString("Settings", "Language", ""), std::string("ZH-CN"));

      // French: the port's label is the colon, the speed limit typed in
      // stays, and the file holds the new code at once.
      t.Find<QLineEdit>("edtSpeed")->setText("250");
      // Works like a pick by the user: the change signal runs the window's handler, which
      // retranslates the controls and saves the code.
      t.Find<QComboBox>("cboLanguage")->setCurrentIndex(2);
      QCOMPARE(wendmark::lang::CurrentLanguage(), 2);
      QCOMPARE(t.Find<QLabel>("lblPort")->text(), QStringLiteral(" :"));
      QCOMPARE(t.Find<QLineEdit>("edtSpeed")->text(), QStringLiteral("250"));
      // The IniFile object was made before the change and still gives the new code, so ReadString
      // follows the file as it is now.
      QCOMPARE(file.ReadString("Settings", "Language", ""), std::string("fr"));
      // Fixed English texts stay.
      QCOMPARE(t.Find<QLabel>("lblProtocol")->text(), QStringLiteral("Protocol"));
      QCOMPARE(t.Find<QCheckBox>("chkResume")->text(), In(msg::ChkResume, 2));
    }
    wendmark::lang::SetCurrentLanguage(0);
  }

  // A settings file too large to read: the log says so at the start, the
  // fields keep their defaults, and the close says that nothing was saved
  // instead of writing the defaults over the file.
  void AnOversizedSettingsFileIsReportedAndKeptAtTheClose() {
    PrivateDataFolders folders;
    // The entries stand at the very top, so a reader that took just the first part of the file
    // would still find big.example and bob. The ";" turns the long filler into a comment line.
    std::string text = "[Connection]\nServer=big.example\nUser=bob\n;";
    // The filler alone is 16 MiB, or 16777216 bytes. The lines before it and the line end push the
    // file just over the limit.
    text.append(16 * 1024 * 1024, 'x');
    text += "\n";
    WriteFile(folders.SettingsFile(), text);
    const QString path = QString::fromStdString(folders.SettingsFile().string());
    QString closing;
    {
      Window t;
      // The field must hold its default, not the value from the file.
      QVERIFY(t.Find<QLineEdit>("edtServer")->text() != QStringLiteral("big.example"));
      QVERIFY(t.Find<QLineEdit>("edtUsername")->text().isEmpty());
      // Searches the whole log, since the message need not be the last line written at the start.
      // It must name both the file and the limit.
      bool said = false;
      for (const QString& line : t.LogLines())
        said = said || (line.contains(path) && line.contains("16 MiB"));
      QVERIFY2(said, qPrintable(t.LogLines().join('\n')));
      // A changed field gives the close something it would normally save.
      t.Find<QLineEdit>("edtServer")->setText("typed.example");
      // Arranged before the close, because the message box opens inside it.
      AnswerNextDialog([&](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        closing = box ? box->text() : QStringLiteral("not a message box");
        ClickMessageBox(dialog, QMessageBox::Ok);
      });
      // The block ends right after this, so the window is also destroyed before the file is
      // compared. A write from either step would be noticed.
      t.w.close();
    }
    QVERIFY2(closing.contains(path) && closing.contains("16 MiB"), qPrintable(closing));
    std::ifstream in(folders.SettingsFile(), std::ios::binary);
    const std::string after{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The file must match byte for byte; "typed.example" must not have reached it.
    QVERIFY2(after == text, "the settings file changed at the close");
  }

  // These are private slots too, so Qt Test runs them like the ones above; their bodies follow the
  // class.
  void KeysAndDragsUseTheSameCommands();
  void ThemeColoursByKindOfControl();
  void StartupErrorFile();
  void DispatcherNeverReachesAGoneWindow();
};

// Keys and drags beyond the buttons: Enter and Backspace in both panes,
// Delete on the remote one, remote rows dragged onto the local pane.
void MainWindowTest::KeysAndDragsUseTheSameCommands() {
  PrivateDataFolders folders;
  const fs::path here = folders.Home() / "Downloads";
  fs::create_directories(here / "inner");
  Window t;
  t.w.SetLocalDir(QString::fromStdString(here.string()));
  t.w.WorkerConnected(true);
  t.w.WorkerDirectory("/pub");
  std::vector<std::unique_ptr<TFTPFileItem>> items;
  items.push_back(TFTPFileItem::Make("a.txt", "a.txt", false, 3));
  items.push_back(TFTPFileItem::Make("docs", "docs", true, 0));
  auto list = Listing(std::move(items));
  t.w.WorkerFileList(list.get());
  QAbstractItemView* remote = ViewNamed(t.w, "lvRemote");
  QAbstractItemView* local = ViewNamed(t.w, "lvLocal");
  // Removes the list command that the connection posted, so the indices below count from the first
  // key press.
  t.posted.clear();

  QVERIFY(ClickRow(remote, "[Dir] docs"));
  // Both keys only post commands. The pane keeps showing the same rows, because no worker answers
  // with a new folder.
  QTest::keyClick(remote, Qt::Key_Return);
  QTest::keyClick(remote, Qt::Key_Backspace);
  QCOMPARE(t.posted.size(), size_t{2});
  QCOMPARE(t.posted[0]->CmdType, wendmark::ftpChangeDir);
  // The folder is sent as its plain name and the way up as "..", not as a full path such as
  // "/pub/docs".
  QCOMPARE(t.posted[0]->RemotePath, std::string("docs"));
  QCOMPARE(t.posted[1]->RemotePath, std::string(".."));

  // Delete asks once per row; No to every question posts nothing.
  QVERIFY(ClickRow(remote, "a.txt (3B)"));
  AnswerNextDialog([](QWidget* dialog) { ClickMessageBox(dialog, QMessageBox::No); });
  QTest::keyClick(remote, Qt::Key_Delete);
  // Still the two commands from Enter and Backspace, so the refused delete added nothing.
  QCOMPARE(t.posted.size(), size_t{2});
  QVERIFY(t.LogLines().back().endsWith(QStringLiteral("[i] nothing selected to delete")));

  // Remote rows dropped onto the local pane, below its rows, download into
  // its folder.
  std::unique_ptr<QMimeData> rows(remote->model()->mimeData(remote->selectionModel()->selectedIndexes()));
  // Three pixels above the lower edge, beneath the pane's single row, so the drop means the pane's
  // own folder rather than "inner".
  const QPoint below(local->viewport()->width() / 2, local->viewport()->height() - 3);
  // The event only borrows the data. mimeData hands its object to the caller, so the unique_ptr
  // has to keep it until the drop is done.
  QDragEnterEvent enter(below, Qt::CopyAction, rows.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(local->viewport(), &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(QPointF(below), Qt::CopyAction, rows.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(local->viewport(), &drop);
  // sendEvent returns after the drop was handled, so the download is already recorded as the third
  // command.
  QCOMPARE(t.posted.size(), size_t{3});
  QCOMPARE(t.posted[2]->CmdType, wendmark::ftpDownload);
  QCOMPARE(t.posted[2]->RemotePaths, std::vector<std::string>{"a.txt"});
  // The size from the listing travels with a drag just as it does with the Download button.
  QCOMPARE(t.posted[2]->RemoteSizes, std::vector<int64_t>{3});
  QCOMPARE(t.posted[2]->LocalPath, here.string() + "/");

  // In the local pane: Enter opens the folder, Backspace goes back up.
  QVERIFY(ClickRow(local, "inner"));
  QTest::keyClick(local, Qt::Key_Return);
  // The local pane moves at once, without a command or a worker, so the folder can be read right
  // after the key.
  QCOMPARE(t.w.LocalDir(), QString::fromStdString((here / "inner").string()));
  QTest::keyClick(local, Qt::Key_Backspace);
  QCOMPARE(t.w.LocalDir(), QString::fromStdString(here.string()));
}

// Builds one control of each kind in a plain widget, applies the theme once to the top and then
// reads the palettes back. The controls are children of the window, which deletes them.
void MainWindowTest::ThemeColoursByKindOfControl() {
  QWidget window;
  auto* memo = new QPlainTextEdit(&window);
  auto* combo = new QComboBox(&window);
  auto* group = new QGroupBox(&window);
  auto* label = new QLabel(&window);
  auto* button = new QPushButton(&window);
  auto* check = new QCheckBox(&window);
  auto* tree = new QTreeWidget(&window);
  // Taken before the theme runs, as the baseline that shows the tree's field colour is left alone.
  const QPalette treeBefore = tree->palette();
  wendmark::ui::TTheme::Apply(&window);
  using wendmark::ui::TTheme;
  QCOMPARE(window.palette().color(QPalette::Window), TTheme::kBackground);
  QCOMPARE(memo->palette().color(QPalette::Base), TTheme::kField);
  // A combo box has a field colour of its own, separate from that of the memo.
  QCOMPARE(combo->palette().color(QPalette::Base), TTheme::kDropDownField);
  QCOMPARE(group->palette().color(QPalette::WindowText), TTheme::kAccent);
  // A group box paints its own background, while a label lets the one beneath it show through.
  QVERIFY(group->autoFillBackground());
  QCOMPARE(label->palette().color(QPalette::WindowText), TTheme::kText);
  QVERIFY(!label->autoFillBackground());
  QCOMPARE(button->palette().color(QPalette::ButtonText), TTheme::kAccent);
  QCOMPARE(check->palette().color(QPalette::WindowText), TTheme::kText);
  QCOMPARE(tree->palette().color(QPalette::Base), treeBefore.color(QPalette::Base));
  // A disabled button still looks disabled.
  QVERIFY(button->palette().color(QPalette::Disabled, QPalette::ButtonText) != TTheme::kAccent);
  wendmark::ui::TTheme::Apply(nullptr);  // nothing for no window
}

void MainWindowTest::StartupErrorFile() {
  PrivateDataFolders folders;
  // The earlier file must be replaced, not added to; the comparison of the whole text below would
  // show any rest of it.
  std::ofstream(folders.Root() / "startup_err.txt") << "older text that must go";
  wendmark::ui::WriteStartupError(folders.Root(), std::runtime_error("no display"));
  // Binary mode, so the "\r\n" at the end is seen as written; a text-mode read on Windows would
  // turn it into "\n".
  std::ifstream in(folders.Root() / "startup_err.txt", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The form is the exception's type, a colon, its message and one line end.
  QCOMPARE(text, std::string("std::runtime_error: no display\r\n"));
}

// The worker may outlive the window (given up on at close): what it still
// reports is dropped, whether queued before the window went or after.
void MainWindowTest::DispatcherNeverReachesAGoneWindow() {
  // Declared before the dispatcher, since the functions handed over refer to it and it has to
  // outlive them.
  int ran = 0;
  wendmark::UiDispatcher dispatcher;
  {
    wendmark::ui::UiDispatchReceiver receiver;
    // Kept in the outer variable, so the dispatcher outlives the receiver as a worker's copy
    // would.
    dispatcher = receiver.Dispatcher();
    dispatcher([&] { ++ran; });
    // Runs what was queued. After this the counter is 1, which proves that the dispatcher works
    // while its receiver lives.
    QCoreApplication::processEvents();
    QCOMPARE(ran, 1);
    dispatcher([&] { ++ran; });  // queued, never run: the receiver goes first
  }
  // The receiver is gone by now. The call itself must do no harm, and its function must not run.
  dispatcher([&] { ++ran; });
  // Gives both leftovers their chance: the function queued before the receiver went and the one
  // handed over after. The counter stays at 1.
  QCoreApplication::processEvents();
  QCOMPARE(ran, 1);
}

// Supplies main() with an application object. The .moc include after it brings in the generated
// code for the Q_OBJECT class defined in this .cpp file.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
