// The change-PIN dialog: the current PIN, a new one and its confirmation.
#pragma once
#include "companion/ui/FIDOSetPin.h"

namespace lumo {

class FIDOChangePin : public PinDialogFrame {
  Q_OBJECT

 public:
  explicit FIDOChangePin(QWidget* parent = nullptr);
  ~FIDOChangePin() override;

  // After OK: the accepted PINs are moved out.
  void TakePins(vireo::lumo::PinText& current, vireo::lumo::PinText& fresh);

  SecretEdit* CurrentEdit() const { return current_; }
  SecretEdit* PinEdit() const { return pin_; }
  SecretEdit* ConfirmEdit() const { return confirm_; }
  CButtonEx* ChangeButton() const { return change_; }

 public slots:
  void Submit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  CButtonEx* change_;
  SecretEdit* current_;
  SecretEdit* pin_;
  SecretEdit* confirm_;
  vireo::lumo::PinText acceptedCurrent_;
  vireo::lumo::PinText acceptedNew_;
};

}  // namespace lumo
