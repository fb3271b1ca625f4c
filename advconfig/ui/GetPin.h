// The PIN question "Please input pin": a password line, "cancel" and "ok".
// "ok" (and Enter) closes the dialog only when something was typed. The PIN
// is typed into the programs' secret edit (a fixed buffer, wiped on every
// way out of the dialog), and while the question is up the process is not
// dumpable.
#pragma once
#include <QDialog>

#include "secretentry/SecretEdit.h"
#include "support/Secure.h"

class QPushButton;

namespace advconfig {

class GetPin : public QDialog {
  Q_OBJECT

 public:
  explicit GetPin(QWidget* parent = nullptr);
  ~GetPin() override;

  // After Accepted: moves the PIN (UTF-8) into `pin` and empties the line.
  void TakePin(vireo::SecretBytes& pin);

  vireo::entry::SecretEdit* PinEdit() const { return edit_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

 private:
  void done(int result) override;
  void Confirm();
  void WipeLine();

  vireo::entry::PinEntryGuard guard_;
  vireo::entry::SecretEdit* edit_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace advconfig
