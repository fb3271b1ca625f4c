// The HOTP page (the key's HOTP slot: configure, delete, numeric keypad)
// and its configure dialog. The decisions are logic/HotpFlow's; the key
// calls run off the window thread.
#pragma once
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>

#include "companion/kit/CButtonEx.h"
#include "companion/kit/CPopupChrome.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/kit/MyCDialogEx.h"
#include "companion/logic/FeaturesFlow.h"
#include "companion/ui/PageContext.h"
#include "secretentry/SecretEdit.h"

namespace lumo {

// Shows `notice` in the information or error box, as the page's open dialog.
void ShowNotice(MyCDialogEx& page, const vireo::lumo::Notice& notice);

class OTPConfigure : public CPopupChrome {
  Q_OBJECT

 public:
  static constexpr int kWidth = 450;
  static constexpr int kHeight = 350;

  OTPConfigure(PageContext context, QWidget* parent = nullptr);

  vireo::entry::SecretEdit* SecretEdit() const { return secret_; }
  CButtonEx* ReturnButton() const { return return_; }
  CButtonEx* RandomButton() const { return random_; }
  CButtonEx* SaveButton() const { return save_; }
  CXColorStatic* SixDigitsMark() const { return sixMark_; }
  CXColorStatic* EightDigitsMark() const { return eightMark_; }
  CXColorStatic* EnterMark() const { return enterMark_; }
  int Digits() const { return digits_; }
  bool Enter() const { return enter_; }
  bool PlaceholderShown() const { return placeholder_; }
  // The message box this dialog shows now, if any.
  QDialog* OpenBox() const { return box_; }

 public slots:
  void ChooseDigits(int digits);
  void FlipEnter();
  void GenerateSeed();
  void Save();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void done(int result) override;

 private:
  int RunBox(QDialog& box);
  void ShowMarks();
  void LeavePlaceholder();

  PageContext context_;
  CButtonEx* return_;
  CXColorStatic* secretLabel_;
  vireo::entry::SecretEdit* secret_;
  CXColorStatic* sixMark_;
  CXColorStatic* sixLabel_;
  CXColorStatic* eightMark_;
  CXColorStatic* eightLabel_;
  CXColorStatic* enterMark_;
  CXColorStatic* enterLabel_;
  CButtonEx* random_;
  CButtonEx* save_;
  int digits_ = 6;
  bool enter_ = true;
  bool placeholder_ = true;
  bool generated_ = false;  // the edit holds the key's generated seed, untouched
  QPointer<QDialog> box_;
};

class OTPProcess : public MyCDialogEx {
  Q_OBJECT

 public:
  OTPProcess(PageContext context, QWidget* parent = nullptr);
  // Enables the delete button exactly while the slot is configured.
  void RefreshButtons();
  // Sets the keypad check box from the record's numericKeypad.
  void SyncKeypadOption();

  CButtonEx* ConfigureButton() const { return configure_; }
  CButtonEx* DeleteButton() const { return delete_; }
  QCheckBox* KeypadBox() const { return keypad_; }

 public slots:
  void Configure();
  void DeleteSecret();
  void KeypadClicked(bool on);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  PageContext context_;
  CButtonEx* configure_;
  CButtonEx* delete_;
  QCheckBox* keypad_;
};

}  // namespace lumo
