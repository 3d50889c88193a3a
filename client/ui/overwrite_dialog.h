// The question before a transfer replaces a file that is already there:
// Overwrite, Resume (only where the file there is shorter and the protocol
// continues files), Keep both (the new one under a numbered name), Skip,
// and whether the answer holds for the rest of the command. The answer
// offered is the default button; Escape skips.
#pragma once

#include <QDialog>

#include "engine/worker.h"

class QCheckBox;
class QPushButton;

namespace wendmark::ui {

class TOverwriteDialog final : public QDialog {
  Q_OBJECT

 public:
  TOverwriteDialog(const TOverwriteQuestion& question, QWidget* parent);
  TOverwriteAnswer Answer() const;

 public slots:
  void reject() override;

 private:
  QPushButton* AddChoice(const char* name, TOverwriteChoice choice);

  TOverwriteChoice choice_ = TOverwriteChoice::Skip;
  QCheckBox* chkApplyToAll = nullptr;
};

}  // namespace wendmark::ui
