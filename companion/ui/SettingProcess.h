// The features page: two switches (FIDO2; HOTP and TOTP) and Apply. The
// switches show the key's settings whenever the page is painted; a click
// flips one until then.
#pragma once
#include "companion/kit/CButtonEx.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/kit/MyCDialogEx.h"
#include "companion/ui/PageContext.h"

namespace lumo {

class SettingProcess : public MyCDialogEx {
  Q_OBJECT

 public:
  SettingProcess(PageContext context, QWidget* parent = nullptr);

  bool FidoSwitch() const { return fidoOn_; }
  bool OtpSwitch() const { return otpOn_; }
  CXColorStatic* FidoSwitchControl() const { return fidoSwitch_; }
  CXColorStatic* OtpSwitchControl() const { return otpSwitch_; }
  CButtonEx* ApplyButton() const { return apply_; }
  // Sets both switches from the key's record.
  void ShowKeySettings();

 public slots:
  void FlipFido();
  void FlipOtp();
  void Apply();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ShowSwitches();

  PageContext context_;
  CXColorStatic* fidoSwitch_;
  CXColorStatic* fidoLabel_;
  CXColorStatic* otpSwitch_;
  CXColorStatic* otpLabel_;
  CButtonEx* apply_;
  bool fidoOn_ = false;
  bool otpOn_ = false;
};

}  // namespace lumo
