#include "companion/ui/AddAccountDialog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QWindow>
#include <cstdlib>
#include <sstream>

#include "companion/kit/MessageBoxes.h"
#include "companion/logic/HotpFlow.h"
#include "companion/ui/KeyCall.h"
#include "support/Secure.h"

namespace lumo {

namespace vl = vireo::lumo;

namespace {

QString Text(const char* text) { return QString::fromUtf8(text); }

CAddAcount::QrSource& QrSourceSlot() {
  static CAddAcount::QrSource source;
  return source;
}

CXColorStatic* Label(QWidget* parent, const char* text, uint32_t colour, int size, QRect geometry) {
  auto* label = new CXColorStatic(parent);
  label->SetText(Text(text));
  label->SetTextColor(colour);
  label->SetFontSize(size);
  label->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  label->setGeometry(geometry);
  return label;
}

template <class EditType = QLineEdit, class... Args>
EditType* Edit(QWidget* parent, QRect geometry, Args... args) {
  auto* edit = new EditType(parent, args...);
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Text, QColor(0x8B, 0x8B, 0x8B));
  edit->setPalette(palette);
  edit->setGeometry(geometry);
  return edit;
}

QComboBox* List(QWidget* parent, const char* const (&items)[2], QRect geometry) {
  auto* list = new QComboBox(parent);
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(16);
  list->setFont(font);
  for (const char* item : items) list->addItem(Text(item));
  list->setGeometry(geometry);
  return list;
}

// The main window stays minimised while the screen is read, and comes back
// however the reading ends.
class MinimisedWhile {
 public:
  explicit MinimisedWhile(QWidget* window) : window_(window) {
    if (window_ == nullptr) return;
    state_ = window_->windowState();
    window_->setWindowState(state_ | Qt::WindowMinimized);
  }
  ~MinimisedWhile() {
    if (window_ != nullptr) window_->setWindowState(state_ & ~Qt::WindowMinimized);
  }
  MinimisedWhile(const MinimisedWhile&) = delete;
  MinimisedWhile& operator=(const MinimisedWhile&) = delete;

 private:
  QPointer<QWidget> window_;
  Qt::WindowStates state_;
};

}  // namespace

// ---- advanced settings ------------------------------------------------------

CAdvanceSet::CAdvanceSet(const vl::AdvancedSettings& settings, QWidget* parent)
    : CPopupChrome(parent, true), lists_(vl::ListsFor(settings)) {
  setWindowTitle(Text(vl::kAdvancedTitle));
  Place(QRect(), QPoint(30, 60), QSize(360, 330));
  Label(this, vl::kAdvancedTitle, 0x787878, 18, QRect(30, 12, 250, 30));
  Label(this, vl::kTypeLabel, 0xB4B4B4, 15, QRect(40, 70, 110, 30));
  Label(this, vl::kAlgorithmLabel, 0xB4B4B4, 15, QRect(40, 125, 110, 30));
  Label(this, vl::kPeriodLabel, 0xB4B4B4, 15, QRect(40, 180, 110, 30));
  Label(this, vl::kDigitsLabel, 0xB4B4B4, 15, QRect(40, 235, 110, 30));
  type_ = List(this, vl::AdvancedLists::kTypes, QRect(160, 70, 150, 30));
  algorithm_ = List(this, vl::AdvancedLists::kAlgorithms, QRect(160, 125, 150, 30));
  period_ = List(this, vl::AdvancedLists::kPeriods, QRect(160, 180, 150, 30));
  digits_ = List(this, vl::AdvancedLists::kDigits, QRect(160, 235, 150, 30));
  ShowLists();
  connect(type_, &QComboBox::activated, this, [this](int index) {
    vl::ChooseType(lists_, index);
    ShowLists();
  });
  connect(algorithm_, &QComboBox::activated, this, [this](int index) { lists_.algorithm = index; });
  connect(period_, &QComboBox::activated, this, [this](int index) { lists_.period = index; });
  connect(digits_, &QComboBox::activated, this, [this](int index) { lists_.digits = index; });
}

void CAdvanceSet::ShowLists() {
  type_->setCurrentIndex(lists_.type);
  algorithm_->setCurrentIndex(lists_.algorithm);
  period_->setCurrentIndex(lists_.period);
  period_->setEnabled(lists_.periodEnabled);
  digits_->setCurrentIndex(lists_.digits);
}

// ---- add account --------------------------------------------------------------

CAddAcount::CAddAcount(PageContext context, const vl::TotpList& list, QWidget* parent)
    : CPopupChrome(parent, false), context_(std::move(context)), list_(list) {
  setWindowTitle(Text(vl::kAddAccountTitle));
  QWidget* main = parent != nullptr ? parent->window() : nullptr;
  const int x = main != nullptr ? (main->frameGeometry().width() - kWidth) / 2 : 0;
  Place(QRect(), QPoint(x, 100), QSize(kWidth, kHeight));
  return_ = new CButtonEx(Text(vl::kConfigureReturnLabel), this);
  return_->SetStyle(1);
  return_->SetFontSize(15);
  return_->setGeometry(15, 10, 90, 30);
  title_ = Label(this, vl::kAddAccountTitle, 0x4E4E4E, 20, QRect(150, 10, 200, 34));
  Label(this, vl::kIssuerLabel, 0xB4B4B4, 14, QRect(50, 60, 300, 22));
  issuer_ = Edit(this, QRect(50, 84, 320, 30));
  issuer_->setMaxLength(vl::kAccountFieldMaxLength);
  Label(this, vl::kAccountNameLabel, 0xB4B4B4, 14, QRect(50, 124, 300, 22));
  name_ = Edit(this, QRect(50, 148, 320, 30));
  name_->setMaxLength(vl::kAccountFieldMaxLength);
  Label(this, vl::kSecretLabel, 0xB4B4B4, 14, QRect(50, 188, 300, 22));
  // The secret goes into the programs' secret edit: a fixed buffer without
  // undo history, wiped whenever the dialog closes.
  secret_ = Edit<vireo::entry::SecretEdit>(this, QRect(50, 212, 320, 30), vireo::entry::SecretEdit::Echo::Shown);
  secret_->setAccessibleName(Text(vl::kSecretLabel));
  touch_ = new QCheckBox(Text(vl::kRequireButtonLabel), this);
  touch_->setGeometry(50, 256, 200, 26);
  invalid_ = Label(this, vl::kInvalidSecretText, 0x0000FF, 13, QRect(50, 286, 320, 22));
  invalid_->hide();
  add_ = new CButtonEx(Text(vl::kAddLabel), this);
  add_->SetStyle(0);
  add_->SetFontSize(16);
  add_->setGeometry(50, 330, 320, 40);
  advanced_ = new CButtonEx(Text(vl::kAdvancedLabel), this);
  advanced_->SetStyle(3);
  advanced_->SetFontSize(14);
  advanced_->setGeometry(50, 385, 150, 30);
  qr_ = new CButtonEx(Text(vl::kReadQrLabel), this);
  qr_->SetStyle(3);
  qr_->SetFontSize(14);
  qr_->setGeometry(220, 385, 150, 30);
  qr_->setVisible(QrHelperInstalled());
  connect(return_, &QPushButton::clicked, this, &QDialog::reject);
  connect(add_, &QPushButton::clicked, this, &CAddAcount::Add);
  connect(advanced_, &QPushButton::clicked, this, &CAddAcount::OpenAdvanced);
  connect(qr_, &QPushButton::clicked, this, &CAddAcount::ReadFromQr);
  issuer_->setFocus();
}

void CAddAcount::SetQrSourceForTesting(QrSource source) { QrSourceSlot() = std::move(source); }

bool CAddAcount::QrHelperInstalled() {
  const std::string helper = vireo::QrHelperPath();
  if (helper.find('/') != std::string::npos) return access(helper.c_str(), X_OK) == 0;
  // A bare name: the helper is looked for on PATH.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + helper).c_str(), X_OK) == 0) return true;
  }
  return false;
}

int CAddAcount::RunBox(QDialog& box) {
  box_ = &box;
  const int result = box.exec();
  box_ = nullptr;
  return result;
}

void CAddAcount::ShowMessage(const QString& title, const QString& text, bool error) {
  CCommonMsg box(this);
  box.SetTitle(title);
  box.SetText(text);
  box.SetError(error);
  RunBox(box);
}

void CAddAcount::done(int result) {
  // However the dialog closes (added, "« return", the close box, the key's
  // removal), the secret goes with it.
  if (box_) box_->close();
  WipeSecretEdit();
  CPopupChrome::done(result);
  vireo::WipeStackBelow();
}

void CAddAcount::WipeSecretEdit() { secret_->Wipe(); }

void CAddAcount::Add() {
  const std::string name = name_->text().toStdString();
  const std::string issuer = issuer_->text().toStdString();
  vireo::SecretBytes typed;
  secret_->CopyUtf8(typed);
  vireo::SecretBytes secret;
  const bool secretOk =
      vl::PrepareAccountSecret(std::string_view(reinterpret_cast<const char*>(typed.data()), typed.size()), secret);
  typed.Clear();
  const vl::AddStep step = vl::PlanAdd(name, secretOk, list_.ContainsAccount(name, issuer));
  if (step == vl::AddStep::Nothing) return;
  if (step == vl::AddStep::InvalidSecret) {
    invalid_->show();
    return;
  }
  invalid_->hide();
  if (step == vl::AddStep::AskOverwrite) {
    CPostMsg question(this);
    if (QWidget* main = parentWidget() != nullptr ? parentWidget()->window() : nullptr) {
      question.SetPlacement(main->frameGeometry());
    }
    question.SetText(Text(vl::kAccountExistsQuestion));
    if (RunBox(question) != QDialog::Accepted) return;
  }
  const vl::KeyHandle handle = context_.session.handle.load();
  auto otp = context_.otp;
  const vl::AdvancedSettings settings = settings_;
  const bool touch = touch_->isChecked();
  vireo::OTPAccount account{};
  const uint32_t result = CallOffWindowThread(
      [&] { return vl::AddAccountToKey(*otp, handle, name, issuer, secret, settings, touch, account); });
  secret.Clear();
  // The key may have left meanwhile, which closed this dialog.
  if (!isVisible()) return;
  if (result != 0) {
    ShowMessage(QString(), Text(vl::kAddAccountFailedText), true);
    return;
  }
  WipeSecretEdit();
  account_ = account;
  result_ = 0;
  accept();
}

void CAddAcount::OpenAdvanced() {
  CAdvanceSet advanced(settings_, this);
  box_ = &advanced;
  advanced.exec();
  box_ = nullptr;
  settings_ = advanced.Settings();
}

void CAddAcount::ReadFromQr() {
  WipeSecretEdit();
  QrSource source = QrSourceSlot();
  if (!source) source = [] { return vireo::ScanQrCodes(std::string()); };
  std::string refused;
  {
    vl::QrImport import;
    {
      const MinimisedWhile minimised(parentWidget() != nullptr ? parentWidget()->window() : nullptr);
      const vireo::QrScanResult scan = CallOffWindowThread(source);
      import = vl::ImportFromScan(scan);
    }
    if (import.ok) {
      issuer_->setText(QString::fromStdString(import.issuer));
      name_->setText(QString::fromStdString(import.name));
      const auto* secret = reinterpret_cast<const char*>(import.secret.data());
      secret_->SetAscii(std::string_view(secret, strnlen(secret, import.secret.size())));
      settings_ = import.settings;
      invalid_->hide();
    } else {
      refused = import.message;
    }
  }
  // The URI and the secret are gone from the import and the scan; what the
  // copies into the edit left in dead frames goes before anything else runs.
  vireo::WipeStackBelow();
  if (!refused.empty()) ShowMessage(Text(vl::kQrBoxTitle), QString::fromStdString(refused), true);
}

}  // namespace lumo
