// The FIDO2, HOTP, fingerprint and TOTP pages as the main window sees them:
// the calls it makes on each. Their content is added page by page; the HOTP
// and TOTP pages live in their own files.
#pragma once
#include "companion/kit/MyCDialogEx.h"
#include "companion/ui/HotpPage.h"  // OTPProcess
#include "companion/ui/PageContext.h"
#include "companion/ui/TotpPage.h"  // CTOTPProcess

namespace lumo {

class FidoProcess : public MyCDialogEx {
  Q_OBJECT

 public:
  FidoProcess(PageContext context, QWidget* parent = nullptr);
  // Redraws the PIN buttons from the record's pinSet.
  void RefreshButtons();

 protected:
  PageContext context_;
};

class FPProcess : public MyCDialogEx {
  Q_OBJECT

 public:
  FPProcess(PageContext context, QWidget* parent = nullptr);
  void RefreshList();
  // Back to the locked view.
  void Lock();
  // Drops the verification token.
  void ForgetToken();
  void OnKeyRemoved();

 protected:
  PageContext context_;
};

}  // namespace lumo
