// The two panes as a user meets them, without a server: the order of the
// rows and the column headers, drops onto folder rows, the download folder
// that follows the local pane, the delete question with its answers for the
// rest, and the compare's marks. Commands are recorded, not carried out.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QUrl>
#include <memory>
#include <vector>

#include "lang/catalogue.h"
#include "tests/ui/ui_test_support.h"

using wendmark::TFTPFileItem;
using wendmark::testing::DialogAnswerer;
using wendmark::testing::Listing;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::RowIndex;
using wendmark::testing::RowTexts;
using wendmark::testing::SelectRows;
using wendmark::testing::ViewNamed;
using wendmark::testing::Window;
using wendmark::testing::WriteFile;
namespace msg = wendmark::lang::msg;
namespace fs = std::filesystem;

namespace {

// The English text for a message number, so the tests expect what the catalogue says instead of
// repeating its wording.
QString En(int id) { return QString::fromUtf8(wendmark::lang::MessageTable(id, 0).data()); }

// A file entry for a remote listing. The size becomes part of the row's text: File("a.txt", 50) is
// shown as "a.txt (50B)", and the tests look rows up by that text.
std::unique_ptr<TFTPFileItem> File(const std::string& name, int64_t size) {
  return TFTPFileItem::Make(name, name, false, size);
}
// A folder entry, shown with the mark "[Dir]" in front of its name and without a size.
std::unique_ptr<TFTPFileItem> Folder(const std::string& name) {
  return TFTPFileItem::Make(name, name, true, 0);
}

// A connected window in /pub showing ITEMS.
void ShowRemote(Window& t, std::vector<std::unique_ptr<TFTPFileItem>> items) {
  // The connection makes the window post a list command of its own, so tests that count commands
  // clear posted after this helper.
  t.w.WorkerConnected(true);
  t.w.WorkerDirectory("/pub");
  auto list = Listing(std::move(items));
  t.w.WorkerFileList(list.get());
}

// Drags DATA onto the row shown as TEXT (or below the last row when TEXT is
// empty) and drops it there.
void DropOnto(QAbstractItemView* view, QMimeData* data, const QString& text) {
  // The place for an empty TEXT: halfway across and three pixels above the lower edge. This is
  // below the last row as long as the rows do not fill the pane.
  QPoint at(view->viewport()->width() / 2, view->viewport()->height() - 3);
  if (!text.isEmpty()) {
    const QModelIndex index = RowIndex(view, text);
    // Leaves this helper only. The test is marked as failed but goes on after the call, with no
    // drop made.
    QVERIFY2(index.isValid(), qPrintable("no row " + text));
    at = view->visualRect(index).center();
  }
  // Enter, move and drop follow in the order of a real drag. The move carries the position over
  // the row, so its acceptance is what says that this spot takes the data.
  QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view->viewport(), &enter);
  QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view->viewport(), &move);
  QVERIFY(move.isAccepted());
  QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view->viewport(), &drop);
}

// Clicks the middle of a column's header, as a user does to sort. A second click on the same
// column turns the order round.
void ClickHeader(QAbstractItemView* view, int column) {
  auto* table = qobject_cast<QTableView*>(view);
  QVERIFY2(table != nullptr, "the list has no column headers to click");
  QHeaderView* header = table->horizontalHeader();
  // sectionViewportPosition allows for sideways scrolling, so the point fits the viewport that
  // receives the click.
  const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                  header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

}  // namespace

// Each test builds its own folders and window, fills the remote pane through ShowRemote and then
// acts as the user does, with clicks, keys and drops. What the window wants done is read from
// posted. Since nothing carries the commands out, the remote rows stay the same until a test
// reports another listing.
class PanesTest : public QObject {
  Q_OBJECT

 private slots:
  // The row texts and button labels expected below are English, and the language is shared by the
  // whole process, so it is set before each test.
  void init() { wendmark::lang::SetCurrentLanguage(0); }

  // Parent first, then folders, then files, each by name without case and
  // with numbers in their natural order; the local pane the same.
  void RowsAreSortedByNameThenByTheClickedColumn() {
    PrivateDataFolders folders;
    Window t;
    std::vector<std::unique_ptr<TFTPFileItem>> items;
    // The items come in no useful order, and their sizes all differ, so each column gives an order
    // of its own.
    items.push_back(File("README.txt", 40));
    items.push_back(File("page-10.html", 10));
    items.push_back(Folder("Zed"));
    items.push_back(File("page-2.html", 30));
    items.push_back(File("Page-1.html", 20));
    items.push_back(Folder("docs"));
    items.push_back(File("a.txt", 50));
    items.push_back(File("notes.md", 5));
    ShowRemote(t, std::move(items));
    QAbstractItemView* remote = ViewNamed(t.w, "lvRemote");
    // "docs" stands before "Zed", though a capital Z comes first by character code, and "page-2"
    // before "page-10", because 2 is less than 10.
    const QStringList byName{"[..] Parent folder", "[Dir] docs",         "[Dir] Zed",
                             "a.txt (50B)",        "notes.md (5B)",      "Page-1.html (20B)",
                             "page-2.html (30B)",  "page-10.html (10B)", "README.txt (40B)"};
    QCOMPARE(RowTexts(remote), byName);
    auto* table = qobject_cast<QTableView*>(remote);
    QVERIFY2(table && table->showGrid(), "the remote list shows no grid lines");

    // The files run 5, 10, 20, 30, 40, 50. The folders have no size to tell them apart and keep
    // their order by name.
    ClickHeader(remote, 1);  // size, smallest first; folders stay above files
    QCOMPARE(RowTexts(remote), (QStringList{"[..] Parent folder", "[Dir] docs", "[Dir] Zed", "notes.md (5B)",
                                            "page-10.html (10B)", "Page-1.html (20B)", "page-2.html (30B)",
                                            "README.txt (40B)", "a.txt (50B)"}));
    // The order turns within each group: the files run from 50 down to 5 and "Zed" comes before
    // "docs", but the folders do not sink below the files.
    ClickHeader(remote, 1);  // and largest first, the parent still on top
    QCOMPARE(RowTexts(remote),
             (QStringList{"[..] Parent folder", "[Dir] Zed", "[Dir] docs", "a.txt (50B)", "README.txt (40B)",
                          "page-2.html (30B)", "Page-1.html (20B)", "page-10.html (10B)", "notes.md (5B)"}));
    // Html, then md, then txt, and by name within a type. A newly clicked column starts ascending
    // again, although the size column was descending.
    ClickHeader(remote, 2);  // type, then name
    QCOMPARE(RowTexts(remote), (QStringList{"[..] Parent folder", "[Dir] docs", "[Dir] Zed",
                                            "Page-1.html (20B)", "page-2.html (30B)", "page-10.html (10B)",
                                            "notes.md (5B)", "a.txt (50B)", "README.txt (40B)"}));
    // Back to exactly the order the list had at the start.
    ClickHeader(remote, 0);
    QCOMPARE(RowTexts(remote), byName);

    // The local pane: the same rule over the same names.
    const fs::path here = folders.Home() / "sorted";
    for (const char* name : {"README.txt", "page-10.html", "page-2.html", "Page-1.html", "a.txt", "notes.md"})
      WriteFile(here / name, "x");
    fs::create_directories(here / "Zed");
    fs::create_directories(here / "docs");
    t.w.SetLocalDir(QString::fromStdString(here.string()));
    QAbstractItemView* local = ViewNamed(t.w, "lvLocal");
    // The local rows show bare names without sizes or folder marks, and there is no parent row.
    QCOMPARE(RowTexts(local), (QStringList{"docs", "Zed", "a.txt", "notes.md", "Page-1.html", "page-2.html",
                                           "page-10.html", "README.txt"}));
    auto* localTable = qobject_cast<QTableView*>(local);
    QVERIFY2(localTable && localTable->showGrid(), "the local list shows no grid lines");
  }

  // Local files dropped onto a remote folder's row go into that folder;
  // remote rows dropped onto a local folder's row land in that folder.
  void DropsGoIntoTheFolderUnderThePointer() {
    PrivateDataFolders folders;
    const fs::path here = folders.Home() / "Downloads";
    WriteFile(here / "up.txt", "x");
    fs::create_directories(here / "inner");
    Window t;
    t.w.SetLocalDir(QString::fromStdString(here.string()));
    std::vector<std::unique_ptr<TFTPFileItem>> items;
    items.push_back(Folder("docs"));
    items.push_back(File("a.txt", 3));
    ShowRemote(t, std::move(items));
    QAbstractItemView* remote = ViewNamed(t.w, "lvRemote");
    QAbstractItemView* local = ViewNamed(t.w, "lvLocal");

    // A place to drop on, given by its row text, and the remote folder the upload must name. An
    // empty row text means below the last row.
    struct Case {
      const char* row;
      const char* remoteFolder;
    };
    // Only a folder's row changes the target: "docs" inside "/pub" gives "/pub/docs". A file's row
    // and the empty space mean the current folder, and the parent entry means the one above it,
    // "/".
    const Case cases[] = {
        {"[Dir] docs", "/pub/docs"}, {"a.txt (3B)", "/pub"}, {"", "/pub"}, {"[..] Parent folder", "/"}};
    for (const Case& c : cases) {
      t.posted.clear();
      // Local file URLs are what a file manager puts into a drag.
      QMimeData data;
      data.setUrls({QUrl::fromLocalFile(QString::fromStdString((here / "up.txt").string()))});
      DropOnto(remote, &data, QString::fromLatin1(c.row));
      // One drop makes one upload command; the row's text is printed if it does not.
      QVERIFY2(t.posted.size() == 1, c.row);
      QCOMPARE(t.posted[0]->CmdType, wendmark::ftpUpload);
      QCOMPARE(t.posted[0]->RemotePath, std::string(c.remoteFolder));
    }

    QVERIFY(SelectRows(remote, {"a.txt (3B)"}));
    // mimeData hands the object to the caller, so it is owned here. It serves both drops below.
    std::unique_ptr<QMimeData> rows(remote->model()->mimeData(remote->selectionModel()->selectedIndexes()));
    t.posted.clear();
    DropOnto(local, rows.get(), "inner");
    QCOMPARE(t.posted.size(), size_t{1});
    QCOMPARE(t.posted[0]->CmdType, wendmark::ftpDownload);
    // The target is the folder under the pointer, with a slash at its end, while the pane itself
    // stays in its own folder.
    QCOMPARE(t.posted[0]->LocalPath, (here / "inner").string() + "/");
    QCOMPARE(t.posted[0]->RemotePaths, std::vector<std::string>{"a.txt"});
    t.posted.clear();
    // The same rows below the last row: now the pane's folder is the target.
    DropOnto(local, rows.get(), "");
    QCOMPARE(t.posted.size(), size_t{1});
    QCOMPARE(t.posted[0]->LocalPath, here.string() + "/");
  }

  // "Download to" shows the folder downloads go to: the local pane's.
  void DownloadFolderFieldAndLocalPaneChangeTogether() {
    PrivateDataFolders folders;
    const fs::path here = folders.Home() / "Downloads";
    fs::create_directories(here / "inner");
    const fs::path other = folders.Home() / "Other";
    fs::create_directories(other);
    Window t;
    auto* field = t.Find<QLineEdit>("edtDownloadDir");
    t.w.SetLocalDir(QString::fromStdString(here.string()));
    // Moving the pane from code updates the field too, not just a move by the user.
    QCOMPARE(field->text(), QString::fromStdString(here.string()));

    // Into a folder by a double click in the pane.
    QAbstractItemView* local = ViewNamed(t.w, "lvLocal");
    wendmark::testing::DoubleClickRow(local, "inner");
    QCOMPARE(t.w.LocalDir(), QString::fromStdString((here / "inner").string()));
    QCOMPARE(field->text(), t.w.LocalDir());

    // A folder typed into the field, then Enter: the pane follows.
    field->selectAll();
    // The old path is selected, so the typed one replaces it instead of being added to it.
    QTest::keyClicks(field, QString::fromStdString(other.string()));
    // Enter is what makes the typed folder count; without it the pane and the download target stay
    // where they were.
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(t.w.LocalDir(), QString::fromStdString(other.string()));
    QCOMPARE(t.w.DownloadTargetFolder(), QString::fromStdString(other.string()) + "/");
  }

  // One question per row, with answers for all the rest.
  void DeleteAsksPerRowWithAnswersForTheRest() {
    // The window only records its delete commands, so the three rows remain and each case can
    // select them again.
    PrivateDataFolders folders;
    Window t;
    std::vector<std::unique_ptr<TFTPFileItem>> items;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) items.push_back(File(name, 1));
    ShowRemote(t, std::move(items));
    QAbstractItemView* remote = ViewNamed(t.w, "lvRemote");

    // The answers to the first and to later questions, and the files that must be deleted as a
    // result. NoButton means that no second question is expected.
    struct Case {
      QMessageBox::StandardButton first, second;
      std::vector<std::string> deleted;
    };
    // Yes to all at once takes all three. Yes, then Cancel, deletes a.txt and leaves the other
    // two. No, then Yes to all, skips a.txt and deletes b.txt and c.txt.
    const Case cases[] = {
        {QMessageBox::YesToAll, QMessageBox::NoButton, {"a.txt", "b.txt", "c.txt"}},
        {QMessageBox::Yes, QMessageBox::Cancel, {"a.txt"}},
        {QMessageBox::No, QMessageBox::YesToAll, {"b.txt", "c.txt"}},
    };
    for (const Case& c : cases) {
      QVERIFY(SelectRows(remote, {"a.txt (1B)", "b.txt (1B)", "c.txt (1B)"}));
      t.posted.clear();
      QStringList buttons;
      // The index counts the questions from 0. An unexpected second question in the first case
      // finds no button for NoButton and fails there.
      DialogAnswerer answerer([&](QWidget* dialog, int index) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        QVERIFY(box != nullptr);
        // The labels are collected once, from the first question, without the "&" that marks a
        // shortcut key.
        if (index == 0) {
          for (QAbstractButton* b : box->buttons())
            buttons << b->text().remove(QLatin1Char('&'));  // mnemonics
        }
        QAbstractButton* button = box->button(index == 0 ? c.first : c.second);
        QVERIFY2(button != nullptr, "the question lacks an answer");
        QTest::mouseClick(button, Qt::LeftButton);
      });
      // The questions are all asked and answered inside this click, so the commands can be read as
      // soon as it returns.
      wendmark::testing::Click(t.w, "btnDeleteRemote");
      std::vector<std::string> deleted;
      for (const auto& cmd : t.posted) {
        // Each confirmed row gets a command of its own, in the order of the rows.
        QCOMPARE(cmd->CmdType, wendmark::ftpDelete);
        deleted.push_back(cmd->RemotePath);
      }
      QCOMPARE(deleted, c.deleted);
      for (int id : {msg::BtnDeleteAll, msg::BtnCancelRest})
        QVERIFY2(buttons.contains(En(id)), qPrintable(buttons.join('|')));
    }
  }

  // The compare marks the rows that differ in both panes, until the next
  // listing.
  void CompareMarksTheRowsThatDiffer() {
    PrivateDataFolders folders;
    const fs::path dir = folders.Home() / "cmp";
    // Equal sizes on both sides, 5 bytes here and 5 in the listing. For differs.txt it is 2 bytes
    // here against 5 there, and each side also has a file the other lacks.
    WriteFile(dir / "same.bin", "12345");
    WriteFile(dir / "differs.txt", "xy");
    WriteFile(dir / "local-only.txt", "l");
    Window t;
    t.w.SetLocalDir(QString::fromStdString(dir.string()));
    std::vector<std::unique_ptr<TFTPFileItem>> items;
    items.push_back(File("same.bin", 5));
    items.push_back(File("differs.txt", 5));
    items.push_back(File("remote-only.iso", 9));
    ShowRemote(t, std::move(items));
    wendmark::testing::Click(t.w, "btnCompare");
    QAbstractItemView* remote = ViewNamed(t.w, "lvRemote");
    QAbstractItemView* local = ViewNamed(t.w, "lvLocal");
    // The mark's wording is the row's tooltip; an unmarked row has none and gives an empty string.
    auto mark = [](QAbstractItemView* view, const QString& row) {
      return RowIndex(view, row).data(Qt::ToolTipRole).toString();
    };
    // The catalogue texts are compared without the spaces around them, as the tooltips show them.
    const QString remoteOnly = En(msg::CompareRemoteOnly).trimmed();
    const QString localOnly = En(msg::CompareLocalOnly).trimmed();
    const QString differs = En(msg::CompareSizeDiffers).trimmed();
    QCOMPARE(mark(remote, "remote-only.iso (9B)"), remoteOnly);
    QCOMPARE(mark(remote, "differs.txt (5B)"), differs);
    QCOMPARE(mark(remote, "same.bin (5B)"), QString());
    QCOMPARE(mark(local, "local-only.txt"), localOnly);
    QCOMPARE(mark(local, "differs.txt"), differs);
    QCOMPARE(mark(local, "same.bin"), QString());
    // A marked row is also coloured. The matching row must have no background of its own, so it
    // keeps the list's normal look.
    QVERIFY(RowIndex(remote, "differs.txt (5B)").data(Qt::BackgroundRole).isValid());
    QVERIFY(!RowIndex(remote, "same.bin (5B)").data(Qt::BackgroundRole).isValid());

    std::vector<std::unique_ptr<TFTPFileItem>> again;
    // Still 5 bytes against 2 on the local side, so the mark goes because of the new listing and
    // not because the files now agree.
    again.push_back(File("differs.txt", 5));
    auto list = Listing(std::move(again));
    t.w.WorkerFileList(list.get());
    QCOMPARE(mark(remote, "differs.txt (5B)"), QString());
    // The local pane loses its marks when it is reread itself.
    t.w.RefreshLocalList();
    QCOMPARE(mark(local, "differs.txt"), QString());
  }
};

// Supplies main() with an application object; the .moc include after it is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(PanesTest)
#include "panes_test.moc"
