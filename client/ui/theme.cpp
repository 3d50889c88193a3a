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

// Colours for a control that can be used; a disabled one keeps the style's
// greyed look, so that it still looks disabled.
void SetColours(QWidget* w, const QColor* background, bool ownBackground, const QColor* text) {
  QPalette p = w->palette();
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    if (background) {
      p.setColor(group, QPalette::Window, *background);
      p.setColor(group, QPalette::Base, *background);
      p.setColor(group, QPalette::Button, *background);
    }
    if (text) {
      p.setColor(group, QPalette::WindowText, *text);
      p.setColor(group, QPalette::Text, *text);
      p.setColor(group, QPalette::ButtonText, *text);
    }
  }
  if (background) {
    p.setColor(QPalette::Disabled, QPalette::Window, *background);
    p.setColor(QPalette::Disabled, QPalette::Base, *background);
  }
  w->setPalette(p);
  if (ownBackground) w->setAutoFillBackground(true);
}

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
  SetColours(window, &kBackground, true, &kText);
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
      SetColours(w, &kBackground, true, &kText);
    } else if (qobject_cast<QGroupBox*>(w)) {
      SetColours(w, &kBackground, true, &kAccent);
    } else if (IsPanel(w)) {
      SetColours(w, &kBackground, true, &kText);
    } else if (qobject_cast<QCheckBox*>(w)) {
      SetColours(w, &kBackground, false, &kText);
    } else if (qobject_cast<QAbstractButton*>(w)) {
      SetColours(w, nullptr, false, &kAccent);
    } else if (qobject_cast<QLineEdit*>(w)) {
      SetColours(w, &kField, false, &kText);
    } else if (qobject_cast<QComboBox*>(w)) {
      SetColours(w, &kDropDownField, false, &kText);
    } else if (qobject_cast<QListWidget*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
               qobject_cast<QTextEdit*>(w)) {
      SetColours(w, &kField, false, &kText);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      // Transparent: the group box or panel beneath shows through.
      label->setAutoFillBackground(false);
      SetColours(label, nullptr, false, &kText);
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
