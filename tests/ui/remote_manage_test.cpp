// The remote pane's file management as a user meets it, without a server:
// F2 and the context menu's Rename (a taken name asks before a file is
// replaced, and a folder is never), Permissions (a value that is not octal
// is said and asked again), Copy path, and Delete of a folder with
// everything in it, which Stop can end. Commands are recorded, not carried
// out.
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <vector>

#include "lang/catalogue.h"
#include "tests/ui/ui_test_support.h"

using wendmark::TFTPFileItem;
using wendmark::testing::DialogAnswerer;
using wendmark::testing::Listing;
using wendmark::testing::RowIndex;
using wendmark::testing::SelectRows;
using wendmark::testing::ViewNamed;
using wendmark::testing::Window;
namespace msg = wendmark::lang::msg;

namespace {

QString En(int id, const std::string& arg) {
  return QString::fromStdString(wendmark::lang::Format(wendmark::lang::MessageTable(id, 0), arg));
}

// A connected window in /pub with a.txt, b.txt and the folder docs.
void ShowRemote(Window& t) {
  std::vector<std::unique_ptr<TFTPFileItem>> items;
  items.push_back(TFTPFileItem::Make("a.txt", "a.txt", false, 1));
  items.push_back(TFTPFileItem::Make("b.txt", "b.txt", false, 1));
  items.push_back(TFTPFileItem::Make("docs", "docs", true, 0));
  t.w.WorkerConnected(true);
  t.w.WorkerDirectory("/pub");
  auto list = Listing(std::move(items));
  t.w.WorkerFileList(list.get());
  t.posted.clear();
}

// Types `text` into an input dialog's field and presses Return.
void Type(QWidget* dialog, const QString& text) {
  auto* edit = dialog->findChild<QLineEdit*>();
  QVERIFY(edit != nullptr);
  edit->selectAll();
  QTest::keyClicks(edit, text);
  QTest::keyClick(edit, Qt::Key_Return);
}

// Opens the context menu on the row shown as `row` and clicks `action`.
void MenuClick(QAbstractItemView* view, const QString& row, const char* action) {
  const QModelIndex index = RowIndex(view, row);
  QVERIFY2(index.isValid(), qPrintable("no row " + row));
  const QPoint at = view->visualRect(index).center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
  QApplication::sendEvent(view->viewport(), &event);
  auto* menu = view->window()->findChild<QMenu*>(QStringLiteral("RemoteMenu"));
  QVERIFY(menu != nullptr);
  QVERIFY(QTest::qWaitForWindowExposed(menu));
  QAction* item = menu->findChild<QAction*>(QString::fromLatin1(action));
  QVERIFY2(item != nullptr && item->isEnabled(), action);
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
}

}  // namespace

class RemoteManageTest : public QObject {
  Q_OBJECT

 private slots:
  void F2RenamesAndATakenNameIsAskedAbout() {
    Window t;
    ShowRemote(t);
    QAbstractItemView* remote = ViewNamed(t.w, "lvRemote");
    struct Case {
      QString typed;
      int replaceAnswer;  // the replace question's button, or 0 when none is due
      bool posted;
      bool replace;
    } cases[] = {
        {"c.txt", 0, true, false},
        {"b.txt", QMessageBox::Yes, true, true},
        {"b.txt", QMessageBox::No, false, false},
        {"docs", 0, false, false},  // a folder is never replaced
    };
    for (const Case& c : cases) {
      t.posted.clear();
      QStringList asked;
      QVERIFY(SelectRows(remote, {"a.txt (1B)"}));
      DialogAnswerer answers([&](QWidget* dialog, int) {
        asked << dialog->objectName();
        if (dialog->objectName() == "RenameDialog") {
          QCOMPARE(dialog->findChild<QLineEdit*>()->text(), QStringLiteral("a.txt"));
          Type(dialog, c.typed);
        } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
          QCOMPARE(box->text(), En(msg::RenameReplaceQuestion, "b.txt"));
          // No is the default: Return keeps the file.
          if (c.replaceAnswer == QMessageBox::No) {
            QTest::keyClick(box, Qt::Key_Return);
          } else {
            QTest::mouseClick(box->button(static_cast<QMessageBox::StandardButton>(c.replaceAnswer)),
                              Qt::LeftButton);
          }
        }
      });
      QTest::keyClick(remote, Qt::Key_F2);
      QCOMPARE(asked.value(0), QStringLiteral("RenameDialog"));
      QCOMPARE(asked.size(), c.replaceAnswer != 0 ? 2 : 1);
      QCOMPARE(t.posted.size(), c.posted ? size_t{1} : size_t{0});
      if (c.posted) {
        QCOMPARE(t.posted[0]->CmdType, wendmark::ftpRename);
        QCOMPARE(t.posted[0]->RemotePath, std::string("a.txt"));
        QCOMPARE(QString::fromStdString(t.posted[0]->NewPath), c.typed);
        QCOMPARE(t.posted[0]->Replace, c.replace);
      }
    }
    QVERIFY(t.LogLines().join('\n').contains(En(msg::RenameTargetExists, "docs")));
  }

  void PermissionsFromTheMenuAskAgainAfterAValueThatIsNotOctal() {
    Window t;
    ShowRemote(t);
    QAbstractItemView* remote = ViewNamed(t.w, "lvRemote");
    QStringList asked;
    DialogAnswerer answers([&](QWidget* dialog, int index) {
      asked << dialog->objectName();
      if (dialog->objectName() == "PermissionsInvalid") {
        QTest::keyClick(dialog, Qt::Key_Return);
      } else {
        Type(dialog, index == 0 ? QStringLiteral("9z") : QStringLiteral("0640"));
      }
    });
    MenuClick(remote, "b.txt (1B)", "actRemotePermissions");
    QCOMPARE(asked, (QStringList{"PermissionsDialog", "PermissionsInvalid", "PermissionsDialog"}));
    QCOMPARE(t.posted.size(), size_t{1});
    QCOMPARE(t.posted[0]->CmdType, wendmark::ftpSetPermissions);
    QCOMPARE(t.posted[0]->RemotePath, std::string("b.txt"));
    QCOMPARE(t.posted[0]->Permissions, 0640);
  }

  void CopyPathPutsTheRowsPathsOnTheClipboard() {
    Window t;
    ShowRemote(t);
    MenuClick(ViewNamed(t.w, "lvRemote"), "a.txt (1B)", "actRemoteCopyPath");
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("/pub/a.txt"));
  }

  void AFolderIsDeletedWithEverythingInItAndStopCanEndIt() {
    Window t;
    ShowRemote(t);
    QAbstractItemView* remote = ViewNamed(t.w, "lvRemote");
    QVERIFY(SelectRows(remote, {"[Dir] docs"}));
    QString question;
    DialogAnswerer answers([&](QWidget* dialog, int) {
      auto* box = qobject_cast<QMessageBox*>(dialog);
      QVERIFY(box != nullptr);
      question = box->text();
      QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    });
    QTest::keyClick(remote, Qt::Key_Delete);
    QCOMPARE(question, En(msg::DeleteTreeQuestion, "docs"));
    QCOMPARE(t.posted.size(), size_t{1});
    QCOMPARE(t.posted[0]->CmdType, wendmark::ftpDeleteTree);
    QCOMPARE(t.posted[0]->RemotePath, std::string("docs"));
    // While it runs, Stop is offered and the pane's actions wait.
    QVERIFY(t.Enabled("btnStop"));
    QVERIFY(!t.Enabled("btnDeleteRemote"));
    t.posted.clear();
    QTest::mouseClick(t.Find<QPushButton>("btnStop"), Qt::LeftButton);
    QCOMPARE(t.posted.size(), size_t{1});
    QCOMPARE(t.posted[0]->CmdType, wendmark::ftpCancel);
    wendmark::TCommandOutcome ended;
    ended.Kind = wendmark::ftpDeleteTree;
    ended.Result = wendmark::TCommandResult::Stopped;
    t.w.WorkerCommandEnded(ended);
    QVERIFY(!t.Enabled("btnStop"));
  }
};

QTEST_MAIN(RemoteManageTest)
#include "remote_manage_test.moc"
