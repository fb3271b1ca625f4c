#include "advconfig/ui/GetPin.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "advconfig/logic/ToolWindowLogic.h"

namespace advconfig {

using namespace vireo::advconfig;

GetPin::GetPin(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(kPinDialogTitle));
  setModal(true);

  auto* label = new QLabel(QString::fromUtf8(kPinLabel), this);
  edit_ = new QLineEdit(this);
  edit_->setEchoMode(QLineEdit::Password);
  edit_->setMinimumWidth(180);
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
  connect(this, &QDialog::rejected, this, &GetPin::WipeLine);
  setFixedSize(sizeHint());
}

GetPin::~GetPin() { WipeLine(); }

void GetPin::Confirm() {
  if (edit_->text().isEmpty()) return;  // an empty PIN cannot be confirmed
  accept();
}

void GetPin::TakePin(vireo::SecretBytes& pin) {
  QString text = edit_->text();
  QByteArray bytes = text.toUtf8();
  pin.Assign(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size()));
  vireo::SecureWipe(bytes.data(), static_cast<size_t>(bytes.size()));
  vireo::SecureWipe(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
  WipeLine();
}

void GetPin::WipeLine() {
  if (edit_ != nullptr) edit_->clear();
}

}  // namespace advconfig
