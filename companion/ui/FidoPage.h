// The FIDO2 settings page: set or change the PIN, reset the key, and the
// passkeys view.
#pragma once
#include "companion/kit/CButtonEx.h"
#include "companion/kit/MyCDialogEx.h"
#include "companion/logic/FidoFlow.h"
#include "companion/ui/PageContext.h"
#include "companion/ui/PasskeysView.h"

namespace lumo {

class FidoProcess : public MyCDialogEx {
  Q_OBJECT

 public:
  FidoProcess(PageContext context, QWidget* parent = nullptr);
  // Redraws the PIN button from the record's pinSet.
  void RefreshButtons();

  int PinState() const { return pinState_; }
  CButtonEx* PinButton() const { return pin_; }
  CButtonEx* ResetButton() const { return reset_; }
  CButtonEx* PasskeysButton() const { return passkeys_; }
  PasskeysView* Passkeys() const { return passkeysView_; }
  // Closes the open dialog and the passkeys view.
  void OnKeyRemoved();

 public slots:
  void RunPinFlow();
  void RunResetFlow();
  void OpenPasskeys();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ShowPinArt();

  PageContext context_;
  CButtonEx* pin_;
  CButtonEx* reset_;
  CButtonEx* passkeys_;
  PasskeysView* passkeysView_;
  int pinState_ = 0;
  int shownPinArt_ = -1;  // the PIN state the button's pictures were set for
  bool initialised_ = false;
};

}  // namespace lumo
