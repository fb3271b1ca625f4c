// The PIN question "Please input pin": a password line, "cancel" and "ok".
// "ok" (and Enter) closes the dialog only when something was typed.
#pragma once
#include <QDialog>

#include "support/Secure.h"

class QLineEdit;
class QPushButton;

namespace advconfig {

class GetPin : public QDialog {
  Q_OBJECT

 public:
  explicit GetPin(QWidget* parent = nullptr);
  ~GetPin() override;

  // After Accepted: moves the PIN (UTF-8) into `pin` and empties the line.
  void TakePin(vireo::SecretBytes& pin);

  QLineEdit* PinEdit() const { return edit_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

 private:
  void Confirm();
  void WipeLine();

  QLineEdit* edit_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace advconfig
