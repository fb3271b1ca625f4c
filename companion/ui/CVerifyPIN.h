// The verify-PIN pop-up: one PIN, asked before a fingerprint operation.
#pragma once
#include "companion/kit/CButtonEx.h"
#include "companion/kit/CPopupChrome.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/logic/SecretText.h"
#include "companion/ui/SecretEdit.h"

namespace lumo {

class CVerifyPIN : public CPopupChrome {
  Q_OBJECT

 public:
  explicit CVerifyPIN(QWidget* parent = nullptr);
  ~CVerifyPIN() override;

  // Screen rectangle to place against; empty: the parent's window.
  void SetPlacement(const QRect& placement) { placement_ = placement; }
  void TakePin(vireo::lumo::PinText& pin);

  SecretEdit* PinEdit() const { return edit_; }
  CButtonEx* OkButton() const { return ok_; }
  CXColorStatic* Title() const { return title_; }
  CXColorStatic* Message() const { return message_; }

 public slots:
  void Submit();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // However the dialog closes, nothing typed stays in the edit.
  void done(int result) override;

 private:
  PinEntryGuard guard_;
  CXColorStatic* title_;
  CXColorStatic* lock_;
  SecretEdit* edit_;
  CButtonEx* ok_;
  CXColorStatic* message_;
  QRect placement_;
  vireo::lumo::PinText accepted_;
};

}  // namespace lumo
