// The passphrase of an encrypted SSH key file, asked while the login waits:
// the passphrase (never shown, never logged), whether to remember it
// (protected like passwords), or the login goes on without this key
// (Skip; Escape too).
#pragma once

#include <QDialog>

#include "engine/worker.h"

class QCheckBox;
class QLineEdit;

namespace wendmark::ui {

class TPassphraseDialog final : public QDialog {
  Q_OBJECT

 public:
  TPassphraseDialog(const TPassphraseQuestion& question, QWidget* parent);
  TPassphraseAnswer Answer() const;

 public slots:
  void reject() override;

 private:
  QLineEdit* edtPassphrase = nullptr;
  QCheckBox* chkRemember = nullptr;
  bool skipped_ = true;
};

}  // namespace wendmark::ui
