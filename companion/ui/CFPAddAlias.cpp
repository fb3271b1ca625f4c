/*
 * Asks for the name of a fingerprint, starting from a default made from its number. The validator
 * and the length limit hold the text within bounds while it is typed, so Submit() takes it without
 * another check. The Next button and the Enter key both lead to Submit(), while Cancel leaves
 * name_ as it was.
 */
#include "companion/ui/CFPAddAlias.h"

#include <QValidator>

#include "companion/kit/KitFont.h"
#include "companion/logic/FingerprintFlow.h"

namespace lumo {

namespace fl = vireo::lumo;

namespace {
// Takes no more than the older keys hold: 16 characters and 16 UTF-8
// bytes, so that a name is never cut inside a character.
class NameValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Invalid, unlike Intermediate, makes the edit refuse the keystroke and keep its former text.
  // With 14 ASCII letters, an "é" of two bytes still fits at 16; with 15 it would make 17 and is
  // refused.
  State validate(QString& input, int&) const override {
    return input.toUtf8().size() <= static_cast<qsizetype>(fl::kMaxLegacyNameBytes) ? Acceptable : Invalid;
  }
};
}  // namespace

CFPAddAlias::CFPAddAlias(int number, QWidget* parent)
    : CPopupChrome(parent),
      title_(new CXColorStatic(this)),
      text_(new CXColorStatic(this)),
      label_(new CXColorStatic(this)),
      edit_(new QLineEdit(this)),
      next_(new CButtonEx(QString::fromLatin1(fl::kNextLabel), this)),
      cancel_(new CButtonEx(QStringLiteral("Cancel"), this)) {
  setModal(true);
  setWindowTitle(QString::fromLatin1(fl::kAddAliasTitle));
  resize(369, 239);
  title_->SetText(QString::fromLatin1(fl::kAddAliasTitle));
  title_->SetFontSize(15);
  title_->SetTextColor(0x323232);
  title_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  title_->setGeometry(20, 12, 250, 26);
  text_->SetText(QString::fromLatin1(fl::kAddAliasText));
  text_->SetFontSize(15);
  text_->SetTextColor(0x969696);
  text_->setGeometry(10, 55, 300, 30);
  label_->SetText(QString::fromLatin1(fl::kDisplayNameLabel));
  label_->SetFontSize(15);
  label_->SetTextColor(0x323232);
  label_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  label_->setGeometry(10, 110, 120, 30);
  QFont editFont(QStringLiteral("Tahoma"));
  editFont.setStyleHint(QFont::SansSerif);
  editFont.setPointSize(13);
  edit_->setFont(editFont);
  edit_->setFrame(false);
  edit_->setStyleSheet(QStringLiteral("QLineEdit { color: #32B4FA; background: #E5F4FA; }"));
  // This limit counts UTF-16 units, not bytes: six Chinese characters of three bytes each pass it,
  // but the validator stops them at 18 bytes.
  edit_->setMaxLength(fl::kMaxAliasCharacters);
  edit_->setValidator(new NameValidator(edit_));
  edit_->setGeometry(140, 110, 180, 30);
  edit_->setText(QString::fromStdString(fl::DefaultFingerprintName(number)));
  edit_->setCursorPosition(static_cast<int>(edit_->text().size()));
  next_->SetStyle(0);
  next_->SetFontSize(15);
  next_->setGeometry(72, 140, 95, 35);
  cancel_->SetStyle(4);
  cancel_->SetFontSize(15);
  cancel_->setGeometry(202, 140, 95, 35);
  // An auto-default button would also be clicked by Enter in the edit, on top of returnPressed,
  // and Submit() would run twice.
  for (CButtonEx* button : {next_, cancel_}) button->setAutoDefault(false);
  connect(next_, &QPushButton::clicked, this, &CFPAddAlias::Submit);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(edit_, &QLineEdit::returnPressed, this, &CFPAddAlias::Submit);
  edit_->setFocus();
}

void CFPAddAlias::showEvent(QShowEvent* event) {
  // Placed on showing rather than in the constructor, so placement_ may still be set in between.
  Place(placement_, QPoint(300, 170), QSize(369, 239));
  CPopupChrome::showEvent(event);
}

void CFPAddAlias::Submit() {
  // Stored before accept(), since that ends the dialog and the name is read afterwards.
  name_ = edit_->text().toStdString();
  accept();
}

}  // namespace lumo
