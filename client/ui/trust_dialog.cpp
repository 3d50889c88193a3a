/*
 * Asks the user whether to trust a server's certificate or host key and keeps the answer in
 * choice_. Two facts settle the wording and the buttons at construction: the kind of question, and
 * whether a remembered fingerprint came with it. The buttons lead to Choose or reject, which set
 * choice_ before the dialog finishes, so it can be read as soon as the dialog is done. Replacing a
 * changed host key takes a second question in between.
 */
#include "client/ui/trust_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "client/ui/texts.h"
#include "client/ui/widgets.h"
#include "engine/remote/remote_names.h"
#include "lang/catalogue.h"

namespace wendmark::ui {

namespace msg = lang::msg;

namespace {

// Server texts reach the dialog through the shown-text escaper: a
// certificate's fields are the server's words.
std::string Shown(const std::string& text) { return ShownText(text); }

// Host alpha with port 990 gives alpha:990; a port of 0 or less is left out.
std::string HostAndPort(const TTrustQuestion& q) {
  return q.Port > 0 ? Shown(q.Host) + ":" + std::to_string(q.Port) : Shown(q.Host);
}

QStringList DetailLines(const TTrustQuestion& q) {
  QStringList lines;
  // A field with no value gets no line, so the details never show a caption with nothing behind
  // it.
  auto add = [&lines](int id, const std::string& value) {
    if (!value.empty()) lines << Qs(lang::FormatMessage(id, value));
  };
  add(msg::TrustProblem, Shown(q.Problem));
  if (q.Kind == TTrustKind::Certificate) {
    add(msg::TrustSubject, Shown(q.Subject));
    add(msg::TrustIssuer, Shown(q.Issuer));
    // One known end is enough for the line; the other is then passed on empty.
    if (!q.ValidFrom.empty() || !q.ValidUntil.empty()) {
      lines << Qs(lang::FormatMessage(msg::TrustValidity, Shown(q.ValidFrom), Shown(q.ValidUntil)));
    }
    std::string names;
    // The separator is chosen before the name is appended, so the first name gets none: a and b
    // give "a, b".
    for (const std::string& name : q.Names) names += (names.empty() ? "" : ", ") + Shown(name);
    add(msg::TrustNames, names);
  } else {
    add(msg::TrustKeyType, Shown(q.KeyType));
  }
  add(msg::TrustFingerprint, q.Fingerprint);
  // The same test as `changed` in the constructor, so the remembered fingerprint is listed exactly
  // when the dialog bears the title for a change.
  if (!q.KnownFingerprint.empty()) {
    lines << Qs(lang::FormatMessage(msg::TrustKnown, q.KnownFingerprint, Shown(q.KnownWhere)));
  }
  return lines;
}

}  // namespace

TTrustDialog::TTrustDialog(const TTrustQuestion& question, QWidget* parent)
    : QDialog(parent), question_(question) {
  setObjectName(QStringLiteral("TrustDialog"));
  setModal(true);
  const bool changed = !question.KnownFingerprint.empty();
  // Narrower than `changed`: a changed certificate gets the stern wording and icon too, but keeps
  // the Once button and needs no second question.
  changedKey_ = changed && question.Kind == TTrustKind::HostKey;
  // `changed` is tested before the kind, here and for the intro, so a change outranks the
  // difference between certificate and host key.
  setWindowTitle(Message(changed                                    ? msg::TrustChangedTitle
                         : question.Kind == TTrustKind::Certificate ? msg::TrustCertificateTitle
                                                                    : msg::TrustHostKeyTitle));
  const int intro = changed                                    ? msg::TrustChangedIntro
                    : question.Kind == TTrustKind::Certificate ? msg::TrustCertificateIntro
                                                               : msg::TrustHostKeyIntro;

  auto* outer = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(style()
                      ->standardIcon(changed ? QStyle::SP_MessageBoxCritical : QStyle::SP_MessageBoxWarning)
                      .pixmap(32, 32));
  top->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  auto* asked = NewLabel("lblTrustQuestion", Qs(lang::FormatMessage(intro, HostAndPort(question))), this);
  asked->setWordWrap(true);
  QFont bold = asked->font();
  bold.setBold(true);
  asked->setFont(bold);
  auto* details = NewLabel("lblTrustDetails", DetailLines(question).join(QLatin1Char('\n')), this);
  // Lets the user copy the fingerprint out and compare it with one obtained elsewhere.
  details->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  details->setWordWrap(true);
  texts->addWidget(asked);
  texts->addWidget(details);
  top->addLayout(texts, 1);
  outer->addLayout(top);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* once = NewButton("btnTrustOnce", QString(), this);
  QPushButton* always = NewButton("btnTrustAlways", QString(), this);
  QPushButton* cancel = NewButton("btnTrustCancel", QString(), this);
  for (QPushButton* button : {once, always, cancel}) {
    // An auto-default button becomes the default while it has the focus, so Enter presses the
    // button the user has tabbed to.
    button->setAutoDefault(true);
    buttons->addWidget(button);
  }
  outer->addLayout(buttons);
  // A changed host key is never let through for one connect: it is either
  // the remembered one replaced, after a second question, or refused.
  once->setVisible(!changedKey_);
  const int alwaysText = changedKey_ ? msg::BtnReplace : msg::BtnTrustAlways;
  // The two lists are matched by position, so a button added or moved in one needs the same change
  // in the other. The buttons were created without text because the second caption depends on
  // changedKey_.
  SetMessagesWithMnemonics({once, always, cancel}, {msg::BtnTrustOnce, alwaysText, msg::BtnTrustCancel});
  connect(once, &QPushButton::clicked, this, [this] { Choose(TTrustChoice::Once); });
  connect(always, &QPushButton::clicked, this, [this] { Choose(TTrustChoice::Always); });
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  // Default and focus both rest on Cancel, so Enter pressed on the freshly opened dialog refuses.
  cancel->setDefault(true);
  cancel->setFocus();
}

// Either finishes the dialog at once or, for replacing a changed host key, only opens the second
// question. In that case choice_ stays as it was until the user confirms.
void TTrustDialog::Choose(TTrustChoice choice) {
  if (choice == TTrustChoice::Always && changedKey_) {
    // Asked without a nested loop: a Stop that closes this dialog takes the
    // second question with it.
    auto* confirm = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                    Qs(lang::FormatMessage(msg::TrustReplaceConfirm, HostAndPort(question_))),
                                    QMessageBox::NoButton, this);
    confirm->setObjectName(QStringLiteral("TrustReplaceConfirm"));
    // The box frees itself once closed; if the dialog goes first, it is deleted as the dialog's
    // child.
    confirm->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* replace = confirm->addButton(Message(msg::BtnReplace), QMessageBox::AcceptRole);
    replace->setObjectName(QStringLiteral("btnConfirmReplace"));
    QPushButton* keep = confirm->addButton(Message(msg::BtnTrustCancel), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("btnConfirmCancel"));
    // Enter and Esc both land on the button that keeps the remembered key, so replacing it takes a
    // deliberate press.
    confirm->setDefaultButton(keep);
    confirm->setEscapeButton(keep);
    // Compares the button itself rather than a result code, because the buttons are custom ones.
    // Closing the box in any other way leaves the first dialog open and choice_ untouched.
    connect(confirm, &QMessageBox::finished, this, [this, confirm, replace] {
      if (confirm->clickedButton() != replace) return;  // back to the first question
      choice_ = TTrustChoice::Always;
      accept();
    });
    // open() returns at once, so the return below is needed: falling through would accept the new
    // key before the user has answered.
    confirm->open();
    return;
  }
  choice_ = choice;
  accept();
}

// Qt calls this for Esc and for closing the window as well as for the Cancel button, so leaving
// without an answer counts as a refusal. The base call must stay qualified, or it would call
// itself without end.
void TTrustDialog::reject() {
  choice_ = TTrustChoice::Refuse;
  QDialog::reject();
}

}  // namespace wendmark::ui
