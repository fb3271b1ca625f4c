#include "companion/ui/SettingProcess.h"

#include <QPaintEvent>
#include <algorithm>

#include "companion/kit/KeyboardAccess.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/logic/FeaturesFlow.h"

namespace lumo {

using vireo::lumo::Art;

namespace {
void StyleLabel(CXColorStatic* label, const char* text) {
  label->SetText(QString::fromLatin1(text));
  label->SetBold(true);
  label->SetFontSize(16);
  label->SetTextColor(0x787878);
  label->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// Switches repaint on their own, without the page behind them, so that a
// flip is not undone by the page's paint.
void MakeSwitch(CXColorStatic* control) {
  control->SetBackground(Qt::white);
  control->setAttribute(Qt::WA_OpaquePaintEvent);
  control->setCursor(Qt::PointingHandCursor);
}
}  // namespace

SettingProcess::SettingProcess(PageContext context, QWidget* parent)
    : MyCDialogEx(parent),
      context_(context),
      fidoSwitch_(new CXColorStatic(this)),
      fidoLabel_(new CXColorStatic(this)),
      otpSwitch_(new CXColorStatic(this)),
      otpLabel_(new CXColorStatic(this)),
      apply_(new CButtonEx(QString::fromLatin1(vireo::lumo::kApplyLabel), this)) {
  StyleLabel(fidoLabel_, vireo::lumo::kFidoFeaturesLabel);
  StyleLabel(otpLabel_, vireo::lumo::kOtpFeaturesLabel);
  MakeSwitch(fidoSwitch_);
  MakeSwitch(otpSwitch_);
  apply_->SetStyle(0);
  apply_->SetFontSize(20);
  apply_->setGeometry(347, 341, 125, 42);
  fidoLabel_->setGeometry(200, 157, 220, 42);
  otpLabel_->setGeometry(200, 189, 220, 42);
  fidoSwitch_->setGeometry(180, 132, 36, 36);
  otpSwitch_->setGeometry(180, 184, 36, 36);
  connect(fidoSwitch_, &CXColorStatic::clicked, this, &SettingProcess::FlipFido);
  connect(otpSwitch_, &CXColorStatic::clicked, this, &SettingProcess::FlipOtp);
  connect(apply_, &QPushButton::clicked, this, &SettingProcess::Apply);
  // The switches from the keyboard: Tab reaches them, Space or Enter flips.
  MakeKeyOperable(fidoSwitch_, [this] { FlipFido(); }, QString::fromLatin1(vireo::lumo::kFidoFeaturesLabel),
                  QAccessible::CheckBox);
  MakeKeyOperable(otpSwitch_, [this] { FlipOtp(); }, QString::fromLatin1(vireo::lumo::kOtpFeaturesLabel),
                  QAccessible::CheckBox);
  SetAccessibleText(fidoSwitch_, QAccessible::CheckBox, [this](QAccessible::Text kind) {
    return kind == QAccessible::Description ? QString::fromLatin1(fidoOn_ ? "on" : "off") : QString();
  });
  SetAccessibleText(otpSwitch_, QAccessible::CheckBox, [this](QAccessible::Text kind) {
    return kind == QAccessible::Description ? QString::fromLatin1(otpOn_ ? "on" : "off") : QString();
  });
}

void SettingProcess::resizeEvent(QResizeEvent* event) {
  const int w = width();
  const int h = height();
  const int x = (w - 100) / 2;
  // Wide enough for the labels in the sans-serif faces found here, which
  // run wider than the skin's own face.
  const int labelWidth = std::clamp(w - x - 10, 120, 220);
  fidoLabel_->setGeometry(x, 100, labelWidth, 60);
  otpLabel_->setGeometry(x, 200, labelWidth, 60);
  fidoSwitch_->setGeometry(x - 30, 100, 30, 60);
  otpSwitch_->setGeometry(x - 30, 200, 30, 60);
  apply_->setGeometry(w - 200, h - 100, 150, 60);
  MyCDialogEx::resizeEvent(event);
}

void SettingProcess::ShowKeySettings() {
  fidoOn_ = context_.session.info.fidoEnabled == 1;
  otpOn_ = context_.session.info.otpEnabled == 1;
  ShowSwitches();
}

void SettingProcess::showEvent(QShowEvent* event) {
  ShowKeySettings();
  MyCDialogEx::showEvent(event);
}

// Every repaint of the page shows, and so restores, the key's settings: a
// flip lasts until the page is drawn again (uncovered, resized, a box over
// it closed). The one exception is the Apply button's own repaint: its
// corners are transparent, so its hover and press repaint the page behind
// it, and that must not undo a flip just before the click. The switches
// are opaque and repaint without the page.
void SettingProcess::paintEvent(QPaintEvent* event) {
  MyCDialogEx::paintEvent(event);
  if (!apply_->geometry().contains(event->rect())) ShowKeySettings();
}

void SettingProcess::ShowSwitches() {
  const auto show = [](CXColorStatic* control, bool on) {
    const Art picture = on ? Art::SwitchOn : Art::SwitchOff;
    if (control->Picture() != picture) control->SetPicture(picture);
  };
  show(fidoSwitch_, fidoOn_);
  show(otpSwitch_, otpOn_);
}

void SettingProcess::FlipFido() {
  fidoOn_ = !fidoOn_;
  ShowSwitches();
}

void SettingProcess::FlipOtp() {
  otpOn_ = !otpOn_;
  ShowSwitches();
}

void SettingProcess::Apply() {
  vireo::lumo::FeaturesFlow flow(context_.keys, context_.session);
  const vireo::lumo::Notice notice =
      flow.Apply(context_.session.handle.load(), fidoOn_, otpOn_);
  CCommonMsg box(this);
  box.SetTitle(QString::fromStdString(notice.title));
  box.SetText(QString::fromStdString(notice.text));
  box.SetError(notice.error);
  RunModal(box);
  flow.Finish();
  // The box covered the page; closing it does not repaint what lay under
  // it everywhere (a compositing window manager keeps the picture), so the
  // page repaints itself, as when uncovered, and shows the key's settings.
  update();
}

}  // namespace lumo
