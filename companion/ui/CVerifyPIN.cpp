#include "companion/ui/CVerifyPIN.h"

#include <QKeyEvent>
#include <QPainter>

#include "companion/kit/KeyEvents.h"
#include "companion/kit/KitFont.h"
#include "companion/logic/FidoFlow.h"

namespace lumo {

namespace fl = vireo::lumo;

CVerifyPIN::CVerifyPIN(QWidget* parent)
    : CPopupChrome(parent),
      title_(new CXColorStatic(this)),
      lock_(new CXColorStatic(this)),
      edit_(new SecretEdit(this)),
      ok_(new CButtonEx(QString::fromLatin1(fl::kOkLabel), this)),
      message_(new CXColorStatic(this)) {
  setModal(true);
  setWindowTitle(QString::fromLatin1(fl::kVerifyPinTitle));
  resize(330, 278);
  title_->SetText(QString::fromLatin1(fl::kVerifyPinTitle));
  title_->SetFontSize(14);
  title_->SetTextColor(0x646464);
  title_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  title_->setGeometry(20, 12, 220, 26);
  lock_->SetPicture(fl::Art::Padlock);
  lock_->setGeometry(QRect(QPoint(60, 85), QPoint(91, 117)));
  QFont editFont(QStringLiteral("Tahoma"));
  editFont.setStyleHint(QFont::SansSerif);
  editFont.setPointSize(12);
  edit_->setFont(editFont);
  edit_->setGeometry(100, 90, 160, 22);
  edit_->installEventFilter(this);
  message_->SetFontSize(13);
  message_->SetTextColor(0x646464);
  message_->SetAlignment(Qt::AlignHCenter | Qt::AlignTop);
  message_->setGeometry(40, 130, 250, 40);
  ok_->SetStyle(0);
  ok_->SetFontSize(15);
  ok_->setGeometry(120, 200, 95, 35);
  ok_->setAutoDefault(false);
  ok_->installEventFilter(this);
  connect(ok_, &QPushButton::clicked, this, &CVerifyPIN::Submit);
  edit_->setAccessibleName(QString::fromLatin1(fl::kVerifyPinTitle));
  edit_->setFocus();
}

CVerifyPIN::~CVerifyPIN() { edit_->Wipe(); }

void CVerifyPIN::done(int result) {
  edit_->Wipe();
  CPopupChrome::done(result);
  vireo::WipeStackBelow();
}

void CVerifyPIN::showEvent(QShowEvent* event) {
  Place(placement_, QPoint(300, 170), QSize(330, 278));
  CPopupChrome::showEvent(event);
}

void CVerifyPIN::paintEvent(QPaintEvent* event) {
  CPopupChrome::paintEvent(event);
  QPainter painter(this);
  painter.setPen(ToQColor(0x7A7A7A));
  painter.drawRect(QRect(QPoint(99, 89), QPoint(260, 112)));
}

bool CVerifyPIN::eventFilter(QObject* watched, QEvent* event) {
  if (IsEnterPress(event)) {
    Submit();
    return true;
  }
  return CPopupChrome::eventFilter(watched, event);
}

void CVerifyPIN::Submit() {
  if (edit_->Characters() < static_cast<int>(fl::kMinPinCharacters)) return;
  fl::PinText pin;
  edit_->TakeInto(pin);
  if (fl::CheckVerifyPin(pin) != fl::PinEntry::Accepted) {
    // Longer than the key can take: refused here, before any key call.
    message_->SetText(QString::fromLatin1(fl::kPinInvalidText));
    edit_->setFocus();
    return;
  }
  accepted_.AssignUtf8(pin.View());
  accept();
}

void CVerifyPIN::TakePin(fl::PinText& pin) {
  pin.AssignUtf8(accepted_.View());
  accepted_.Clear();
  vireo::WipeStackBelow();
}

}  // namespace lumo
