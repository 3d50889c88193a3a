#include "client/ui/theme.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPalette>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextEdit>
#include <QWidget>

namespace wendmark::ui {
namespace {

// Colours of a control that can be used; a disabled one keeps the style's
// greyed look, so that it still looks disabled. A container sets only its
// window roles, which its children inherit: an editor or a list inside keeps
// its own field colours unless it is given some.
enum class Part { Container, Editor, Button };

void SetColours(QWidget* w, Part part, const QColor* background, const QColor* text) {
  QPalette p = w->palette();
  const QPalette::ColorRole backgroundRole = part == Part::Editor ? QPalette::Base : QPalette::Window;
  const QPalette::ColorRole textRole = part == Part::Editor   ? QPalette::Text
                                       : part == Part::Button ? QPalette::ButtonText
                                                              : QPalette::WindowText;
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    if (background) p.setColor(group, backgroundRole, *background);
    if (text) p.setColor(group, textRole, *text);
  }
  if (background) p.setColor(QPalette::Disabled, backgroundRole, *background);
  w->setPalette(p);
}

void OwnBackground(QWidget* w) { w->setAutoFillBackground(true); }

// A page of a tab widget: the "tab sheet" of the window's table.
bool IsTabSheet(const QWidget* w) {
  const QWidget* stack = w->parentWidget();
  return stack && qobject_cast<const QStackedWidget*>(stack) &&
         qobject_cast<const QTabWidget*>(stack->parentWidget());
}

// A frame used as a plain panel (not an editor or a view, which are frames too).
bool IsPanel(const QWidget* w) { return w->metaObject() == &QFrame::staticMetaObject; }

}  // namespace

void TTheme::Apply(QWidget* window) {
  if (!window) return;
  SetColours(window, Part::Container, &kBackground, &kText);
  OwnBackground(window);
  const QList<QWidget*> controls = window->findChildren<QWidget*>();
  for (QWidget* w : controls) {
    if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
      QPalette p = tabs->palette();
      for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, kAccent);
        p.setColor(group, QPalette::ButtonText, kAccent);
      }
      tabs->setPalette(p);
    }
  }
  for (QWidget* w : controls) {
    if (qobject_cast<QTabWidget*>(w)) continue;
    if (IsTabSheet(w)) {
      SetColours(w, Part::Container, &kBackground, &kText);
      OwnBackground(w);
    } else if (qobject_cast<QGroupBox*>(w)) {
      SetColours(w, Part::Container, &kBackground, &kAccent);
      OwnBackground(w);
    } else if (IsPanel(w)) {
      SetColours(w, Part::Container, &kBackground, &kText);
      OwnBackground(w);
    } else if (qobject_cast<QCheckBox*>(w)) {
      SetColours(w, Part::Container, &kBackground, &kText);
    } else if (qobject_cast<QAbstractButton*>(w)) {
      SetColours(w, Part::Button, nullptr, &kAccent);
    } else if (qobject_cast<QLineEdit*>(w)) {
      SetColours(w, Part::Editor, &kField, &kText);
    } else if (qobject_cast<QComboBox*>(w)) {
      // A drop-down list is drawn as a button: both its field and its face.
      SetColours(w, Part::Editor, &kDropDownField, &kText);
      QPalette p = w->palette();
      for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Button, kDropDownField);
        p.setColor(group, QPalette::ButtonText, kText);
      }
      w->setPalette(p);
    } else if (qobject_cast<QListWidget*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
               qobject_cast<QTextEdit*>(w)) {
      SetColours(w, Part::Editor, &kField, &kText);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      // Transparent: the group box or panel beneath shows through.
      label->setAutoFillBackground(false);
      SetColours(label, Part::Container, nullptr, &kText);
    }
  }
}

void TTheme::ApplyTitleBar(QWidget* window) {
  if (!window) return;
  QPalette p = window->palette();
  p.setColor(QPalette::Window, kBackground);
  window->setPalette(p);
}

}  // namespace wendmark::ui
