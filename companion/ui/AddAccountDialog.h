// The add-account dialog (issuer, name, Base32 secret, "Require button",
// advanced settings, import from a QR code) and its advanced-settings
// dialog. logic/AddAccountFlow decides; the key calls and the QR helper run
// off the window thread.
#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <functional>

#include "companion/kit/CButtonEx.h"
#include "companion/kit/CPopupChrome.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/logic/AddAccountFlow.h"
#include "companion/logic/TotpList.h"
#include "companion/ui/PageContext.h"
#include "platform/QrHelper.h"
#include "secretentry/SecretEdit.h"

namespace lumo {

class CAdvanceSet : public CPopupChrome {
  Q_OBJECT

 public:
  CAdvanceSet(const vireo::lumo::AdvancedSettings& settings, QWidget* parent = nullptr);
  vireo::lumo::AdvancedSettings Settings() const { return vireo::lumo::SettingsFrom(lists_); }
  QComboBox* TypeList() const { return type_; }
  QComboBox* AlgorithmList() const { return algorithm_; }
  QComboBox* PeriodList() const { return period_; }
  QComboBox* DigitsList() const { return digits_; }

 private:
  void ShowLists();

  vireo::lumo::AdvancedLists lists_;
  QComboBox* type_;
  QComboBox* algorithm_;
  QComboBox* period_;
  QComboBox* digits_;
};

class CAddAcount : public CPopupChrome {
  Q_OBJECT

 public:
  static constexpr int kWidth = 420;
  static constexpr int kHeight = 460;
  // Where the QR codes come from: the screen unless a test says otherwise.
  using QrSource = std::function<vireo::QrScanResult()>;

  CAddAcount(PageContext context, const vireo::lumo::TotpList& list, QWidget* parent = nullptr);

  // 0 when an account was added, -1 when the dialog was left without.
  int Result() const { return result_; }
  const vireo::OTPAccount& Account() const { return account_; }
  const vireo::lumo::AdvancedSettings& Settings() const { return settings_; }
  void SetSettings(const vireo::lumo::AdvancedSettings& settings) { settings_ = settings; }

  QLineEdit* IssuerEdit() const { return issuer_; }
  QLineEdit* NameEdit() const { return name_; }
  vireo::entry::SecretEdit* SecretEdit() const { return secret_; }
  QCheckBox* RequireButton() const { return touch_; }
  CXColorStatic* InvalidLabel() const { return invalid_; }
  CButtonEx* ReturnButton() const { return return_; }
  CButtonEx* AddButton() const { return add_; }
  CButtonEx* AdvancedButton() const { return advanced_; }
  CButtonEx* QrButton() const { return qr_; }
  QDialog* OpenBox() const { return box_; }

  // The QR codes of every later import come from `source`.
  static void SetQrSourceForTesting(QrSource source);
  // The "read from QR" button shows when the helper can be started.
  static bool QrHelperInstalled();

 public slots:
  void Add();
  void OpenAdvanced();
  void ReadFromQr();

 protected:
  void done(int result) override;

 private:
  int RunBox(QDialog& box);
  void ShowMessage(const QString& title, const QString& text, bool error);
  void WipeSecretEdit();

  PageContext context_;
  const vireo::lumo::TotpList& list_;
  vireo::lumo::AdvancedSettings settings_;
  vireo::OTPAccount account_{};
  int result_ = -1;
  CButtonEx* return_;
  CXColorStatic* title_;
  QLineEdit* issuer_;
  QLineEdit* name_;
  vireo::entry::SecretEdit* secret_;
  QCheckBox* touch_;
  CXColorStatic* invalid_;
  CButtonEx* add_;
  CButtonEx* advanced_;
  CButtonEx* qr_;
  QPointer<QDialog> box_;
};

}  // namespace lumo
