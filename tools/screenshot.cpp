// Takes a picture of the main window connected to a server and listing a
// folder, for the README. Run by scripts/screenshots.sh under Xvfb.
//
//   FTP_PASS=... wendmark_screenshot --port N --user NAME --folder /docs
//       --language 0..12 --local DIR --out FILE.png
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/ui/main_window.h"
#include "settings/data_locations.h"

namespace {

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "wendmark_screenshot: %s\n", why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  QString port, user, folder = QStringLiteral("/"), out, localDir;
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
    else if (args[i] == "--local")
      localDir = args[i + 1];
    else if (args[i] == "--out")
      out = args[i + 1];
    else
      Usage("unknown option " + args[i].toStdString());
  }
  if (port.isEmpty() || user.isEmpty() || out.isEmpty()) Usage("--port, --user and --out are required");

  // A settings folder of its own, so the user's settings are never touched.
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("wendmark-screenshot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch / "home");
  wendmark::settings::DataLocations locations;
  locations.programFolder = scratch;
  locations.homeFolder = scratch / "home";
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
  w.btnConnectClick();
  auto* remote = w.findChild<QTreeWidget*>("lvRemote");
  if (!QTest::qWaitFor([&] { return remote->topLevelItemCount() > 1; }, 20000)) Usage("no listing came");
  if (folder != "/") {
    for (int i = 0; i < remote->topLevelItemCount(); ++i) {
      if (remote->topLevelItem(i)->text(0) == "[Dir] " + folder.mid(1))
        remote->setCurrentItem(remote->topLevelItem(i));
    }
    w.lvRemoteDblClick();
    if (!QTest::qWaitFor(
            [&] { return w.RemoteDir() == folder.toStdString() && remote->topLevelItemCount() > 1; },
            20000)) {
      Usage("the folder was not listed");
    }
  }
  QTest::qWait(300);
  const bool saved = w.grab().save(out);
  w.close();
  std::filesystem::remove_all(scratch);
  if (!saved) Usage("cannot write " + out.toStdString());
  return 0;
}
