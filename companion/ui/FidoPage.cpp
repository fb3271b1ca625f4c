/*
 * Shows the PIN, reset and passkeys buttons and starts the matching operation for each. The PIN
 * button has two faces, set and change, chosen by pinState_, which comes from the session record
 * at every paint and from a flow's result right after it ran. The PIN and reset flows get their
 * prompts from a PagePrompts object that lives for one run, while passkeys open in a view laid
 * over the whole page.
 */
#include "companion/ui/FidoPage.h"

#include "companion/ui/PagePrompts.h"

namespace lumo {

namespace fl = vireo::lumo;

FidoProcess::FidoProcess(PageContext context, QWidget* parent)
    : MyCDialogEx(parent), context_(context), pin_(new CButtonEx(this)),
      reset_(new CButtonEx(this)),
      passkeys_(new CButtonEx(QString::fromLatin1(fl::kPasskeysTitle), this)),
      passkeysView_(new PasskeysView(context, this)) {
  SetSwallowEnter(true);  // Enter must never start a PIN or reset operation
  pin_->setGeometry(160, 132, 193, 45);
  reset_->setGeometry(160, 205, 193, 45);
  reset_->SetBitmaps(fl::kResetButtonArt.hover, fl::kResetButtonArt.normal);
  reset_->setAccessibleName(QString::fromLatin1(fl::kResetTitle));
  passkeys_->setGeometry(160, 278, 193, 45);
  passkeys_->SetStyle(0);
  passkeys_->SetFontSize(14);
  passkeys_->setAccessibleName(QString::fromLatin1(fl::kPasskeysTitle));
  passkeys_->setAccessibleDescription(QString::fromLatin1(fl::kPasskeysHint));
  for (CButtonEx* button : {pin_, reset_, passkeys_}) {
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
  }
  connect(pin_, &QPushButton::clicked, this, &FidoProcess::RunPinFlow);
  connect(reset_, &QPushButton::clicked, this, &FidoProcess::RunResetFlow);
  connect(passkeys_, &QPushButton::clicked, this, &FidoProcess::OpenPasskeys);
  connect(passkeysView_, &PasskeysView::left, this, [this] { passkeys_->setFocus(Qt::OtherFocusReason); });
  RefreshButtons();
  // Until this is set, resizeEvent leaves the positions given above alone.
  initialised_ = true;
}

void FidoProcess::RefreshButtons() {
  // Only the value 1 counts as set; 0, 2 or anything else selects the set-PIN face.
  pinState_ = context_.session.info.pinSet == 1 ? 1 : 0;
  ShowPinArt();
}

void FidoProcess::ShowPinArt() {
  // Pictures are set only when they change: setting them repaints, and
  // every paint of the page comes back here.
  if (shownPinArt_ == pinState_) return;
  // Recorded before the pictures are set, so a paint caused by SetBitmaps finds nothing left to
  // do. The initial -1 matches neither state, which makes the first call set the pictures.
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
    // Centres the 200-pixel buttons: a page 500 wide gives x = 150.
    const int x = (width() - 200) / 2;
    pin_->setGeometry(x, 150, 200, 60);
    reset_->setGeometry(x, 250, 200, 60);
    passkeys_->setGeometry(x, 340, 200, 50);
    passkeysView_->setGeometry(rect());
  }
  MyCDialogEx::resizeEvent(event);
}

void FidoProcess::RunPinFlow() {
  PagePrompts prompts(*this, context_.fido, context_.session);
  fl::FidoFlow flow(*context_.fido, context_.keys, context_.session, prompts);
  // The result is shown at once; the paint requested below then reads the state from the record
  // again.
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

void FidoProcess::OpenPasskeys() { passkeysView_->Open(); }

void FidoProcess::OnKeyRemoved() {
  CloseOpenDialog();
  passkeysView_->OnKeyRemoved();
}

}  // namespace lumo
