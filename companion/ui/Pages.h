// The HOTP and TOTP pages as the main window sees them: the calls it makes
// on each. Their content is added page by page; the FIDO2 and fingerprint
// pages have their own files.
#pragma once
#include "companion/kit/MyCDialogEx.h"
#include "companion/ui/FidoPage.h"
#include "companion/ui/FingerprintPage.h"
#include "companion/ui/PageContext.h"

namespace lumo {

class OTPProcess : public MyCDialogEx {
  Q_OBJECT

 public:
  OTPProcess(PageContext context, QWidget* parent = nullptr);
  void RefreshButtons();
  // Sets the keypad check box from the record's numericKeypad.
  void SyncKeypadOption();

 protected:
  PageContext context_;
};

class CTOTPProcess : public MyCDialogEx {
  Q_OBJECT

 public:
  CTOTPProcess(PageContext context, QWidget* parent = nullptr);
  void StartTimers();
  // 0 after a key arrived, -1 after it left.
  void Refresh(int kind);
  void ApplyPendingRefresh();

 protected:
  PageContext context_;
};

}  // namespace lumo
