#include "advconfig/ui/GetPin.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "advconfig/logic/ToolWindowLogic.h"

namespace advconfig {

using namespace vireo::advconfig;

GetPin::GetPin(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kPinDialogTitle));
  setModal(true);

  auto* label = new QLabel(QString::fromUtf8(kPinLabel), this);
  edit_ = new vireo::entry::SecretEdit(this, vireo::entry::SecretEdit::Echo::Hidden);
  edit_->setMinimumWidth(180);
  edit_->setAccessibleName(QString::fromUtf8(kPinLabel));
  label->setBuddy(edit_);
  ok_ = new QPushButton(QString::fromUtf8(kPinOkButton), this);
  cancel_ = new QPushButton(QString::fromUtf8(kPinCancelButton), this);
  ok_->setDefault(true);  // Enter answers "ok"
  ok_->setAutoDefault(true);
  cancel_->setAutoDefault(false);

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->setHorizontalSpacing(10);
  layout->setVerticalSpacing(14);
  layout->addWidget(label, 0, 0);
  layout->addWidget(edit_, 0, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(ok_);
  layout->addLayout(buttons, 1, 0, 1, 2);

  connect(ok_, &QPushButton::clicked, this, &GetPin::Confirm);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  setFixedSize(sizeHint());
}

GetPin::~GetPin() { WipeLine(); }

void GetPin::Confirm() {
  if (edit_->IsEmpty()) return;  // an empty PIN cannot be confirmed
  accept();
}

void GetPin::done(int result) {
  // "cancel", Escape and the close box leave nothing typed behind; after
  // "ok" the PIN stays for TakePin.
  if (result != QDialog::Accepted) WipeLine();
  QDialog::done(result);
  vireo::WipeStackBelow();
}

void GetPin::TakePin(vireo::SecretBytes& pin) {
  edit_->CopyUtf8(pin);
  WipeLine();
  vireo::WipeStackBelow();
}

void GetPin::WipeLine() {
  if (edit_ != nullptr) edit_->Wipe();
}

}  // namespace advconfig
