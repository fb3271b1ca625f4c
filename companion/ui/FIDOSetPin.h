// The set-PIN dialog: a new PIN and its confirmation, over the page.
#pragma once
#include <QDialog>

#include "companion/kit/CButtonEx.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/logic/SecretText.h"
#include "companion/ui/SecretEdit.h"

namespace lumo {

// The frame that both PIN dialogs share: borderless and white, over the
// top-left corner of the parent's window, with a "« return" button and a
// result line that can show the failure mark.
class PinDialogFrame : public QDialog {
  Q_OBJECT

 public:
  explicit PinDialogFrame(QWidget* parent);

  CButtonEx* ReturnButton() const { return return_; }
  CXColorStatic* ResultText() const { return result_; }
  bool FailureShown() const { return failureShown_; }

 protected:
  // Shows `text` with the failure mark in `markArea`.
  void ShowFailure(const QString& text, const QRect& markArea);
  void SetUnderlines(std::initializer_list<int> ys) { underlines_ = ys; }
  // A grey field label of the PIN dialogs at `where`.
  static CXColorStatic* Label(QWidget* parent, const char* text, QRect where);
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // However the dialog closes, nothing typed stays in its edits.
  void done(int result) override;

 private:
  PinEntryGuard guard_;
  CButtonEx* return_;
  CXColorStatic* result_;
  std::vector<int> underlines_;
  QRect markArea_;
  bool failureShown_ = false;
};

class FIDOSetPin : public PinDialogFrame {
  Q_OBJECT

 public:
  explicit FIDOSetPin(QWidget* parent = nullptr);
  ~FIDOSetPin() override;

  // After OK: the accepted PIN is moved into `pin`.
  void TakePin(vireo::lumo::PinText& pin);

  SecretEdit* PinEdit() const { return pin_; }
  SecretEdit* ConfirmEdit() const { return confirm_; }
  CButtonEx* SetButton() const { return set_; }

 public slots:
  void Submit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  CButtonEx* set_;
  CXColorStatic* newLabel_;
  CXColorStatic* confirmLabel_;
  SecretEdit* pin_;
  SecretEdit* confirm_;
  vireo::lumo::PinText accepted_;
};

}  // namespace lumo
