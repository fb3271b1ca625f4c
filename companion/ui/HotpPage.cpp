#include "companion/ui/HotpPage.h"

#include <QEvent>
#include <QFont>
#include <QSignalBlocker>

#include "companion/kit/KeyboardAccess.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/logic/HotpFlow.h"
#include "companion/ui/KeyCall.h"
#include "mgmt/HotpSlot.h"
#include "support/Secure.h"

namespace lumo {

namespace vl = vireo::lumo;

namespace {

QString Text(const char* text) { return QString::fromUtf8(text); }

void StyleLabel(CXColorStatic* label, const char* text, uint32_t colour, int size) {
  label->SetText(Text(text));
  label->SetTextColor(colour);
  label->SetFontSize(size);
  label->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
}

void MakeMark(CXColorStatic* mark) { mark->setCursor(Qt::PointingHandCursor); }

// Shows `notice` over `parent` as a box of its own that the key's leaving
// does not close: it says what the key's slot holds.
void ShowLastingNotice(QWidget* parent, const vl::Notice& notice) {
  CCommonMsg box(parent);
  box.SetTitle(Text(notice.title.c_str()));
  box.SetText(Text(notice.text.c_str()));
  box.SetError(notice.error);
  box.exec();
}

void PaintEditText(QWidget* edit, uint32_t colour) {
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Text, QColor(QRgb(colour)));
  edit->setPalette(palette);
}

}  // namespace

void ShowNotice(MyCDialogEx& page, const vl::Notice& notice) {
  CCommonMsg box(&page);
  box.SetTitle(Text(notice.title.c_str()));
  box.SetText(Text(notice.text.c_str()));
  box.SetError(notice.error);
  page.RunModal(box);
}

// ---- OTPConfigure ----------------------------------------------------------

OTPConfigure::OTPConfigure(PageContext context, QWidget* parent)
    : CPopupChrome(parent, false),
      context_(std::move(context)),
      return_(new CButtonEx(Text(vl::kConfigureReturnLabel), this)),
      secretLabel_(new CXColorStatic(this)),
      secret_(new vireo::entry::SecretEdit(this, vireo::entry::SecretEdit::Echo::Shown)),
      sixMark_(new CXColorStatic(this)),
      sixLabel_(new CXColorStatic(this)),
      eightMark_(new CXColorStatic(this)),
      eightLabel_(new CXColorStatic(this)),
      enterMark_(new CXColorStatic(this)),
      enterLabel_(new CXColorStatic(this)),
      random_(new CButtonEx(Text(vl::kRandomLabel), this)),
      save_(new CButtonEx(Text(vl::kSaveLabel), this)) {
  setWindowTitle(QStringLiteral("OTPConfigure"));
  Place(QRect(), QPoint(0, 0), QSize(kWidth, kHeight));
  return_->SetStyle(1);
  return_->SetFontSize(15);
  return_->setGeometry(15, 10, 90, 30);
  StyleLabel(secretLabel_, vl::kSecretKeyLabel, 0x787878, 16);
  secretLabel_->setGeometry(45, 70, 200, 26);
  QFont editFont(QStringLiteral("Microsoft YaHei"));
  editFont.setPixelSize(20);
  secret_->setFont(editFont);
  secret_->setGeometry(45, 100, 360, 36);
  // The secret is typed into the programs' secret edit: a fixed buffer
  // without undo history, wiped whenever the dialog closes.
  secret_->SetPlaceholder(Text(vl::kBase32Placeholder), QColor(0xDC, 0xDC, 0xDC));
  secret_->SetPlaceholderShown(true);
  secret_->setAccessibleName(Text(vl::kSecretKeyLabel));
  secret_->setAccessibleDescription(Text(vl::kBase32Placeholder));
  PaintEditText(secret_, 0x7A7A7A);
  secret_->installEventFilter(this);

  StyleLabel(sixLabel_, vl::kSixDigitsLabel, 0x7A7A7A, 15);
  StyleLabel(eightLabel_, vl::kEightDigitsLabel, 0x7A7A7A, 15);
  StyleLabel(enterLabel_, vl::kSendEnterLabel, 0x7A7A7A, 15);
  sixMark_->setGeometry(45, 160, 22, 22);
  sixLabel_->setGeometry(72, 158, 100, 26);
  eightMark_->setGeometry(190, 160, 22, 22);
  eightLabel_->setGeometry(217, 158, 100, 26);
  enterMark_->setGeometry(45, 205, 40, 24);
  enterLabel_->setGeometry(92, 204, 250, 26);
  for (CXColorStatic* mark : {sixMark_, eightMark_, enterMark_}) MakeMark(mark);
  connect(sixMark_, &CXColorStatic::clicked, this, [this] { ChooseDigits(6); });
  connect(eightMark_, &CXColorStatic::clicked, this, [this] { ChooseDigits(8); });
  connect(enterMark_, &CXColorStatic::clicked, this, &OTPConfigure::FlipEnter);
  // The marks from the keyboard: Tab reaches them, Space or Enter chooses.
  MakeKeyOperable(sixMark_, [this] { ChooseDigits(6); }, Text(vl::kSixDigitsLabel), QAccessible::RadioButton);
  MakeKeyOperable(eightMark_, [this] { ChooseDigits(8); }, Text(vl::kEightDigitsLabel), QAccessible::RadioButton);
  MakeKeyOperable(enterMark_, [this] { FlipEnter(); }, Text(vl::kSendEnterLabel), QAccessible::CheckBox);
  SetAccessibleText(sixMark_, QAccessible::RadioButton, [this](QAccessible::Text kind) {
    return kind == QAccessible::Description ? QString::fromLatin1(digits_ == 6 ? "chosen" : "not chosen") : QString();
  });
  SetAccessibleText(eightMark_, QAccessible::RadioButton, [this](QAccessible::Text kind) {
    return kind == QAccessible::Description ? QString::fromLatin1(digits_ == 8 ? "chosen" : "not chosen") : QString();
  });
  SetAccessibleText(enterMark_, QAccessible::CheckBox, [this](QAccessible::Text kind) {
    return kind == QAccessible::Description ? QString::fromLatin1(enter_ ? "on" : "off") : QString();
  });

  random_->SetStyle(4);
  random_->SetFontSize(15);
  random_->setGeometry(120, 275, 100, 38);
  save_->SetStyle(0);
  save_->SetFontSize(15);
  save_->setGeometry(240, 275, 100, 38);
  connect(return_, &QPushButton::clicked, this, &QDialog::reject);
  connect(random_, &QPushButton::clicked, this, &OTPConfigure::GenerateSeed);
  connect(save_, &QPushButton::clicked, this, &OTPConfigure::Save);
  connect(secret_, &vireo::entry::SecretEdit::Edited, this, [this] { generated_ = false; });
  ShowMarks();
  save_->setFocus();
}

void OTPConfigure::ShowMarks() {
  sixMark_->SetPicture(digits_ == 6 ? Art::RadioOn : Art::RadioOff);
  eightMark_->SetPicture(digits_ == 8 ? Art::RadioOn : Art::RadioOff);
  enterMark_->SetPicture(enter_ ? Art::SwitchOn : Art::SwitchOff);
}

void OTPConfigure::ChooseDigits(int digits) {
  digits_ = digits == 8 ? 8 : 6;
  ShowMarks();
}

void OTPConfigure::FlipEnter() {
  enter_ = !enter_;
  ShowMarks();
}

void OTPConfigure::LeavePlaceholder() {
  if (!placeholder_) return;
  placeholder_ = false;
  secret_->SetPlaceholderShown(false);
}

bool OTPConfigure::eventFilter(QObject* watched, QEvent* event) {
  if (watched == secret_ && event->type() == QEvent::FocusIn) LeavePlaceholder();
  return CPopupChrome::eventFilter(watched, event);
}

int OTPConfigure::RunBox(QDialog& box) {
  box_ = &box;
  const int result = box.exec();
  box_ = nullptr;
  return result;
}

void OTPConfigure::done(int result) {
  // Closing the dialog closes its message box too; whatever way it closes
  // (saved, "« return", the close box, the key's removal), the secret goes.
  if (box_) box_->close();
  secret_->Wipe();
  CPopupChrome::done(result);
  vireo::WipeStackBelow();
}

void OTPConfigure::GenerateSeed() {
  const vl::KeyHandle handle = context_.session.handle.load();
  auto otp = context_.otp;
  struct Seed {
    uint32_t result = 0;
    vireo::SecretArray<vireo::kSeedTextLength + 1> text;
  };
  auto seed = std::make_unique<Seed>();
  seed->result = CallOffWindowThread([&] {
    uint32_t length = vireo::kSeedTextLength;
    return otp->GenerateSeed(handle, reinterpret_cast<char*>(seed->text.data()), &length);
  });
  if (!isVisible()) return;  // closed when the key left
  if (seed->result != 0) {
    CCommonMsg box(this);
    box.SetTitle(Text(vl::kGenerateSeedTitle));
    box.SetText(Text(vl::kGenerateSeedFailedText));
    box.SetError(true);
    RunBox(box);
    return;
  }
  LeavePlaceholder();
  generated_ = true;
  const char* text = reinterpret_cast<const char*>(seed->text.data());
  secret_->SetAscii(std::string_view(text, strnlen(text, vireo::kSeedTextLength)));
}

void OTPConfigure::Save() {
  vireo::SecretBytes typed;
  secret_->CopyUtf8(typed);
  vireo::SecretBytes secret;
  const bool ok = vl::PrepareBase32Secret(
      std::string_view(reinterpret_cast<const char*>(typed.data()), typed.size()), secret);
  typed.Clear();
  const vl::HotpSaveStep step = vl::PlanHotpSave(ok, context_.session.info);
  if (step == vl::HotpSaveStep::Nothing) return;
  if (step == vl::HotpSaveStep::AskOverwrite) {
    CPostMsg question(this);
    question.SetTitle(Text(vl::kOverwriteTitle));
    question.SetText(Text(vl::kOverwriteHotpText));
    question.SetButtonLabels(Text(vl::kNextLabel), Text(vl::kCancelLabel));
    if (RunBox(question) != QDialog::Accepted) return;
  }
  const vl::KeyHandle handle = context_.session.handle.load();
  const uint8_t digits = static_cast<uint8_t>(digits_);
  const bool enter = enter_;
  auto otp = context_.otp;
  const vl::HotpSaveResult result =
      CallOffWindowThread([&] { return vl::WriteHotpSecret(*otp, handle, secret, digits, enter); });
  // The key may have left meanwhile, which closed this dialog and cleared
  // the record; what the slot holds is still told.
  const bool closed = !isVisible();
  vireo::FidoDevInfo departed{};
  const char* text = reinterpret_cast<const char*>(secret.data());
  const std::string_view seed =
      generated_ ? std::string_view(text, strnlen(text, secret.size())) : std::string_view();
  vl::Notice notice = vl::AfterHotpWrite(result, seed, closed ? departed : context_.session.info);
  secret.Clear();
  const vl::HotpSlotAfterSave slot = vl::SlotAfterSave(result);
  if (!closed && (result.Succeeded() || slot == vl::HotpSlotAfterSave::Unchanged)) {
    CCommonMsg box(this);
    box.SetTitle(Text(notice.title.c_str()));
    box.SetText(Text(notice.text.c_str()));
    box.SetError(notice.error);
    RunBox(box);
    if (result.Succeeded()) accept();
  } else {
    // The slot holds or may hold the new secret (shown when it was
    // generated), or the key has left: the dialog's work is over, and the
    // box stays until it is read, also when the key leaves.
    if (!closed) accept();
    ShowLastingNotice(parentWidget(), notice);
  }
  if (!notice.text.empty()) vireo::SecureWipe(notice.text.data(), notice.text.size());
}

// ---- OTPProcess ------------------------------------------------------------

OTPProcess::OTPProcess(PageContext context, QWidget* parent)
    : MyCDialogEx(parent),
      context_(std::move(context)),
      configure_(new CButtonEx(Text(vl::kConfigureLabel), this)),
      delete_(new CButtonEx(Text(vl::kDeleteLabel), this)),
      keypad_(new QCheckBox(Text(vl::kUseKeypadLabel), this)) {
  configure_->SetStyle(0);
  configure_->SetFontSize(18);
  delete_->SetStyle(4);
  delete_->SetFontSize(18);
  configure_->setGeometry(197, 132, 155, 44);
  keypad_->setGeometry(210, 180, 155, 30);
  delete_->setGeometry(197, 240, 155, 44);
  QPalette palette = keypad_->palette();
  palette.setColor(QPalette::WindowText, QColor(0x2A, 0x97, 0xD5));
  keypad_->setPalette(palette);
  connect(configure_, &QPushButton::clicked, this, &OTPProcess::Configure);
  connect(delete_, &QPushButton::clicked, this, &OTPProcess::DeleteSecret);
  connect(keypad_, &QCheckBox::clicked, this, &OTPProcess::KeypadClicked);
  setTabOrder(configure_, keypad_);  // top to bottom, as they stand
  setTabOrder(keypad_, delete_);
  RefreshButtons();
}

void OTPProcess::resizeEvent(QResizeEvent* event) {
  const int w = width();
  configure_->setGeometry((w - 150) / 2, 100, 150, 60);
  // Wider than the skin's 130 pixels: the faces found here run wider.
  keypad_->setGeometry((w - 130) / 2 + 20, 200, 180, 60);
  delete_->setGeometry((w - 150) / 2, 300, 150, 60);
  MyCDialogEx::resizeEvent(event);
}

void OTPProcess::RefreshButtons() {
  delete_->setEnabled(context_.session.info.hotpConfigured == 1);
  configure_->update();
  delete_->update();
}

void OTPProcess::SyncKeypadOption() {
  const QSignalBlocker blocker(keypad_);
  keypad_->setChecked(context_.session.info.numericKeypad == 1);
}

void OTPProcess::Configure() {
  OTPConfigure dialog(context_, this);
  RunModal(dialog);
  RefreshButtons();
}

void OTPProcess::DeleteSecret() {
  if (context_.session.info.hotpConfigured != 1) return;
  CPostMsg question(this);
  question.SetTitle(Text(vl::kDeleteConfigTitle));
  question.SetText(Text(vl::kDeleteConfigQuestion));
  if (RunModal(question) != QDialog::Accepted) return;
  const vl::KeyHandle handle = context_.session.handle.load();
  auto otp = context_.otp;
  const uint32_t result = CallOffWindowThread([&] { return otp->DeleteHotp(handle); });
  if (const auto notice = vl::AfterHotpDelete(result, context_.session.info)) ShowNotice(*this, *notice);
  RefreshButtons();
}

void OTPProcess::KeypadClicked(bool on) {
  const vl::KeyHandle handle = context_.session.handle.load();
  auto otp = context_.otp;
  const uint32_t result = CallOffWindowThread([&] { return otp->SetNumericKeypad(handle, on ? 1 : 0); });
  const vl::KeypadOutcome outcome = vl::AfterKeypadSet(result, on, context_.session.info);
  ShowNotice(*this, outcome.notice);
  const QSignalBlocker blocker(keypad_);
  keypad_->setChecked(outcome.checked);
}

}  // namespace lumo
