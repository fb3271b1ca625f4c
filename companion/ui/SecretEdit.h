// The password edit of the companion's PIN dialogs: the programs' secret
// edit (secretentry/) without a frame, drawing bullets; the dialogs draw
// the line under it. Its text is read once, straight into a wiped UTF-8
// holder (TakeInto), and the edit's buffer is overwritten as it empties.
// While a PIN dialog is open the process is not dumpable (PinEntryGuard).
#pragma once
#include "secretentry/SecretEdit.h"

namespace lumo {

class SecretEdit : public vireo::entry::SecretEdit {
 public:
  explicit SecretEdit(QWidget* parent = nullptr) : vireo::entry::SecretEdit(parent, Echo::Hidden) {
    SetFrame(false);
  }
};

using PinEntryGuard = vireo::entry::PinEntryGuard;

}  // namespace lumo
