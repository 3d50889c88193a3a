/*
 * Lays out the transfer controls in a group box and passes clicks and edits on as signals,
 * deciding nothing itself. The owner listens to the signals, reads the paths and the Resume tick
 * through the getters, and says through UpdateButtons what may be pressed. The English button
 * captions set at construction hold until Retranslate replaces them. The widgets themselves hold
 * all the state.
 */
#include "client/ui/transfer_panel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "client/ui/texts.h"
#include "client/ui/widgets.h"
#include "lang/catalogue.h"

namespace wendmark::ui {

namespace msg = lang::msg;

TransferPanel::TransferPanel(QWidget* parent) : QGroupBox(QStringLiteral("Transfer"), parent) {
  setObjectName(QStringLiteral("pnlTransfer"));
  // Qt's default Tab order follows the order of creation, so moving these lines changes how the
  // keyboard walks through the panel.
  lblLocalFile = NewLabel("lblLocalFile", QStringLiteral("Local file"), this);
  edtLocalPath = NewEdit("edtLocalPath", QString(), this);
  btnSelectFile = NewButton("btnSelectFile", QStringLiteral("Browse"), this);
  lblDownloadDir = NewLabel("lblDownloadDir", QStringLiteral("Download to"), this);
  edtDownloadDir = NewEdit("edtDownloadDir", QString(), this);
  btnSelectDownloadDir = NewButton("btnSelectDownloadDir", QStringLiteral("Browse"), this);
  btnUpload = NewButton("btnUpload", QStringLiteral("Upload"), this);
  btnDownload = NewButton("btnDownload", QStringLiteral("Download"), this);
  btnStop = NewButton("btnStop", QStringLiteral("Stop"), this);
  chkResume = new QCheckBox(QStringLiteral("Resume"), this);
  chkResume->setObjectName(QStringLiteral("chkResume"));
  auto* grid = new QGridLayout(this);
  grid->addWidget(lblLocalFile, 0, 0);
  grid->addWidget(edtLocalPath, 0, 1);
  grid->addWidget(btnSelectFile, 0, 2);
  grid->addWidget(lblDownloadDir, 1, 0);
  grid->addWidget(edtDownloadDir, 1, 1);
  grid->addWidget(btnSelectDownloadDir, 1, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnUpload);
  buttons->addWidget(btnDownload);
  buttons->addWidget(btnStop);
  buttons->addWidget(chkResume);
  buttons->addStretch(1);
  // Third row, spanning all three columns, so the buttons do not widen the label column.
  grid->addLayout(buttons, 2, 0, 1, 3);
  // The middle column takes the spare width: the path fields grow with the window, the labels and
  // Browse buttons do not.
  grid->setColumnStretch(1, 1);

  connect(btnSelectFile, &QPushButton::clicked, this, &TransferPanel::selectFileClicked);
  connect(btnSelectDownloadDir, &QPushButton::clicked, this, &TransferPanel::selectDownloadDirClicked);
  connect(btnUpload, &QPushButton::clicked, this, &TransferPanel::uploadClicked);
  connect(btnDownload, &QPushButton::clicked, this, &TransferPanel::downloadClicked);
  connect(btnStop, &QPushButton::clicked, this, &TransferPanel::stopClicked);
  // textChanged also fires when code changes the text, so SetLocalPath with a different path emits
  // localPathEdited just as typing does.
  connect(edtLocalPath, &QLineEdit::textChanged, this, &TransferPanel::localPathEdited);
  // Enter and leaving the field both end an edit; only a typed change counts.
  connect(edtDownloadDir, &QLineEdit::editingFinished, this, [this] {
    if (edtDownloadDir->isModified()) {
      // Cleared before the signal goes out: Enter followed by leaving the field ends the edit
      // twice, and so does a handler that takes the focus away. The second time finds the flag
      // down and reports nothing.
      edtDownloadDir->setModified(false);
      emit downloadDirEntered(DownloadDir());
    }
  });
}

// Touches captions only; typed paths and the Resume tick survive a change of language.
void TransferPanel::Retranslate() {
  btnSelectFile->setText(Message(msg::BtnBrowse));
  lblDownloadDir->setText(Message(msg::LblDownloadTo));
  btnSelectDownloadDir->setText(Message(msg::BtnBrowse));
  btnUpload->setText(Message(msg::BtnUpload));
  btnDownload->setText(Message(msg::BtnDownload));
  btnStop->setText(Message(msg::BtnStop));
  chkResume->setText(Message(msg::ChkResume));
}

// Stop does not depend on `idle`, so it can be enabled while Upload and Download are both off.
void TransferPanel::UpdateButtons(bool idle, bool canUpload, bool canDownload, bool canStop) {
  btnUpload->setEnabled(idle && canUpload);
  btnDownload->setEnabled(idle && canDownload);
  btnStop->setEnabled(canStop);
}

// Trims the returned copy; the field keeps the blanks as typed.
QString TransferPanel::LocalPath() const { return edtLocalPath->text().trimmed(); }

void TransferPanel::SetLocalPath(const QString& path) { edtLocalPath->setText(path); }

QString TransferPanel::DownloadDir() const { return edtDownloadDir->text().trimmed(); }

void TransferPanel::SetDownloadDir(const QString& folder) {
  edtDownloadDir->setText(folder);
  // A folder set by code counts as unedited, so leaving the field later does not send it back
  // through downloadDirEntered.
  edtDownloadDir->setModified(false);
}

bool TransferPanel::Resume() const { return chkResume->isChecked(); }

}  // namespace wendmark::ui
