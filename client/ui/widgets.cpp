/*
 * Makes Qt controls that a non-null parent owns and deletes, and spreads Alt letters over buttons.
 * SetMessagesWithMnemonics looks up each message in two languages and passes both lists to
 * SetTextsWithMnemonics, which serves the buttons in list order. Letters taken are remembered for
 * one call only, so buttons shown together belong in the same call.
 */
#include "client/ui/widgets.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <set>

#include "client/ui/texts.h"
#include "lang/catalogue.h"

namespace wendmark::ui {

QLabel* NewLabel(const char* name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

QLineEdit* NewEdit(const char* name, const QString& text, QWidget* parent) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(QString::fromLatin1(name));
  return edit;
}

QPushButton* NewButton(const char* name, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  // In a dialog a push button is auto-default unless told otherwise, and Enter would press
  // whichever one has the focus.
  button->setAutoDefault(false);
  return button;
}

QComboBox* NewCombo(const char* name, const QStringList& items, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->setObjectName(QString::fromLatin1(name));
  combo->setEditable(false);  // a drop-down list: no free typing
  combo->addItems(items);
  combo->setCurrentIndex(0);
  return combo;
}

QGroupBox* NewGroup(const char* name, const QString& caption, QWidget* parent) {
  auto* group = new QGroupBox(caption, parent);
  group->setObjectName(QString::fromLatin1(name));
  return group;
}

bool IsExistingFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

// Whatever exists and is not a folder counts, so not only regular files; a link whose target is
// gone does not.
bool IsExistingFile(const QString& path) {
  const QFileInfo info(path);
  return !path.isEmpty() && info.exists() && !info.isDir();
}

namespace {

// A letter a keyboard of the client's languages types with Alt.
bool Typeable(QChar c) { return c.isLetterOrNumber() && c.unicode() < 0x0530; }

}  // namespace

void SetTextsWithMnemonics(const QList<QAbstractButton*>& buttons, const QStringList& texts,
                           const QStringList& englishTexts) {
  // Holds lower-case letters, so "S" and "s" count as the same key.
  std::set<QChar> taken;
  auto take = [&](const QString& text) -> qsizetype {
    for (qsizetype i = 0; i < text.size(); ++i) {
      const QChar c = text[i].toLower();
      if (Typeable(c) && !taken.count(c)) {
        taken.insert(c);
        return i;
      }
    }
    return -1;
  };
  for (qsizetype b = 0; b < buttons.size() && b < texts.size(); ++b) {
    QString text = texts[b];
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    // Searches the text before its "&" are doubled, so the position found must be shifted. With
    // "a" taken, "A&B" gives 2, one "&" stands before it, and the insertion at 3 makes "A&&&B",
    // shown as A&B with B underlined.
    const qsizetype at = take(texts[b]);
    if (at >= 0) {
      // Positions shift by one for each "&" doubled before the letter.
      const qsizetype shift = texts[b].left(at).count(QLatin1Char('&'));
      text.insert(at + shift, QLatin1Char('&'));
    } else if (b < englishTexts.size()) {
      // Also reached when the text's own letters are all taken. If the English has none free
      // either, the button goes without a mnemonic.
      const qsizetype english = take(englishTexts[b]);
      if (english >= 0) text += QStringLiteral(" (&") + englishTexts[b][english].toUpper() + QLatin1Char(')');
    }
    buttons[b]->setText(text);
  }
}

void SetMessagesWithMnemonics(const QList<QAbstractButton*>& buttons, const QList<int>& messages) {
  QStringList shown, english;
  for (int id : messages) {
    shown << Message(id);
    english << Qs(lang::MessageTable(id, 0));
  }
  SetTextsWithMnemonics(buttons, shown, english);
}

}  // namespace wendmark::ui
