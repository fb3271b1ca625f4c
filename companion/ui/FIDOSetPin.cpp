#include "companion/ui/FIDOSetPin.h"

#include <QKeyEvent>
#include <QPainter>

#include "companion/kit/CImageOperation.h"
#include "companion/kit/KeyEvents.h"
#include "companion/kit/KeyboardAccess.h"
#include "companion/kit/KitFont.h"
#include "companion/logic/FidoFlow.h"

namespace lumo {

namespace fl = vireo::lumo;

namespace {
constexpr uint32_t kGrey = 0x7A7A7A;
constexpr QSize kDialogSize(450, 350);
}  // namespace

PinDialogFrame::PinDialogFrame(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      return_(new CButtonEx(QString::fromUtf8(fl::kReturnLabel), this)),
      result_(new CXColorStatic(this)) {
  setModal(true);
  InstallDialogKeys();
  setFixedSize(kDialogSize);
  return_->SetStyle(3);
  return_->SetFontSize(15);
  return_->setGeometry(15, 15, 90, 30);
  return_->setAutoDefault(false);
  connect(return_, &QPushButton::clicked, this, &QDialog::reject);
  QFont resultFont(QStringLiteral("Tahoma"));
  resultFont.setStyleHint(QFont::SansSerif);
  resultFont.setPixelSize(12);
  result_->SetFont(resultFont);
  result_->SetTextColor(kGrey);
  result_->SetBackground(Qt::white);
  result_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
}

void PinDialogFrame::showEvent(QShowEvent* event) {
  if (parentWidget() != nullptr) move(parentWidget()->window()->geometry().topLeft());
  QDialog::showEvent(event);
}

void PinDialogFrame::done(int result) {
  for (SecretEdit* edit : findChildren<SecretEdit*>()) edit->Wipe();
  QDialog::done(result);
  vireo::WipeStackBelow();
}

void PinDialogFrame::ShowFailure(const QString& text, const QRect& markArea) {
  markArea_ = markArea;
  failureShown_ = true;
  result_->SetText(text);
  update();
}

void PinDialogFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  painter.setPen(ToQColor(kGrey));
  for (int y : underlines_) painter.drawLine(150, y, 350, y);
  if (failureShown_) CImageOperation::DrawBitmapFitted(painter, markArea_, fl::Art::FailureMark);
}

CXColorStatic* PinDialogFrame::Label(QWidget* parent, const char* text, QRect where) {
  auto* label = new CXColorStatic(parent);
  label->SetText(QString::fromLatin1(text));
  label->SetFontSize(14);
  label->SetTextColor(kGrey);
  label->SetAlignment(Qt::AlignLeft | Qt::AlignTop, false);
  label->setGeometry(where);
  return label;
}

FIDOSetPin::FIDOSetPin(QWidget* parent)
    : PinDialogFrame(parent),
      set_(new CButtonEx(QString::fromLatin1(fl::kSetPinLabel), this)),
      newLabel_(Label(this, fl::kNewPinLabel, QRect(20, 110, 120, 40))),
      confirmLabel_(Label(this, fl::kConfirmPinLabel, QRect(20, 155, 120, 40))),
      pin_(new SecretEdit(this)),
      confirm_(new SecretEdit(this)) {
  setWindowTitle(QString::fromLatin1(fl::kSetPinTitle));
  set_->SetStyle(0);
  set_->SetFontSize(16);
  set_->setGeometry(300, 280, 105, 40);
  set_->setAutoDefault(false);
  connect(set_, &QPushButton::clicked, this, &FIDOSetPin::Submit);
  QFont editFont(QStringLiteral("Microsoft YaHei"));
  editFont.setStyleHint(QFont::SansSerif);
  editFont.setPointSize(12);
  for (SecretEdit* edit : {pin_, confirm_}) {
    edit->setFont(editFont);
    edit->installEventFilter(this);
  }
  set_->installEventFilter(this);
  pin_->setGeometry(150, 110, 200, 20);
  confirm_->setGeometry(150, 155, 200, 20);
  ResultText()->setGeometry(175, 185, 120, 20);
  SetUnderlines({135, 180});
  // Tab goes from the edits to Set PIN, then to "« return".
  setTabOrder(pin_, confirm_);
  setTabOrder(confirm_, set_);
  setTabOrder(set_, ReturnButton());
  pin_->setAccessibleName(QString::fromLatin1(fl::kNewPinLabel));
  confirm_->setAccessibleName(QString::fromLatin1(fl::kConfirmPinLabel));
  pin_->setFocus();
}

FIDOSetPin::~FIDOSetPin() {
  pin_->Wipe();
  confirm_->Wipe();
}

bool FIDOSetPin::eventFilter(QObject* watched, QEvent* event) {
  if (IsEnterPress(event)) {
    Submit();
    return true;
  }
  return PinDialogFrame::eventFilter(watched, event);
}

void FIDOSetPin::Submit() {
  // Lengths are looked at before anything is read out of the edits.
  fl::PinText pin;
  fl::PinText confirmation;
  const auto inLimits = [](int n) {
    return n >= static_cast<int>(fl::kMinPinCharacters) && n <= static_cast<int>(fl::kMaxPinCharacters);
  };
  if (!inLimits(pin_->Characters()) || !inLimits(confirm_->Characters())) return;
  pin_->TakeInto(pin);
  confirm_->TakeInto(confirmation);
  if (fl::CheckNewPin(pin, confirmation) != fl::PinEntry::Accepted) {
    ShowFailure(QString::fromLatin1(fl::kSetPinFailedText), QRect(QPoint(155, 182), QPoint(173, 199)));
    pin_->setFocus();
    return;
  }
  accepted_.AssignUtf8(pin.View());
  accept();
}

void FIDOSetPin::TakePin(fl::PinText& pin) {
  pin.AssignUtf8(accepted_.View());
  accepted_.Clear();
  vireo::WipeStackBelow();
}

}  // namespace lumo
