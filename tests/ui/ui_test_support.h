// What the window's tests share: private data folders, answering the modal
// dialogs the window opens, and waiting for the event loop.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QInputDialog>
#include <QLabel>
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

// Answers every modal dialog that opens while it lives, each once and in
// turn: ANSWER gets the dialog and its number (0 for the first). An answer
// that leaves the dialog open is followed by a rejection, so that a test
// whose expectations fail ends instead of waiting for ever.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(std::function<void(QWidget* dialog, int index)> answer)
      : answer_(std::move(answer)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* dialog = QApplication::activeModalWidget();
      if (!dialog || !dialog->isVisible() || dialog->property("answered").toBool()) return;
      dialog->setProperty("answered", true);
      answer_(dialog, answered_++);
      if (dialog->isVisible()) {
        if (auto* d = qobject_cast<QDialog*>(dialog)) d->reject();
      }
    });
    timer_.start();
  }
  int Answered() const { return answered_; }

 private:
  std::function<void(QWidget*, int)> answer_;
  QTimer timer_;
  int answered_ = 0;
};

// Trusts the server that the next connect asks about (an SSH host key seen
// first), as its owner would with "Always trust".
inline void TrustNextServer() {
  AnswerNextDialog([](QWidget* dialog) {
    QCOMPARE(dialog->objectName(), QStringLiteral("TrustDialog"));
    QTest::mouseClick(dialog->findChild<QPushButton*>("btnTrustAlways"), Qt::LeftButton);
  });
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

// A list of the window by its object name, whatever kind of view it is.
inline QAbstractItemView* ViewNamed(QWidget& window, const char* name) {
  auto* view = window.findChild<QAbstractItemView*>(QString::fromLatin1(name));
  if (!view) qFatal("no list %s", name);
  return view;
}

// The first column's texts, top to bottom as the list shows them.
inline QStringList RowTexts(QAbstractItemView* view) {
  QStringList out;
  const QAbstractItemModel* model = view->model();
  for (int r = 0; r < model->rowCount(); ++r) out << model->index(r, 0).data().toString();
  return out;
}

inline QModelIndex RowIndex(QAbstractItemView* view, const QString& text, int column = 0) {
  const QAbstractItemModel* model = view->model();
  for (int r = 0; r < model->rowCount(); ++r) {
    if (model->index(r, 0).data().toString() == text) return model->index(r, column);
  }
  return {};
}

// A click on the row shown as TEXT, as a user makes it (Ctrl adds the row to
// the selection).
inline bool ClickRow(QAbstractItemView* view, const QString& text,
                     Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  const QModelIndex index = RowIndex(view, text);
  if (!index.isValid()) return false;
  view->scrollTo(index);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, view->visualRect(index).center());
  return true;
}

// Selects exactly the rows shown as TEXTS by clicks.
inline bool SelectRows(QAbstractItemView* view, const QStringList& texts) {
  bool all = true;
  for (qsizetype i = 0; i < texts.size(); ++i)
    all = ClickRow(view, texts[i], i == 0 ? Qt::NoModifier : Qt::ControlModifier) && all;
  return all;
}

inline void DoubleClickRow(QAbstractItemView* view, const QString& text) {
  const QModelIndex index = RowIndex(view, text);
  QVERIFY2(index.isValid(), qPrintable("no row " + text));
  view->scrollTo(index);
  const QPoint at = view->visualRect(index).center();
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

inline void Click(QWidget& window, const char* button) {
  auto* b = window.findChild<QAbstractButton*>(QString::fromLatin1(button));
  if (!b) qFatal("no button %s", button);
  QTest::mouseClick(b, Qt::LeftButton);
}

inline QString LabelText(QWidget& window, const char* name) {
  auto* label = window.findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text() : QStringLiteral("<no label %1>").arg(QString::fromLatin1(name));
}

inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace wendmark::testing
