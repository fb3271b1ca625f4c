// The verification choice: by PIN or by fingerprint.
#pragma once
#include "companion/kit/CButtonEx.h"
#include "companion/kit/CPopupChrome.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/logic/CompanionPrompts.h"

namespace lumo {

// The caller sets the placement, shows the dialog and then reads Choice().
class CVerifyOpion : public CPopupChrome {
  Q_OBJECT

 public:
  explicit CVerifyOpion(QWidget* parent = nullptr);

  // Call it before the dialog is shown: showEvent reads the rectangle, and a later change waits
  // for the next showing.
  void SetPlacement(const QRect& placement) { placement_ = placement; }
  vireo::lumo::VerifyChoice Choice() const { return choice_; }

  CButtonEx* PinButton() const { return byPin_; }
  CButtonEx* FingerprintButton() const { return byFinger_; }
  CXColorStatic* Title() const { return title_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  CXColorStatic* title_;
  CButtonEx* byPin_;
  CButtonEx* byFinger_;
  // Stays None until a button is clicked, so closing a new dialog any other way reports no choice.
  vireo::lumo::VerifyChoice choice_ = vireo::lumo::VerifyChoice::None;
  QRect placement_;
};

}  // namespace lumo
