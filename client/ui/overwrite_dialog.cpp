/*
 * Asks in a modal dialog what to do about a file that already exists, and keeps the answer until
 * it is read. The constructor lays out the texts and one button per choice. A click stores its
 * choice and accepts; Escape or closing goes through reject(), which stores Skip. Both store
 * before the dialog finishes, because the main window reads Answer() from its handler of the
 * finished signal.
 */
#include "client/ui/overwrite_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "client/ui/texts.h"
#include "client/ui/widgets.h"
#include "engine/remote/remote_names.h"
#include "lang/catalogue.h"
#include "settings/settings.h"

namespace wendmark::ui {

namespace msg = lang::msg;

namespace {

// A negative size stands for an unknown one and shows as "?".
QString SizeText(int64_t size) { return size < 0 ? QStringLiteral("?") : Qs(settings::FormatSize(size)); }

}  // namespace

TOverwriteDialog::TOverwriteDialog(const TOverwriteQuestion& question, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("OverwriteDialog"));
  setWindowTitle(Message(msg::OverwriteTitle));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
  top->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  const std::string name = ShownText(question.Name);
  auto* asked = NewLabel(
      "lblOverwriteQuestion",
      Qs(lang::FormatMessage(question.Upload ? msg::OverwriteRemoteExists : msg::OverwriteLocalExists, name)),
      this);
  QFont bold = asked->font();
  bold.setBold(true);
  asked->setFont(bold);
  auto* target = NewLabel("lblOverwriteTarget", Qs(ShownText(question.Target)), this);
  target->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* sizes =
      NewLabel("lblOverwriteSizes",
               Qs(lang::FormatMessage(msg::OverwriteExistingSize, Std(SizeText(question.TargetSize)))) +
                   QLatin1Char('\n') +
                   Qs(lang::FormatMessage(msg::OverwriteNewSize, Std(SizeText(question.SourceSize)))),
               this);
  texts->addWidget(asked);
  texts->addWidget(target);
  texts->addWidget(sizes);
  top->addLayout(texts, 1);
  outer->addLayout(top);

  chkApplyToAll = new QCheckBox(this);
  chkApplyToAll->setObjectName(QStringLiteral("chkApplyToAll"));
  // As wide as its text: a click beside the text does not tick it.
  outer->addWidget(chkApplyToAll, 0, Qt::AlignLeft);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* overwrite = AddChoice("btnOverwrite", TOverwriteChoice::Overwrite);
  QPushButton* resume = AddChoice("btnResume", TOverwriteChoice::Resume);
  QPushButton* keepBoth = AddChoice("btnKeepBoth", TOverwriteChoice::KeepBoth);
  QPushButton* skip = AddChoice("btnSkip", TOverwriteChoice::Skip);
  for (QPushButton* button : {overwrite, resume, keepBoth, skip}) buttons->addWidget(button);
  outer->addLayout(buttons);
  resume->setVisible(question.CanResume);
  // Widgets and messages pair up by position, so both lists must keep the same order. Resume has
  // its place here even while it is hidden.
  SetMessagesWithMnemonics(
      {overwrite, resume, keepBoth, skip, chkApplyToAll},
      {msg::BtnOverwrite, msg::ChkResume, msg::BtnKeepBoth, msg::BtnSkip, msg::ChkApplyToAll});

  // Resume becomes the default only if it is both suggested and possible; every other case, a
  // suggested Keep both or Skip included, falls to Overwrite. With Resume suggested but CanResume
  // false, Enter thus never lands on the hidden button.
  QPushButton* offered =
      question.Suggested == TOverwriteChoice::Resume && question.CanResume ? resume : overwrite;
  offered->setDefault(true);
  offered->setFocus();
}

QPushButton* TOverwriteDialog::AddChoice(const char* name, TOverwriteChoice choice) {
  QPushButton* button = NewButton(name, QString(), this);
  // Enter presses this button while it has the focus, even if another one is the default.
  button->setAutoDefault(true);
  connect(button, &QPushButton::clicked, this, [this, choice] {
    choice_ = choice;
    accept();
  });
  return button;
}

void TOverwriteDialog::reject() {
  choice_ = TOverwriteChoice::Skip;
  QDialog::reject();
}

// The tick is reported however the dialog ended, so Escape with the box ticked means Skip for the
// rest too.
TOverwriteAnswer TOverwriteDialog::Answer() const { return {choice_, chkApplyToAll->isChecked()}; }

}  // namespace wendmark::ui
