// The Sites dialog driven through its controls: the whole connection kept
// and edited through its boxes, Use, Delete's question, a password that
// cannot be opened, the import and the server field's SSH host aliases.
#include "client/ui/sites_dialog.h"

#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStringListModel>
#include <QTest>
#include <QTreeWidget>
#include <fstream>

#include "lang/catalogue.h"
#include "settings/data_locations.h"
#include "settings/ini_file.h"
#include "settings/password.h"
#include "tests/ui/ui_test_support.h"

using wendmark::ftpConnect;
using wendmark::settings::IniFile;
using wendmark::settings::SitesFilePath;
using wendmark::testing::AnswerNextDialog;
using wendmark::testing::Click;
using wendmark::testing::ClickMessageBox;
using wendmark::testing::ClickRow;
using wendmark::testing::DialogAnswerer;
using wendmark::testing::PrivateDataFolders;
using wendmark::testing::Window;
using wendmark::testing::WriteFile;
using wendmark::ui::TForm3;
namespace msg = wendmark::lang::msg;
namespace fs = std::filesystem;

namespace {

// Takes the text from table 0, the number init() also selects as the current language, so the
// result can be compared with what a dialog shows.
QString En(int id) { return QString::fromUtf8(wendmark::lang::MessageTable(id, 0).data()); }

QListWidget* SiteList(QWidget* sites) { return sites->findChild<QListWidget*>("lbSites"); }

// Opens the Sites dialog with the window's button, runs INSIDE on it and
// closes it if INSIDE left it open.
void WithSites(Window& t, const std::function<void(TForm3*)>& inside) {
  // The answer has to be armed before the click below that opens the dialog. The lambda holds its
  // own copy of inside, while the lambdas the tests pass in often capture locals by reference, so
  // they count on the dialog being finished when WithSites returns.
  AnswerNextDialog([inside](QWidget* dialog) {
    auto* sites = qobject_cast<TForm3*>(dialog);
    // Some other dialog came up. It is rejected first because QFAIL returns from this lambda at
    // once, and nothing after it would close that dialog.
    if (!sites) {
      qobject_cast<QDialog*>(dialog)->reject();
      QFAIL("expected the Sites dialog");
    }
    // Questions the dialog asks are answered by DialogAnswerers, which
    // must not take the dialog itself for one.
    sites->setProperty("answered", true);
    inside(sites);
    // A failed QVERIFY or QCOMPARE in inside returns only from that function, so control still
    // gets here and the dialog is closed. After Use the dialog is already hidden and reject() is
    // skipped.
    if (sites->isVisible()) sites->reject();
  });
  Click(t.w, "btnSites");
}

// Presses the real Ok button instead of calling accept(), so whatever the dialog ties to the
// button runs too. A failed QVERIFY returns from this helper alone; the caller carries on.
void ClickOk(QWidget* dialog) {
  auto* buttons = dialog->findChild<QDialogButtonBox*>();
  QVERIFY(buttons != nullptr);
  QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// HOME pointed at a folder of the test's while it lives.
class HomeAt {
 public:
  // old_ is read in the initializer list, before the body overwrites HOME, so the destructor has
  // the earlier value to put back.
  explicit HomeAt(const fs::path& folder) : old_(qgetenv("HOME")) {
    qputenv("HOME", QByteArray::fromStdString(folder.string()));
  }
  ~HomeAt() { qputenv("HOME", old_); }

 private:
  QByteArray old_;
};

std::string Key(const char* site, const char* key) {
  return IniFile(SitesFilePath()).ReadString(site, key, "<none>");
}

// A sitemanager.xml as the other client writes it: Home and Work are names
// the sites file holds already.
constexpr const char* kSiteManager = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>
<FileZilla3 version="3.60.2" platform="*nix">
  <Servers>
    <Server>
      <Host>home.example.org</Host><Port>2121</Port><Protocol>0</Protocol><Type>0</Type>
      <User>hanna</User><Pass encoding="base64">aG9tZS1wdw==</Pass><Logontype>1</Logontype><Name>Home</Name>
    </Server>
    <Server>
      <Host>work.example.org</Host><Port>22</Port><Protocol>1</Protocol><User>wim</User>
      <Logontype>1</Logontype><Name>Work</Name>
    </Server>
    <Server>
      <Host>fresh.example.org</Host><Protocol>0</Protocol><User>fred</User>
      <Pass encoding="base64">ZnJlc2g=</Pass><Logontype>1</Logontype><Name>Fresh</Name>
    </Server>
  </Servers>
</FileZilla3>
)";

}  // namespace

// Each test creates its PrivateDataFolders before it asks for SitesFilePath() or builds a Window,
// and as the first local it is destroyed last. Keep that order in new tests, so that the window
// and the test work on the same sites file.
class SitesDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls init() before each test function. The tests compare literal English texts, so
  // none may depend on a language left set by another.
  void init() { wendmark::lang::SetCurrentLanguage(0); }

  // Add takes the window's protocol; each edit shows what the one before
  // saved, and the boxes offer the TLS mode and the key file only where the
  // protocol uses them.
  void TheWholeConnectionRoundTripsThroughEdit() {
    PrivateDataFolders folders;
    Window t;
    // The protocol is chosen before the port is typed, the same order Use keeps, so that a change
    // of protocol cannot disturb the 2222.
    t.Find<QComboBox>("cboProtocol")->setCurrentIndex(1);
    t.Find<QLineEdit>("edtServer")->setText("sftp.example.org");
    t.Find<QLineEdit>("edtPort")->setText("2222");
    t.Find<QLineEdit>("edtUsername")->setText("carol");
    WithSites(t, [](TForm3* sites) {
      // Armed inside the Sites dialog and before btnAdd is clicked, because the name prompt opens
      // during that click.
      AnswerNextDialog([](QWidget* input) {
        qobject_cast<QInputDialog*>(input)->setTextValue("Box");
        qobject_cast<QInputDialog*>(input)->accept();
      });
      Click(*sites, "btnAdd");
    });
    QCOMPARE(Key("Box", "Protocol"), std::string("1"));
    QCOMPARE(Key("Box", "Port"), std::string("2222"));
    // No key file was given, and the key must then be absent, not stored as an empty value.
    QCOMPARE(Key("Box", "KeyFile"), std::string("<none>"));

    // A site of an earlier version: no protocol.
    IniFile(SitesFilePath()).WriteString("Old", "Host", "old.example.org");
    // One edit of the site: the values put into the boxes, which boxes must then be enabled, and
    // the Protocol value expected in the file afterwards.
    struct Step {
      int protocol;  // -1: the box left empty
      int tls;
      QString keyFile, startFolder;
      bool tlsEnabled, keyEnabled;
      const char* protocolKey;  // as stored
    };
    // The first step leaves the protocol unset, so no Protocol key may appear. The second moves to
    // SFTP with a key file. The third goes back to protocol 0 and empties both text fields, which
    // must remove KeyFile and StartFolder from the file again.
    const Step steps[] = {
        {-1, 1, "", "/pub", true, false, "<none>"},
        {1, 1, "/keys/id_ed25519", "/srv/files", false, true, "1"},
        {0, 2, "", "", true, false, "0"},
    };
    // What the edit dialog should show when it opens. It starts as a site with only a Host: no
    // protocol (index -1), TLS 0 and empty texts. Only the first four members are compared; the
    // others just fill the struct.
    Step shown{-1, 0, "", "", true, false, ""};
    for (const Step& step : steps) {
      WithSites(t, [&](TForm3* sites) {
        QVERIFY(ClickRow(SiteList(sites), "Old"));
        AnswerNextDialog([&](QWidget* edit) {
          auto* protocol = edit->findChild<QComboBox*>("cboSiteProtocol");
          auto* tls = edit->findChild<QComboBox*>("cboSiteTLS");
          auto* keyFile = edit->findChild<QLineEdit*>("edtSiteKeyFile");
          auto* startFolder = edit->findChild<QLineEdit*>("edtSiteStartFolder");
          QCOMPARE(protocol->currentIndex(), shown.protocol);
          QCOMPARE(tls->currentIndex(), shown.tls);
          QCOMPARE(keyFile->text(), shown.keyFile);
          QCOMPARE(startFolder->text(), shown.startFolder);
          QCOMPARE(protocol->itemText(1), QStringLiteral("SFTP"));
          QCOMPARE(tls->itemText(1), QStringLiteral("Explicit (AUTH TLS)"));
          protocol->setCurrentIndex(step.protocol);
          tls->setCurrentIndex(step.tls);
          // Checked before OK is pressed: the boxes must follow the protocol as soon as it
          // changes, not only when the site is opened again.
          QCOMPARE(tls->isEnabled(), step.tlsEnabled);
          QCOMPARE(keyFile->isEnabled(), step.keyEnabled);
          QCOMPARE(edit->findChild<QPushButton*>("btnSiteKeyFile")->isEnabled(), step.keyEnabled);
          // setText() works on a disabled field as well. The third step needs this, as it clears
          // /keys/id_ed25519 after protocol 0 has disabled the box.
          keyFile->setText(step.keyFile);
          startFolder->setText(step.startFolder);
          ClickOk(edit);
        });
        Click(*sites, "btnEdit");
      });
      QCOMPARE(Key("Old", "Protocol"), std::string(step.protocolKey));
      // The TLS mode is stored even when its box is disabled: the second step selects SFTP and
      // still expects TLS to be 1.
      QCOMPARE(Key("Old", "TLS"), std::to_string(step.tls));
      QCOMPARE(Key("Old", "KeyFile"),
               step.keyFile.isEmpty() ? std::string("<none>") : step.keyFile.toStdString());
      QCOMPARE(Key("Old", "StartFolder"),
               step.startFolder.isEmpty() ? std::string("<none>") : step.startFolder.toStdString());
      // The values just saved become the expectation for the next opening. The third pass, for
      // example, must first find protocol 1, /keys/id_ed25519 and /srv/files before it changes
      // them.
      shown = step;
    }
  }

  // Use fills the fields, the protocol before the port so that the site's
  // port stays, and connects; a site without a protocol leaves the window's.
  void UseSetsTheProtocolAndConnects() {
    struct Case {
      const char* site;
      const char* protocol;  // nullptr: not stored
      const char* port;
      const char* tls;
      bool byEnter;
      int protocolAfter, tlsAfter;
    };
    // The window starts on protocol 1 in both cases. "Old" stores none, so 1 must remain with port
    // 2121. "Ftps" stores 0, so the window has to switch and still end with port 990. The second
    // case also uses Return in place of the button.
    const Case cases[] = {
        {"Old", nullptr, "2121", "0", false, 1, 0},
        {"Ftps", "0", "990", "2", true, 0, 2},
    };
    for (const Case& c : cases) {
      PrivateDataFolders folders;
      IniFile file(SitesFilePath());
      file.WriteString(c.site, "Host", "h.example.org");
      file.WriteString(c.site, "Port", c.port);
      file.WriteString(c.site, "User", "u");
      file.WriteString(c.site, "TLS", c.tls);
      if (c.protocol) file.WriteString(c.site, "Protocol", c.protocol);
      Window t;
      t.Find<QComboBox>("cboProtocol")->setCurrentIndex(1);
      WithSites(t, [&](TForm3* sites) {
        QVERIFY(ClickRow(SiteList(sites), c.site));
        if (c.byEnter) {
          QTest::keyClick(SiteList(sites), Qt::Key_Return);
        } else {
          Click(*sites, "btnUse");
        }
        // Tested here because WithSites would close a dialog left open, and that would hide a Use
        // that failed to close it itself.
        QVERIFY(!sites->isVisible());
      });
      QCOMPARE(t.Find<QComboBox>("cboProtocol")->currentIndex(), c.protocolAfter);
      QCOMPARE(t.Find<QLineEdit>("edtPort")->text(), QString::fromLatin1(c.port));
      // Guards the back() below, which is undefined on an empty container. The last command posted
      // must be the connect.
      QVERIFY(!t.posted.empty());
      const wendmark::TFTPCommand& connect = *t.posted.back();
      QCOMPARE(connect.CmdType, ftpConnect);
      QCOMPARE(connect.Server, std::string("h.example.org"));
      QCOMPARE(connect.Port, std::stoi(c.port));
      QCOMPARE(connect.Protocol, c.protocolAfter);
      QCOMPARE(connect.TLSMode, c.tlsAfter);
    }
  }

  // One question with the site's name, No by default: the Delete key and
  // Escape keep the site, the button and Yes remove it.
  void DeleteAsksOnce() {
    PrivateDataFolders folders;
    IniFile file(SitesFilePath());
    file.WriteString("Home", "Host", "home.example.org");
    file.WriteString("Work", "Host", "work.example.org");
    Window t;
    WithSites(t, [&](TForm3* sites) {
      QListWidget* list = SiteList(sites);
      {
        // Each answerer lives in its own block, so its count starts from zero and the first is
        // gone before the second handles the button's question.
        DialogAnswerer answer([](QWidget* dialog, int) {
          auto* box = qobject_cast<QMessageBox*>(dialog);
          QVERIFY(box != nullptr);
          QCOMPARE(box->text(), QStringLiteral("Delete the site \"Home\"?"));
          QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
          // Escape is pressed instead of clicking No, to show that dismissing the question counts
          // as a refusal.
          QTest::keyClick(box, Qt::Key_Escape);
        });
        QVERIFY(ClickRow(list, "Home"));
        QTest::keyClick(list, Qt::Key_Delete);
        QCOMPARE(answer.Answered(), 1);
      }
      QCOMPARE(list->count(), 2);
      // file was created before the dialog opened, so this check and the one after the dialog rely
      // on IniFile returning the current contents, not those at its construction.
      QCOMPARE(file.SectionNames(), (std::vector<std::string>{"Home", "Work"}));
      {
        DialogAnswerer answer([](QWidget* dialog, int) { ClickMessageBox(dialog, QMessageBox::Yes); });
        // The row is clicked again so that the button's target does not depend on the selection
        // left by the refused deletion.
        QVERIFY(ClickRow(list, "Home"));
        Click(*sites, "btnDelete");
        QCOMPARE(answer.Answered(), 1);
      }
      QCOMPARE(list->count(), 1);
    });
    QCOMPARE(file.SectionNames(), std::vector<std::string>{"Work"});
  }

  // A password protected under a key this user does not have stays stored
  // as it is through an edit that leaves the field empty, also when the site
  // is renamed; a password typed replaces it.
  void ALockedPasswordIsKeptThroughEdit() {
    PrivateDataFolders folders;
    // Protected with a key file of its own, other.key, which the dialog is not told about. The
    // resulting string is kept so that the stored value can be compared with it exactly.
    const std::string locked =
        wendmark::settings::ProtectPassword("old-secret", folders.Root() / "other.key");
    IniFile file(SitesFilePath());
    file.WriteString("Locked", "Host", "l.example.org");
    file.WriteString("Locked", "PassDPAPI", locked);
    Window t;
    // Runs one edit of the site and first checks that the password field is empty and shows the
    // locked hint. The second and third calls therefore also prove that the password was still
    // locked after the edit before.
    const auto edit = [&](const char* site, const char* name, const char* password) {
      WithSites(t, [&](TForm3* sites) {
        QVERIFY(ClickRow(SiteList(sites), site));
        AnswerNextDialog([&](QWidget* dialog) {
          auto* pass = dialog->findChild<QLineEdit*>("edtSitePassword");
          QCOMPARE(pass->text(), QString());
          QCOMPARE(pass->placeholderText(), En(msg::SitesPasswordLocked));
          dialog->findChild<QLineEdit*>("edtSiteName")->setText(name);
          dialog->findChild<QLineEdit*>("edtSiteHost")->setText("changed.example.org");
          // An empty string types nothing and leaves the field untouched, which is the case where
          // the stored password must be kept.
          QTest::keyClicks(pass, password);
          ClickOk(dialog);
        });
        Click(*sites, "btnEdit");
      });
    };
    edit("Locked", "Locked", "");
    QCOMPARE(file.ReadString("Locked", "PassDPAPI", ""), locked);
    QCOMPARE(file.ReadString("Locked", "Host", ""), std::string("changed.example.org"));
    edit("Locked", "Renamed", "");
    // Exactly one section may remain: the rename has to move the site, locked password included,
    // and not leave a copy under the old name.
    QCOMPARE(file.SectionNames(), std::vector<std::string>{"Renamed"});
    QCOMPARE(file.ReadString("Renamed", "PassDPAPI", ""), locked);
    edit("Renamed", "Renamed", "fresh");
    // No key file is passed here, unlike where locked was made, so the typed password must have
    // been stored under the user's own key.
    QCOMPARE(wendmark::settings::UnprotectPassword(file.ReadString("Renamed", "PassDPAPI", "")),
             std::string("fresh"));
  }

  // A sitemanager.xml with two names that are there already: each is
  // replaced or skipped only as answered, a site not ticked is not added,
  // and passwords are stored protected.
  void ImportAsksBeforeReplacing() {
    struct Case {
      const char* name;
      // One entry for each question expected, in the order asked. An answer for all sites settles
      // both clashes, so those cases hold a single entry.
      std::vector<QMessageBox::StandardButton> answers;  // Escape for No
      bool tickFresh;
      const char *homeHost, *workHost;
    };
    const Case cases[] = {
        {"replace, then skip by Escape",
         {QMessageBox::Yes, QMessageBox::No},
         true,
         "home.example.org",
         "old-work"},
        {"skip all", {QMessageBox::NoToAll}, false, "old-home", "old-work"},
        {"replace all", {QMessageBox::YesToAll}, true, "home.example.org", "work.example.org"},
    };
    for (const Case& c : cases) {
      // The cases share one test function, so the name printed here tells which of them a later
      // failure belongs to.
      qInfo("%s", c.name);
      PrivateDataFolders folders;
      const fs::path xml = folders.Home() / "sitemanager.xml";
      WriteFile(xml, kSiteManager);
      IniFile file(SitesFilePath());
      file.WriteString("Home", "Host", "old-home");
      file.WriteString("work", "Host", "old-work");  // names compare without regard to case
      Window t;
      WithSites(t, [&](TForm3* sites) {
        QStringList asked;
        // index counts the dialogs since btnImport was clicked: 0 chooses the file, 1 lists the
        // sites found, and from 2 on come the questions about names already there.
        DialogAnswerer answer([&](QWidget* dialog, int index) {
          if (index == 0) {
            dialog->findChild<QComboBox*>("cboImportKind")->setCurrentIndex(0);
            dialog->findChild<QLineEdit*>("edtImportFile")->setText(QString::fromStdString(xml.string()));
            ClickOk(dialog);
          } else if (index == 1) {
            auto* list = dialog->findChild<QTreeWidget*>("lvImport");
            QCOMPARE(list->topLevelItemCount(), 3);
            QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("Home"));
            QCOMPARE(list->topLevelItem(1)->text(2), QStringLiteral("SFTP"));
            // Rows follow the order of the XML, so row 2 is Fresh. It must be ticked from the
            // start; a case that leaves it out has to untick it.
            QCOMPARE(list->topLevelItem(2)->checkState(0), Qt::Checked);
            if (!c.tickFresh) list->topLevelItem(2)->setCheckState(0, Qt::Unchecked);
            ClickOk(dialog);
          } else {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            // The object name is checked too, so that a different message box, such as an error,
            // is not answered as if it were this question.
            QVERIFY(box != nullptr && box->objectName() == "ImportExistsQuestion");
            asked << box->text();
            // The first two dialogs are not questions, so index 2 takes answers[0] and index 3
            // takes answers[1]. at() keeps an unexpected extra question from reading past the end.
            const QMessageBox::StandardButton which = c.answers.at(static_cast<size_t>(index - 2));
            if (which == QMessageBox::No) {
              QTest::keyClick(box, Qt::Key_Escape);
            } else {
              ClickMessageBox(box, which);
            }
          }
        });
        Click(*sites, "btnImport");
        // Two dialogs plus the questions: Yes followed by No makes 4, while NoToAll or YesToAll
        // makes 3, which proves that the second clash was not asked about.
        QCOMPARE(answer.Answered(), 2 + static_cast<int>(c.answers.size()));
        QCOMPARE(asked.front(), QStringLiteral("A site named \"Home\" is already there. Replace it?"));
        // Home and work stay in the list whether replaced or skipped, so only Fresh changes the
        // count, from 2 to 3.
        QCOMPARE(SiteList(sites)->count(), c.tickFresh ? 3 : 2);
      });
      QCOMPARE(file.ReadString("Home", "Host", ""), std::string(c.homeHost));
      QCOMPARE(file.ReadString("work", "Host", ""), std::string(c.workHost));
      if (c.tickFresh) {
        QCOMPARE(file.ReadString("Fresh", "Host", ""), std::string("fresh.example.org"));
        const std::string stored = file.ReadString("Fresh", "PassDPAPI", "");
        // Three checks together: the stored value does not contain the plain password, it opens to
        // the right one, and no unprotected Pass key was written beside it.
        QVERIFY(stored.find("fresh") == std::string::npos);
        QCOMPARE(wendmark::settings::UnprotectPassword(stored), std::string("fresh"));
        QVERIFY(!file.ValueExists("Fresh", "Pass"));
      } else {
        QVERIFY(!file.SectionExists("Fresh"));
      }
    }
  }

  // A file that is not valid XML: a message box says why, nothing is added.
  void AnInvalidImportFileAddsNothing() {
    PrivateDataFolders folders;
    const fs::path xml = folders.Home() / "sitemanager.xml";
    // Name is still open when Servers is closed, so the tags do not match. The Server before it
    // has a Host, yet nothing of it may be taken over.
    WriteFile(xml, "<FileZilla3><Servers><Server><Host>a</Host>\n<Name>x</Servers>");
    IniFile(SitesFilePath()).WriteString("Home", "Host", "home.example.org");
    Window t;
    WithSites(t, [&](TForm3* sites) {
      QString shown;
      DialogAnswerer answer([&](QWidget* dialog, int index) {
        if (index == 0) {
          dialog->findChild<QLineEdit*>("edtImportFile")->setText(QString::fromStdString(xml.string()));
          ClickOk(dialog);
          return;
        }
        auto* box = qobject_cast<QMessageBox*>(dialog);
        QVERIFY(box != nullptr);
        QCOMPARE(box->icon(), QMessageBox::Warning);
        // The text is copied out before the click closes the box, and is examined once the import
        // has returned.
        shown = box->text();
        ClickMessageBox(box, QMessageBox::Ok);
      });
      Click(*sites, "btnImport");
      // The file dialog and the warning make 2; a list of sites to import must not follow.
      QCOMPARE(answer.Answered(), 2);
      QVERIFY2(shown.contains("XML"), qPrintable(shown));
      QCOMPARE(SiteList(sites)->count(), 1);
    });
    QCOMPARE(IniFile(SitesFilePath()).SectionNames(), std::vector<std::string>{"Home"});
  }

  // The hosts of ~/.ssh/config: the file is offered when the kind is
  // chosen, each alias becomes an SFTP site with what the file says.
  void ImportTakesTheSshHosts() {
    PrivateDataFolders folders;
    // Set before the Window and the import dialog exist, so both see this HOME. Declared after
    // folders, it restores the old value before folders is destroyed.
    const HomeAt home(folders.Home());
    const fs::path config = folders.Home() / ".ssh" / "config";
    WriteFile(config,
              "Host work-box\n  HostName 127.0.0.1\n  User wim\n  Port 2222\nHost web-*\n  User deploy\n");
    Window t;
    WithSites(t, [&](TForm3* sites) {
      DialogAnswerer answer([&](QWidget* dialog, int index) {
        if (index == 0) {
          // Choosing the kind must fill in the path by itself. The test types none and only
          // compares it with the config under the HOME set above.
          dialog->findChild<QComboBox*>("cboImportKind")->setCurrentIndex(2);
          QCOMPARE(dialog->findChild<QLineEdit*>("edtImportFile")->text(),
                   QString::fromStdString(config.string()));
          ClickOk(dialog);
          return;
        }
        auto* list = dialog->findChild<QTreeWidget*>("lvImport");
        QVERIFY(list != nullptr);
        // The file has two Host entries, but web-* is a pattern and names no single machine, so
        // only work-box is listed.
        QCOMPARE(list->topLevelItemCount(), 1);
        QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("127.0.0.1:2222"));
        ClickOk(dialog);
      });
      Click(*sites, "btnImport");
      QCOMPARE(answer.Answered(), 2);
    });
    // The alias becomes the site's name, while its Host is taken from HostName.
    QCOMPARE(Key("work-box", "Host"), std::string("127.0.0.1"));
    QCOMPARE(Key("work-box", "User"), std::string("wim"));
    QCOMPARE(Key("work-box", "Port"), std::string("2222"));
    QCOMPARE(Key("work-box", "Protocol"), std::string("1"));
  }

  // The server field completes the single-host aliases of ~/.ssh/config;
  // without the file it offers nothing.
  void TheServerFieldOffersSshAliases() {
    PrivateDataFolders folders;
    const HomeAt home(folders.Home());
    // web-* must be left out, and the line "Host db backup" must yield two aliases, so three are
    // expected, in file order.
    WriteFile(
        folders.Home() / ".ssh" / "config",
        "Host work-box\n  HostName 127.0.0.1\nHost web-*\n  User deploy\nHost db backup\n  Port 2222\n");
    {
      // The block destroys this window before the config is removed. The second check needs a new
      // Window, built when the file is no longer there.
      Window t;
      QCompleter* completer = t.Find<QLineEdit>("edtServer")->completer();
      QVERIFY(completer != nullptr);
      auto* model = qobject_cast<QStringListModel*>(completer->model());
      QVERIFY(model != nullptr);
      QCOMPARE(model->stringList(), (QStringList{"work-box", "db", "backup"}));
      auto* server = t.Find<QLineEdit>("edtServer");
      server->clear();
      server->setFocus();
      // Typed in capitals to show that completion ignores case. Of the three aliases only work-box
      // begins with these letters, hence a count of 1.
      QTest::keyClicks(server, "WO");
      QCOMPARE(completer->completionCount(), 1);
      QCOMPARE(completer->currentCompletion(), QStringLiteral("work-box"));
    }
    fs::remove(folders.Home() / ".ssh" / "config");
    {
      Window t;
      QCOMPARE(t.Find<QLineEdit>("edtServer")->completer(), nullptr);
    }
  }
};

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because a Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(SitesDialogTest)
#include "sites_dialog_test.moc"
