// The client's fixed light-lavender palette.
#pragma once

#include <QColor>

class QWidget;

namespace wendmark::ui {

class TTheme {
 public:
  static inline const QColor kBackground{0xEF, 0xE9, 0xFA};
  static inline const QColor kAccent{0x3A, 0x2A, 0x5C};
  static inline const QColor kField{0xF6, 0xF2, 0xFC};
  static inline const QColor kDropDownField{0xEA, 0xE2, 0xF8};
  static inline const QColor kText{0x2E, 0x24, 0x40};

  // Recolours the window and every control it holds; nothing for none.
  static void Apply(QWidget* window);
  // The window's background. The window manager draws the title bar here, so
  // there is nothing else to set.
  static void ApplyTitleBar(QWidget* window);
};

}  // namespace wendmark::ui
