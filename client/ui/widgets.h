// Small helpers the window's parts share: controls made with their object
// names, tests of local paths, and mnemonics for buttons in any language.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QAbstractButton;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace wendmark::ui {

QLabel* NewLabel(const char* name, const QString& text, QWidget* parent);
QLineEdit* NewEdit(const char* name, const QString& text, QWidget* parent);
QPushButton* NewButton(const char* name, const QString& text, QWidget* parent);
QComboBox* NewCombo(const char* name, const QStringList& items, QWidget* parent);
QGroupBox* NewGroup(const char* name, const QString& caption, QWidget* parent);

bool IsExistingFolder(const QString& path);
bool IsExistingFile(const QString& path);

// Sets each button's text with a mnemonic of its own: the first letter of
// its text that no button before it took, or, where the text has none that
// a keyboard types (Chinese, Korean, Arabic), the first free letter of its
// English text in brackets after it: "覆盖 (&O)".
void SetTextsWithMnemonics(const QList<QAbstractButton*>& buttons, const QStringList& texts,
                           const QStringList& englishTexts);
// The same with the catalogue's messages, in the current language and in
// English.
void SetMessagesWithMnemonics(const QList<QAbstractButton*>& buttons, const QList<int>& messages);

}  // namespace wendmark::ui
