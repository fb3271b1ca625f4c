/*
 * Offers two picture buttons, one for the PIN and one for the fingerprint, and closes as accepted
 * when either is clicked. The click stores the choice before closing, so the caller can read it
 * once the dialog has ended.
 */
#include "companion/ui/CVerifyOpion.h"

#include "companion/logic/FidoFlow.h"

namespace lumo {

namespace fl = vireo::lumo;

CVerifyOpion::CVerifyOpion(QWidget* parent)
    : CPopupChrome(parent),
      title_(new CXColorStatic(this)),
      byPin_(new CButtonEx(this)),
      byFinger_(new CButtonEx(this)) {
  setModal(true);
  setWindowTitle(QString::fromLatin1(fl::kVerificationOptionsTitle));
  resize(313, 276);
  title_->SetText(QString::fromLatin1(fl::kVerificationOptionsTitle));
  title_->SetFontSize(14);
  title_->SetTextColor(0x323232);
  title_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  title_->setGeometry(20, 12, 220, 26);
  byPin_->SetBitmaps(fl::Art::VerifyByPinHover, fl::Art::VerifyByPin);
  byPin_->setGeometry(0, 70, 313, 75);
  byPin_->setAccessibleName(QStringLiteral("Verify by PIN"));
  byFinger_->SetBitmaps(fl::Art::VerifyByFingerHover, fl::Art::VerifyByFinger);
  byFinger_->setGeometry(0, 150, 313, 75);
  byFinger_->setAccessibleName(QStringLiteral("Verify by fingerprint"));
  // Buttons in a dialog are auto-default, so Enter could otherwise pick a method for a user who
  // had not moved to a button.
  for (CButtonEx* button : {byPin_, byFinger_}) button->setAutoDefault(false);
  connect(byPin_, &QPushButton::clicked, this, [this] {
    choice_ = fl::VerifyChoice::Pin;
    accept();
  });
  connect(byFinger_, &QPushButton::clicked, this, [this] {
    choice_ = fl::VerifyChoice::Fingerprint;
    accept();
  });
}

void CVerifyOpion::showEvent(QShowEvent* event) {
  // The size repeats the one given to resize() in the constructor; change both together.
  Place(placement_, QPoint(300, 170), QSize(313, 276));
  CPopupChrome::showEvent(event);
}

}  // namespace lumo
