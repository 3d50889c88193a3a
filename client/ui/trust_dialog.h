// The question when a server's identity cannot be verified: an FTPS
// certificate that does not verify, an SSH host key seen for the first time,
// or one that differs from the one remembered. The details are shown as the
// engine gives them (fingerprints selectable, to compare with the owner's).
// Cancel is the default and Escape cancels: trusting is never one key away.
// A changed host key is not trusted once; replacing the remembered one asks
// a second time.
#pragma once

#include <QDialog>

#include "engine/worker.h"

class QPushButton;

namespace wendmark::ui {

class TTrustDialog final : public QDialog {
  Q_OBJECT

 public:
  TTrustDialog(const TTrustQuestion& question, QWidget* parent);
  TTrustChoice Choice() const { return choice_; }

 public slots:
  void reject() override;

 private:
  void Choose(TTrustChoice choice);

  TTrustQuestion question_;
  TTrustChoice choice_ = TTrustChoice::Refuse;
  bool changedKey_ = false;
};

}  // namespace wendmark::ui
