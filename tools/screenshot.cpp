// Takes a picture of the main window connected to a server and listing a
// folder, for the README. Run by scripts/screenshots.sh under Xvfb.
//
//   FTP_PASS=... wendmark_screenshot --port N --user NAME --folder /docs
//       --select NAME[,NAME...] --language 0..12 --home DIR --local DIR
//       [--scene list|overwrite|transfer|certificate|hostkey] [--speed KBPS] --out FILE.png
//
// --select picks remote rows by name, so Download and Delete show enabled;
// --home is the home the window sees (its Downloads is the download folder).
// "certificate" connects with explicit TLS and "hostkey" over SFTP (--port
// names that server), and picture the question about the server's identity.
// The scene "overwrite" downloads the rows into the local folder, which
// holds one of them already, and pictures the question; "transfer"
// downloads them under the speed limit and pictures the window while the
// figures run, then stops.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/ui/main_window.h"
#include "settings/data_locations.h"

namespace {

std::filesystem::path gScratch;  // removed on every way out

[[noreturn]] void Usage(const std::string& why) {
  if (!gScratch.empty()) std::filesystem::remove_all(gScratch);
  std::fprintf(stderr, "wendmark_screenshot: %s\n", why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  QString port, user, folder = QStringLiteral("/"), out, localDir, select, home,
                      scene = QStringLiteral("list");
  QString speed = QStringLiteral("2048");
  int language = 0;
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--port")
      port = args[i + 1];
    else if (args[i] == "--user")
      user = args[i + 1];
    else if (args[i] == "--folder")
      folder = args[i + 1];
    else if (args[i] == "--language")
      language = args[i + 1].toInt();
    else if (args[i] == "--select")
      select = args[i + 1];
    else if (args[i] == "--home")
      home = args[i + 1];
    else if (args[i] == "--local")
      localDir = args[i + 1];
    else if (args[i] == "--scene")
      scene = args[i + 1];
    else if (args[i] == "--speed")
      speed = args[i + 1];
    else if (args[i] == "--out")
      out = args[i + 1];
    else
      Usage("unknown option " + args[i].toStdString());
  }
  if (port.isEmpty() || user.isEmpty() || out.isEmpty()) Usage("--port, --user and --out are required");
  const bool trust = scene == "certificate" || scene == "hostkey";
  if (scene != "list" && scene != "overwrite" && scene != "transfer" && !trust)
    Usage("unknown scene " + scene.toStdString());

  // A settings folder of its own, so the user's settings are never touched.
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("wendmark-screenshot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch / "home");
  gScratch = scratch;
  wendmark::settings::DataLocations locations;
  locations.programFolder = scratch;
  locations.homeFolder = home.isEmpty() ? scratch / "home" : std::filesystem::path(home.toStdString());
  locations.dataHome = scratch / "data";
  locations.configHome = scratch / "config";
  wendmark::settings::SetDataLocations(locations);

  wendmark::ui::TForm2 w;
  w.show();
  w.SelectLanguage(language);
  if (!localDir.isEmpty()) w.SetLocalDir(localDir);
  w.findChild<QLineEdit*>("edtServer")->setText(QStringLiteral("127.0.0.1"));
  w.findChild<QLineEdit*>("edtPort")->setText(port);
  w.findChild<QLineEdit*>("edtUsername")->setText(user);
  w.findChild<QLineEdit*>("edtPassword")->setText(QString::fromLocal8Bit(qgetenv("FTP_PASS")));
  if (scene == "certificate") w.findChild<QComboBox*>("cboTLS")->setCurrentIndex(1);
  if (scene == "hostkey") {
    w.findChild<QComboBox*>("cboProtocol")->setCurrentIndex(1);
    w.findChild<QLineEdit*>("edtPort")->setText(port);
  }
  w.btnConnectClick();
  if (trust) {
    // The question about the server's identity, before anything is listed.
    QDialog* question = nullptr;
    if (!QTest::qWaitFor([&] { return (question = w.findChild<QDialog*>("TrustDialog")) != nullptr; }, 20000))
      Usage("no trust question came");
    QTest::qWait(300);
    const bool saved = question->grab().toImage().save(out);
    question->reject();
    w.close();
    std::filesystem::remove_all(scratch);
    if (!saved) Usage("cannot write " + out.toStdString());
    return 0;
  }
  auto* remote = w.findChild<QAbstractItemView*>("lvRemote");
  const QAbstractItemModel* rows = remote->model();
  // The row whose text is TEXT, or whose text starts with PREFIX.
  auto rowOf = [&](const QString& text, const QString& prefix = QString()) -> int {
    for (int i = 0; i < rows->rowCount(); ++i) {
      const QString shown = rows->index(i, 0).data().toString();
      if (shown == text || (!prefix.isEmpty() && shown.startsWith(prefix))) return i;
    }
    return -1;
  };
  if (!QTest::qWaitFor([&] { return rows->rowCount() > 1; }, 20000)) Usage("no listing came");
  if (folder != "/") {
    const int row = rowOf("[Dir] " + folder.mid(1));
    if (row < 0) Usage("no folder " + folder.toStdString());
    remote->setCurrentIndex(rows->index(row, 0));
    w.lvRemoteDblClick();
    if (!QTest::qWaitFor([&] { return w.RemoteDir() == folder.toStdString() && rows->rowCount() > 1; },
                         20000)) {
      Usage("the folder was not listed");
    }
  }
  if (!select.isEmpty()) {
    // A file's row reads "name (sizeB)", a folder's "[Dir] name".
    remote->setFocus();
    bool first = true;
    for (const QString& name : select.split(QLatin1Char(','))) {
      // The folder's name may come a moment before its listing.
      int row = -1;
      if (!QTest::qWaitFor([&] { return (row = rowOf("[Dir] " + name, name + " (")) >= 0; }, 20000))
        Usage("no remote row " + name.toStdString());
      remote->selectionModel()->setCurrentIndex(
          rows->index(row, 0), (first ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::Select) |
                                   QItemSelectionModel::Rows);
      first = false;
    }
  }
  QImage picture;
  if (scene == "overwrite") {
    w.btnDownloadClick();
    QDialog* question = nullptr;
    if (!QTest::qWaitFor([&] { return (question = w.findChild<QDialog*>("OverwriteDialog")) != nullptr; },
                         20000))
      Usage("no overwrite question came");
    QTest::qWait(300);
    picture = question->grab().toImage();
    question->reject();
  } else if (scene == "transfer") {
    w.findChild<QLineEdit*>("edtSpeed")->setText(speed);
    w.btnDownloadClick();
    auto* figures = w.findChild<QLabel*>("lblProgress");
    // Long enough for the speed and the time left to be measured.
    if (!QTest::qWaitFor([&] { return figures->text().contains(QLatin1Char('/')); }, 20000))
      Usage("no transfer figures came");
    QTest::qWait(2500);
    picture = w.grab().toImage();
    w.btnStopClick();
    QTest::qWait(500);
  }
  if (picture.isNull()) {
    QTest::qWait(300);
    picture = w.grab().toImage();
  }
  const bool saved = picture.save(out);
  w.close();
  std::filesystem::remove_all(scratch);
  if (!saved) Usage("cannot write " + out.toStdString());
  return 0;
}
