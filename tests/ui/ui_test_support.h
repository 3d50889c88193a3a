// What the window's tests share: private data folders, answering the modal
// dialogs the window opens, and waiting for the event loop.
#pragma once

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/ui/main_window.h"
#include "engine/worker.h"
#include "settings/data_locations.h"

namespace wendmark::testing {

// Data locations in a fresh temporary folder for the life of the object.
class PrivateDataFolders {
 public:
  PrivateDataFolders() {
    root_ = std::filesystem::temp_directory_path() /
            ("wendmark-ui-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(root_);
    for (const char* sub : {"program", "home", "data", "config"})
      std::filesystem::create_directories(root_ / sub);
    settings::DataLocations locations;
    locations.programFolder = root_ / "program";
    locations.homeFolder = root_ / "home";
    locations.dataHome = root_ / "data";
    locations.configHome = root_ / "config";
    settings::SetDataLocations(locations);
  }
  ~PrivateDataFolders() {
    settings::SetDataLocations(std::nullopt);
    std::filesystem::remove_all(root_);
  }
  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Home() const { return root_ / "home"; }
  std::filesystem::path SettingsFile() const { return settings::SettingsFilePath(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

// Answers the next modal dialog when it appears (the window's call to it
// blocks in its own event loop meanwhile): `answer` gets the dialog.
inline void AnswerNextDialog(std::function<void(QWidget* dialog)> answer) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, answer] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog) return;
    timer->stop();
    timer->deleteLater();
    answer(dialog);
  });
  timer->start();
}

inline void ClickMessageBox(QWidget* dialog, QMessageBox::StandardButton which) {
  auto* box = qobject_cast<QMessageBox*>(dialog);
  QVERIFY2(box != nullptr, "expected a message box");
  box->button(which)->click();
}

// Runs the event loop until `done` or `ms` pass.
inline bool WaitFor(const std::function<bool()>& done, int ms = 20000) { return QTest::qWaitFor(done, ms); }

// A shown window whose commands are recorded, not carried out.
struct Window {
  Window() {
    w.onPost = [this](const TFTPCommand& c) { posted.push_back(std::make_unique<TFTPCommand>(c)); };
    w.sendToWorker = false;
    w.show();
  }
  template <typename T>
  T* Find(const char* name) {
    T* control = w.findChild<T*>(QString::fromLatin1(name));
    if (!control) qFatal("no control %s", name);
    return control;
  }
  bool Enabled(const char* name) { return Find<QPushButton>(name)->isEnabled(); }
  QStringList LogLines() { return Find<QPlainTextEdit>("MemoLog")->toPlainText().split(QLatin1Char('\n')); }

  ui::TForm2 w;
  std::vector<std::unique_ptr<TFTPCommand>> posted;
};

// A listing as the worker hands it over: the parent entry, then the rest.
inline std::unique_ptr<TFTPListing> Listing(std::vector<std::unique_ptr<TFTPFileItem>> items) {
  auto list = std::make_unique<TFTPListing>();
  list->push_back({"", TFTPFileItem::Parent()});
  list->back().Text = list->back().Item->DisplayText;
  for (auto& item : items) {
    std::string text = item->DisplayText;
    list->push_back({text, std::move(item)});
  }
  return list;
}

inline QTreeWidgetItem* RowNamed(QTreeWidget* view, const QString& text) {
  for (int i = 0; i < view->topLevelItemCount(); ++i) {
    if (view->topLevelItem(i)->text(0) == text) return view->topLevelItem(i);
  }
  return nullptr;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace wendmark::testing
