#include "companion/ui/FIDOChangePin.h"

#include <QKeyEvent>

#include "companion/kit/KeyEvents.h"
#include "companion/logic/FidoFlow.h"

namespace lumo {

namespace fl = vireo::lumo;

FIDOChangePin::FIDOChangePin(QWidget* parent)
    : PinDialogFrame(parent),
      change_(new CButtonEx(this)),
      current_(new SecretEdit(this)),
      pin_(new SecretEdit(this)),
      confirm_(new SecretEdit(this)) {
  setWindowTitle(QString::fromLatin1(fl::kChangePinTitle));
  Label(this, fl::kCurrentPinLabel, QRect(20, 90, 125, 30));
  Label(this, fl::kNewPinLabel, QRect(20, 130, 125, 30));
  Label(this, fl::kConfirmPinLabel, QRect(20, 175, 125, 30));
  change_->SetBitmaps(fl::Art::ChangeButtonHover, fl::Art::ChangeButton);
  change_->setAccessibleName(QString::fromLatin1(fl::kChangePinTitle));
  change_->setToolTip(QString::fromLatin1(fl::kChangePinTitle));
  change_->setGeometry(300, 280, 105, 40);
  change_->setAutoDefault(false);
  connect(change_, &QPushButton::clicked, this, &FIDOChangePin::Submit);
  QFont editFont(QStringLiteral("Tahoma"));
  editFont.setStyleHint(QFont::SansSerif);
  editFont.setPointSize(12);
  for (SecretEdit* edit : {current_, pin_, confirm_}) {
    edit->setFont(editFont);
    edit->installEventFilter(this);
  }
  change_->installEventFilter(this);
  current_->setGeometry(150, 90, 200, 20);
  pin_->setGeometry(150, 130, 200, 20);
  confirm_->setGeometry(150, 175, 200, 20);
  ResultText()->setGeometry(172, 203, 150, 15);
  SetUnderlines({112, 153, 198});
  // Tab goes through the edits to the change button, then to "« return".
  setTabOrder(current_, pin_);
  setTabOrder(pin_, confirm_);
  setTabOrder(confirm_, change_);
  setTabOrder(change_, ReturnButton());
  current_->setAccessibleName(QString::fromLatin1(fl::kCurrentPinLabel));
  pin_->setAccessibleName(QString::fromLatin1(fl::kNewPinLabel));
  confirm_->setAccessibleName(QString::fromLatin1(fl::kConfirmPinLabel));
  current_->setFocus();
}

FIDOChangePin::~FIDOChangePin() {
  current_->Wipe();
  pin_->Wipe();
  confirm_->Wipe();
}

bool FIDOChangePin::eventFilter(QObject* watched, QEvent* event) {
  if (IsEnterPress(event)) {
    Submit();
    return true;
  }
  return PinDialogFrame::eventFilter(watched, event);
}

void FIDOChangePin::Submit() {
  const auto inLimits = [](const SecretEdit* edit) {
    const int n = edit->Characters();
    return n >= static_cast<int>(fl::kMinPinCharacters) && n <= static_cast<int>(fl::kMaxPinCharacters);
  };
  if (!inLimits(current_) || !inLimits(pin_) || !inLimits(confirm_)) return;
  fl::PinText current;
  fl::PinText fresh;
  fl::PinText confirmation;
  pin_->TakeInto(fresh);
  confirm_->TakeInto(confirmation);
  if (fl::CheckNewPin(fresh, confirmation) != fl::PinEntry::Accepted) {
    // The current PIN stays as typed; only the new pair is asked again.
    ShowFailure(QString::fromLatin1(fl::kChangePinFailedText), QRect(QPoint(155, 200), QPoint(173, 217)));
    pin_->setFocus();
    return;
  }
  current_->TakeInto(current);
  if (fl::CheckPinChange(current, fresh, confirmation) != fl::PinEntry::Accepted) {
    ShowFailure(QString::fromLatin1(fl::kChangePinFailedText), QRect(QPoint(155, 200), QPoint(173, 217)));
    current_->setFocus();
    return;
  }
  acceptedCurrent_.AssignUtf8(current.View());
  acceptedNew_.AssignUtf8(fresh.View());
  accept();
}

void FIDOChangePin::TakePins(fl::PinText& current, fl::PinText& fresh) {
  current.AssignUtf8(acceptedCurrent_.View());
  fresh.AssignUtf8(acceptedNew_.View());
  acceptedCurrent_.Clear();
  acceptedNew_.Clear();
  vireo::WipeStackBelow();
}

}  // namespace lumo
