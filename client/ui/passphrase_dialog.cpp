/*
 * Asks for a key file's passphrase in a modal dialog and holds the result until the main window
 * reads Answer() when the dialog finishes. The state starts as skipped, and only the OK button
 * clears it, just before accepting; the Skip button, Escape and closing all end in reject(), which
 * sets it again.
 */
#include "client/ui/passphrase_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/ui/texts.h"
#include "client/ui/widgets.h"
#include "engine/remote/remote_names.h"
#include "lang/catalogue.h"

namespace wendmark::ui {

namespace msg = lang::msg;

TPassphraseDialog::TPassphraseDialog(const TPassphraseQuestion& question, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("PassphraseDialog"));
  setWindowTitle(Message(msg::PassphraseTitle));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  // The first attempt gets the plain prompt; from attempt 2 on, the text says that the previous
  // passphrase was wrong.
  const int prompt = question.Attempt > 1 ? msg::PassphraseWrong : msg::PassphrasePrompt;
  auto* asked = NewLabel("lblPassphrase", Qs(lang::FormatMessage(prompt, ShownText(question.KeyFile))), this);
  asked->setWordWrap(true);
  outer->addWidget(asked);
  edtPassphrase = NewEdit("edtPassphrase", QString(), this);
  edtPassphrase->setEchoMode(QLineEdit::Password);
  outer->addWidget(edtPassphrase);
  chkRemember = new QCheckBox(this);
  chkRemember->setObjectName(QStringLiteral("chkRememberPassphrase"));
  outer->addWidget(chkRemember, 0, Qt::AlignLeft);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* use = NewButton("btnPassphraseOk", QString(), this);
  QPushButton* skip = NewButton("btnPassphraseSkip", QString(), this);
  buttons->addWidget(use);
  buttons->addWidget(skip);
  outer->addLayout(buttons);
  SetMessagesWithMnemonics({use, skip, chkRemember},
                           {msg::BtnUseKey, msg::BtnSkipKey, msg::ChkRememberPassphrase});
  // The focus starts in the edit field, so typing the passphrase and pressing Enter is enough.
  use->setDefault(true);
  connect(use, &QPushButton::clicked, this, [this] {
    skipped_ = false;
    accept();
  });
  connect(skip, &QPushButton::clicked, this, [this] { reject(); });
  edtPassphrase->setFocus();
}

void TPassphraseDialog::reject() {
  skipped_ = true;
  QDialog::reject();
}

// After a skip, neither the typed text nor the tick is handed on. An empty field confirmed with OK
// is not a skip: it goes out as an empty passphrase.
TPassphraseAnswer TPassphraseDialog::Answer() const {
  TPassphraseAnswer answer;
  answer.Skip = skipped_;
  if (!skipped_) {
    answer.Passphrase = Std(edtPassphrase->text());
    answer.Remember = chkRemember->isChecked();
  }
  return answer;
}

}  // namespace wendmark::ui
