#include "companion/ui/FidoPage.h"

#include "companion/ui/PagePrompts.h"

namespace lumo {

namespace fl = vireo::lumo;

FidoProcess::FidoProcess(PageContext context, QWidget* parent)
    : MyCDialogEx(parent), context_(context), pin_(new CButtonEx(this)), reset_(new CButtonEx(this)) {
  SetSwallowEnter(true);  // Enter must never start a PIN or reset operation
  pin_->setGeometry(160, 132, 193, 45);
  reset_->setGeometry(160, 205, 193, 45);
  reset_->SetBitmaps(fl::kResetButtonArt.hover, fl::kResetButtonArt.normal);
  reset_->setAccessibleName(QString::fromLatin1(fl::kResetTitle));
  for (CButtonEx* button : {pin_, reset_}) {
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
  }
  connect(pin_, &QPushButton::clicked, this, &FidoProcess::RunPinFlow);
  connect(reset_, &QPushButton::clicked, this, &FidoProcess::RunResetFlow);
  RefreshButtons();
  initialised_ = true;
}

void FidoProcess::RefreshButtons() {
  pinState_ = context_.session.info.pinSet == 1 ? 1 : 0;
  ShowPinArt();
}

void FidoProcess::ShowPinArt() {
  // Pictures are set only when they change: setting them repaints, and
  // every paint of the page comes back here.
  if (shownPinArt_ == pinState_) return;
  shownPinArt_ = pinState_;
  const fl::ButtonArt art = fl::PinButtonArt(pinState_);
  pin_->SetBitmaps(art.hover, art.normal);
  pin_->setAccessibleName(QString::fromLatin1(pinState_ == 1 ? fl::kChangePinTitle : fl::kSetPinTitle));
}

void FidoProcess::paintEvent(QPaintEvent* event) {
  MyCDialogEx::paintEvent(event);
  RefreshButtons();
}

void FidoProcess::resizeEvent(QResizeEvent* event) {
  if (initialised_) {
    const int x = (width() - 200) / 2;
    pin_->setGeometry(x, 150, 200, 60);
    reset_->setGeometry(x, 250, 200, 60);
  }
  MyCDialogEx::resizeEvent(event);
}

void FidoProcess::RunPinFlow() {
  PagePrompts prompts(*this, context_.fido, context_.session);
  fl::FidoFlow flow(*context_.fido, context_.keys, context_.session, prompts);
  pinState_ = flow.RunPinFlow(pinState_);
  ShowPinArt();
  update();
}

void FidoProcess::RunResetFlow() {
  PagePrompts prompts(*this, context_.fido, context_.session);
  fl::FidoFlow flow(*context_.fido, context_.keys, context_.session, prompts);
  pinState_ = flow.RunResetFlow(pinState_);
  ShowPinArt();
  update();
}

}  // namespace lumo
