// The HOTP page, the TOTP page and the add-account dialog as real widgets in
// the main window, against a virtual key: what the key holds afterwards,
// and codes checked against RFC 4226/6238 computed here with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStyleHints>
#include <QStyle>
#include <QTest>
#include <QToolTip>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "companion/kit/KeyboardAccess.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/logic/AddAccountFlow.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/logic/CompanionOtpAccess.h"
#include "companion/logic/KeyCallThreads.h"
#include "companion/logic/HotpFlow.h"
#include "companion/ui/AddAccountDialog.h"
#include "companion/ui/CKeyDeskDlg.h"
#include "device/Companion.h"
#include "gui/GuiHelpers.h"
#include "support/Clock.h"
#include "support/VirtualKeyFixture.h"

namespace {

using lumo::test::SecretText;
using lumo::test::TypeSecret;
using lumo::test::WaitUntil;
using vireo::lumo::MenuCommand;

// The second every test stands at: 3 s into a 30-second period and 33 s
// into a minute, so no code is the next period's.
constexpr uint64_t kNow = 1'700'000'013;

// ---- independent codes --------------------------------------------------------

std::vector<uint8_t> DecodeBase32(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<uint8_t> bytes;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t value = alphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (value == std::string::npos) return {};
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
}

std::string OathCode(const std::string& base32, uint64_t counter, int digits, bool sha256 = false) {
  const std::vector<uint8_t> key = DecodeBase32(base32);
  uint8_t message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(sha256 ? EVP_sha256() : EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, mac,
       &macLength);
  const int offset = mac[macLength - 1] & 0x0F;
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  uint32_t modulo = 1;
  for (int i = 0; i < digits; ++i) modulo *= 10;
  std::string code = std::to_string(binary % modulo);
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

// ---- answering modal dialogs -----------------------------------------------

// When a modal dialog of type T comes up, hands it to `answer`. Unlike
// AnswerNextModal it leaves other modals alone, so that a dialog that is
// open already can be answered from inside it.
template <class T>
void AnswerModal(std::function<void(T*)> answer) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, answer = std::move(answer)] {
    auto* modal = qobject_cast<T*>(QApplication::activeModalWidget());
    if (modal == nullptr || !modal->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    answer(modal);
  });
  timer->start();
}

// Closes the next information or error box and keeps its text.
void ExpectBox(QString* text, bool* error = nullptr) {
  AnswerModal<lumo::CCommonMsg>([text, error](lumo::CCommonMsg* box) {
    *text = box->Text();
    if (error != nullptr) *error = box->IsError();
    box->OkButton()->click();
  });
}

void AnswerQuestion(bool ok, QString* text = nullptr) {
  AnswerModal<lumo::CPostMsg>([ok, text](lumo::CPostMsg* box) {
    if (text != nullptr) *text = box->Text();
    (ok ? box->OkButton() : box->CancelButton())->click();
  });
}

// ---- a person's mouse -------------------------------------------------------

// Clicks and double clicks go in through the window, as the platform
// delivers them: a double click is press, release, press, release at one
// moment, which Qt turns into press, release, press, double click, release.
QPoint InWindow(QWidget* widget) { return widget->mapTo(widget->window(), widget->rect().center()); }
void MouseClick(QWidget* widget) {
  QTest::mouseClick(widget->window()->windowHandle(), Qt::LeftButton, {}, InWindow(widget));
}
void MouseDoubleClick(QWidget* widget) {
  QTest::mouseDClick(widget->window()->windowHandle(), Qt::LeftButton, {}, InWindow(widget));
}
// Long enough for a click that waits out the double-click interval, and
// for what a click shows after its copy.
void LetClicksSettle() { QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 500); }

// ---- fixture ------------------------------------------------------------

class OtpPagesTest : public vireo::test::VirtualKeyFixture {
 protected:
  void SetUp() override {
    VirtualKeyFixture::SetUp();
    vireo::companion::ResetForTesting();
  }
  void TearDown() override {
    if (window_) {
      // Every worker is back before the clock and the key go.
      WaitUntil([&] { return !window_->TotpPage()->WorkerRunning(); });
      window_.reset();
    }
    lumo::CAddAcount::SetQrSourceForTesting({});
    vireo::companion::ResetForTesting();
    VirtualKeyFixture::TearDown();
  }

  lumo::CKeyDeskDlg& OpenWindow(const std::string& preset = "pro",
                                const std::function<void(vireo::vk::KeyOptions&)>& adjust = {}) {
    key_ = &StartKey(preset, adjust);
    window_ = std::make_unique<lumo::CKeyDeskDlg>(std::make_shared<vireo::lumo::CompanionKeyAccess>());
    window_->resize(700, 700);
    window_->show();
    window_->StartWatchers();
    EXPECT_TRUE(WaitUntil([&] { return window_->Session().info.pathLength != 0; }));
    return *window_;
  }

  lumo::CTOTPProcess& OpenTotpPage() {
    lumo::CKeyDeskDlg& window = OpenWindow();
    window.RunMenuCommand(MenuCommand::Totp);
    lumo::CTOTPProcess& page = *window.TotpPage();
    EXPECT_EQ(window.CurrentPage(), &page);
    EXPECT_TRUE(WaitUntil([&] { return page.List().Controls().emptyText != nullptr && !page.WorkerRunning(); }));
    return page;
  }

  // Adds an account through the dialog, as a person does.
  void AddThroughDialog(lumo::CTOTPProcess& page, const QString& issuer, const QString& name, const QString& secret,
                        bool touch = false) {
    AnswerModal<lumo::CAddAcount>([=](lumo::CAddAcount* dialog) {
      dialog->IssuerEdit()->setText(issuer);
      dialog->NameEdit()->setText(name);
      TypeSecret(dialog->SecretEdit(), secret);
      dialog->RequireButton()->setChecked(touch);
      dialog->AddButton()->click();
    });
    page.AddButton()->click();
  }

  std::vector<vireo::vk::StoredAccountRecord> StoredAccounts() { return key_->State().otp.accounts; }

  // An account put on the key beside the page, which then lists the key.
  void PutAccount(lumo::CTOTPProcess& page, const char* issuer, const char* name, bool counterBased, bool touch) {
    vireo::lumo::CompanionOtpAccess otp;
    ASSERT_EQ(otp.AddAccount(window_->Session().handle.load(), name, issuer, "GEZDGNBVGY3TQOJQ", counterBased ? 0 : 1,
                             1, 30, 6, touch ? 1 : 0),
              0u);
    page.Refresh(0);
    ASSERT_TRUE(WaitUntil([&] { return !page.WorkerRunning(); }));
  }

  vireo::ScopedUnixClock clock_{[] { return kNow; }};
  vireo::vk::VirtualKey* key_ = nullptr;
  std::unique_ptr<lumo::CKeyDeskDlg> window_;
};

// ---- HOTP page --------------------------------------------------------------

TEST_F(OtpPagesTest, HotpSecretWrittenGeneratedAndDeleted) {
  lumo::CKeyDeskDlg& window = OpenWindow();
  window.RunMenuCommand(MenuCommand::Hotp);
  lumo::OTPProcess& page = *window.OtpPage();
  ASSERT_EQ(window.CurrentPage(), &page);
  EXPECT_FALSE(page.DeleteButton()->isEnabled());

  // Typed in lower case with padding, eight digits, without Enter.
  QString written;
  bool placeholderSaveDidNothing = false;
  AnswerModal<lumo::OTPConfigure>([&](lumo::OTPConfigure* dialog) {
    EXPECT_TRUE(dialog->PlaceholderShown());
    EXPECT_TRUE(dialog->SecretEdit()->IsEmpty() && dialog->SecretEdit()->PlaceholderShown());
    dialog->Save();  // the placeholder is no secret
    placeholderSaveDidNothing = dialog->isVisible() && dialog->OpenBox() == nullptr;
    dialog->SecretEdit()->setFocus();
    EXPECT_TRUE(WaitUntil([&] { return !dialog->PlaceholderShown(); }));
    EXPECT_TRUE(dialog->SecretEdit()->IsEmpty());
    TypeSecret(dialog->SecretEdit(), QStringLiteral("gezdgnbvgy3tqojqgezdgnbvgy3tqojq===="));
    dialog->ChooseDigits(8);
    dialog->FlipEnter();
    ExpectBox(&written);
    dialog->SaveButton()->click();
  });
  page.ConfigureButton()->click();
  EXPECT_TRUE(placeholderSaveDidNothing);
  EXPECT_EQ(written, QStringLiteral("Secret key written successfully!"));
  vireo::vk::KeyState state = key_->State();
  EXPECT_EQ(state.otp.hotp.secret, DecodeBase32("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
  EXPECT_EQ(state.otp.hotp.u1Digits, 8);
  EXPECT_FALSE(state.otp.typeEnterAfterCode);
  EXPECT_EQ(window.Session().info.hotpConfigured, 1);
  EXPECT_TRUE(page.DeleteButton()->isEnabled());

  // A generated secret overwrites it, after the question.
  QString question, generatedBox;
  std::string generated;
  AnswerModal<lumo::OTPConfigure>([&](lumo::OTPConfigure* dialog) {
    EXPECT_EQ(dialog->Digits(), 6);  // every opening starts afresh
    EXPECT_TRUE(dialog->Enter());
    dialog->RandomButton()->click();
    generated = SecretText(dialog->SecretEdit());
    EXPECT_FALSE(dialog->PlaceholderShown());
    AnswerQuestion(true, &question);
    ExpectBox(&generatedBox);
    dialog->SaveButton()->click();
  });
  page.ConfigureButton()->click();
  EXPECT_EQ(generated.size(), 32u);
  EXPECT_EQ(question.toStdString(), vireo::lumo::kOverwriteHotpText);
  EXPECT_EQ(generatedBox, QStringLiteral("Secret key written successfully!"));
  state = key_->State();
  EXPECT_EQ(state.otp.hotp.secret, DecodeBase32(generated));
  EXPECT_EQ(state.otp.hotp.u1Digits, 6);
  EXPECT_TRUE(state.otp.typeEnterAfterCode);

  // Cancel at the overwrite question leaves the slot as it was.
  AnswerModal<lumo::OTPConfigure>([&](lumo::OTPConfigure* dialog) {
    dialog->SecretEdit()->setFocus();
    TypeSecret(dialog->SecretEdit(), QStringLiteral("JBSWY3DPEHPK3PXP"));
    AnswerQuestion(false);
    dialog->Save();
    EXPECT_TRUE(dialog->isVisible());
    dialog->ReturnButton()->click();
  });
  page.ConfigureButton()->click();
  EXPECT_EQ(key_->State().otp.hotp.secret, DecodeBase32(generated));

  // Delete.
  QString deleted;
  AnswerQuestion(true);
  ExpectBox(&deleted);
  page.DeleteButton()->click();
  EXPECT_EQ(deleted, QStringLiteral("Deleted the secret key successfully!"));
  EXPECT_TRUE(key_->State().otp.hotp.secret.empty());
  EXPECT_FALSE(page.DeleteButton()->isEnabled());
  EXPECT_EQ(window.Session().info.hotpConfigured, 0);

  // The keypad option.
  QString keypad;
  ExpectBox(&keypad);
  page.KeypadBox()->click();
  EXPECT_EQ(keypad, QStringLiteral("Set successfully!"));
  EXPECT_TRUE(page.KeypadBox()->isChecked());
  EXPECT_TRUE(key_->State().otp.numericKeypad);
  EXPECT_EQ(window.Session().info.numericKeypad, 1);
}

// Whether a report from the host carries the Enter option's command (80 C5 02 02) in a vendor frame.
bool IsEnterOption(const vireo::vk::TraceEntry& entry) {
  const std::vector<uint8_t>& b = entry.body;
  return entry.direction == vireo::vk::TraceDirection::HostToKey && entry.type == 'W' && b.size() == 65 &&
         b[5] == 0xC1 && b[8] == 0x80 && b[9] == 0xC5 && b[10] == 0x02 && b[11] == 0x02;
}

// The reports the key's pull-after-N fault counts.
bool Counted(const vireo::vk::TraceEntry& entry) {
  if (entry.direction == vireo::vk::TraceDirection::HostToKey) {
    return entry.type == 'W' || entry.type == 'S' || entry.type == 'G';
  }
  return entry.type == 'I' || entry.type == 'F';
}

TEST_F(OtpPagesTest, KeyPulledAfterTheWriteStillShowsTheGeneratedSecret) {
  // No keep-alives: every save sends and receives the same reports.
  lumo::CKeyDeskDlg& window =
      OpenWindow("ctaphid", [](vireo::vk::KeyOptions& o) { o.keepAliveInterval = std::chrono::seconds(30); });
  window.RunMenuCommand(MenuCommand::Hotp);
  lumo::OTPProcess& page = *window.OtpPage();
  ASSERT_EQ(window.CurrentPage(), &page);

  // Saves of a secret as long as a seed: the second, an overwrite as the
  // last one will be, counts the reports up to the Enter option.
  for (int save = 0; save < 2; ++save) {
    QString written;
    AnswerModal<lumo::OTPConfigure>([&](lumo::OTPConfigure* dialog) {
      dialog->SecretEdit()->setFocus();
      TypeSecret(dialog->SecretEdit(), QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
      if (save == 1) AnswerQuestion(true);
      ExpectBox(&written);
      key_->ClearTrace();
      dialog->SaveButton()->click();
    });
    page.ConfigureButton()->click();
    ASSERT_EQ(written, QStringLiteral("Secret key written successfully!"));
  }
  uint32_t beforeEnter = 0;
  bool found = false;
  for (const vireo::vk::TraceEntry& entry : key_->Trace()) {
    if (IsEnterOption(entry)) {
      found = true;
      break;
    }
    if (Counted(entry)) ++beforeEnter;
  }
  ASSERT_TRUE(found);

  // A generated secret, and the key pulled right after the write's answer.
  std::string generated;
  QString box;
  bool error = false;
  AnswerModal<lumo::OTPConfigure>([&](lumo::OTPConfigure* dialog) {
    dialog->RandomButton()->click();
    vireo::SecretBytes shown;
    dialog->SecretEdit()->CopyUtf8(shown);
    generated.assign(reinterpret_cast<const char*>(shown.data()), shown.size());
    AnswerQuestion(true);
    ExpectBox(&box, &error);
    key_->EditFaults([beforeEnter](vireo::vk::FaultPlan& f) { f.unplugAfterReports = beforeEnter; });
    dialog->SaveButton()->click();
  });
  page.ConfigureButton()->click();
  ASSERT_EQ(generated.size(), 32u);
  EXPECT_EQ(key_->Faults().unplugAfterReports, 0u) << "the fault did not fire";
  EXPECT_EQ(key_->State().otp.hotp.secret, DecodeBase32(generated)) << "the write reached the key";
  // The box says the secret is in the key, and shows it.
  EXPECT_TRUE(error);
  EXPECT_TRUE(box.contains(QString::fromUtf8(vireo::lumo::kEnterNotSetText))) << box.toStdString();
  EXPECT_TRUE(box.contains(QString::fromUtf8(vireo::lumo::kSeedInKeyText))) << box.toStdString();
  EXPECT_TRUE(box.contains(QString::fromStdString(generated))) << box.toStdString();
}

// ---- TOTP page and the add dialog ---------------------------------------------

TEST_F(OtpPagesTest, AddedAccountShowsTheCodeOfThisSecond) {
  lumo::CTOTPProcess& page = OpenTotpPage();
  EXPECT_EQ(page.EmptyText()->Text(), QStringLiteral("No accounts"));
  EXPECT_TRUE(page.AddButton()->isVisible());

  // A name of 64 characters that is longer than 64 bytes in UTF-8.
  QString failed;
  bool error = false;
  AnswerModal<lumo::CAddAcount>([&](lumo::CAddAcount* dialog) {
    dialog->NameEdit()->setText(QString(64, QChar(0xE4)));
    TypeSecret(dialog->SecretEdit(), QStringLiteral("JBSWY3DPEHPK3PXP"));
    ExpectBox(&failed, &error);
    dialog->AddButton()->click();
    EXPECT_TRUE(dialog->isVisible());
    // Not Base32: the red label, nothing sent.
    dialog->NameEdit()->setText(QStringLiteral("alice"));
    TypeSecret(dialog->SecretEdit(), QStringLiteral("JBSWY1DP"));
    dialog->AddButton()->click();
    EXPECT_TRUE(dialog->InvalidLabel()->isVisible());
    // Lower case is fine.
    dialog->IssuerEdit()->setText(QStringLiteral("Example"));
    TypeSecret(dialog->SecretEdit(), QStringLiteral("jbswy3dpehpk3pxp"));
    dialog->AddButton()->click();
  });
  page.AddButton()->click();
  EXPECT_EQ(failed, QStringLiteral("Add account failed!"));
  EXPECT_TRUE(error);
  ASSERT_EQ(StoredAccounts().size(), 1u);

  const std::string expected = OathCode("JBSWY3DPEHPK3PXP", kNow / 30, 6);
  const vireo::OTPAccount* card = page.List().CardAccount(1);
  ASSERT_NE(card, nullptr);
  EXPECT_STREQ(card->name, "alice");
  EXPECT_STREQ(card->issuer, "Example");
  EXPECT_EQ(card->code, expected);
  EXPECT_TRUE(page.Card(1)->isVisible());
  EXPECT_FALSE(page.EmptyText()->isVisible());
  EXPECT_EQ(page.Card(1)->toolTip(), QStringLiteral("Example(alice)"));

  // The key's listing gives the same code.
  page.Refresh(0);
  ASSERT_TRUE(WaitUntil([&] { return !page.WorkerRunning(); }));
  card = page.List().CardAccount(1);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->code, expected);

  // Click twice: the code lands on the clipboard.
  page.ClickCard(1);
  EXPECT_TRUE(page.CopyButton()->isVisible());
  page.ClickCard(1);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), expected);
  EXPECT_TRUE(WaitUntil([&] { return page.BannerText() == QStringLiteral("Copied"); }));

  // The same name and issuer: asked first; Cancel keeps the dialog open.
  QString question;
  AnswerModal<lumo::CAddAcount>([&](lumo::CAddAcount* dialog) {
    dialog->IssuerEdit()->setText(QStringLiteral("Example"));
    dialog->NameEdit()->setText(QStringLiteral("alice"));
    TypeSecret(dialog->SecretEdit(), QStringLiteral("GEZDGNBV"));
    AnswerQuestion(false, &question);
    dialog->AddButton()->click();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->SecretEdit()->IsEmpty());
    dialog->ReturnButton()->click();
    EXPECT_EQ(dialog->Result(), -1);
  });
  page.AddButton()->click();
  EXPECT_EQ(question.toStdString(), vireo::lumo::kAccountExistsQuestion);
  EXPECT_EQ(page.List().Accounts().count, 1);
  EXPECT_FALSE(window_->Session().operationBusy.load());
}

TEST_F(OtpPagesTest, TouchAccountCodeComesAfterThePress) {
  lumo::CTOTPProcess& page = OpenTotpPage();
  AddThroughDialog(page, QStringLiteral("vpn"), QStringLiteral("bob"), QStringLiteral("GEZDGNBVGY3TQOJQ"), true);
  ASSERT_EQ(page.List().Accounts().count, 1);
  const vireo::OTPAccount* card = page.List().CardAccount(1);
  EXPECT_TRUE(vireo::lumo::NeedsPress(*card));
  EXPECT_EQ(vireo::lumo::DisplayCode(*card), "*** ***");

  key_->SetTouchMode(vireo::vk::TouchMode::Manual);
  QSignalSpy fetched(&page, &lumo::CTOTPProcess::codeFetched);
  page.DoubleClickCard(1);
  EXPECT_EQ(page.BannerText(), QStringLiteral("Press the button for code"));
  ASSERT_TRUE(key_->WaitUntilWaitingForTouch(std::chrono::seconds(20)));
  EXPECT_TRUE(window_->Session().operationBusy.load());
  // The window keeps working meanwhile.
  page.ClickCard(1);
  EXPECT_EQ(page.List().Selected(), 1);
  key_->Touch();
  ASSERT_TRUE(WaitUntil([&] { return fetched.count() == 1; }));
  EXPECT_EQ(fetched.at(0).at(0).toUInt(), 0u);
  EXPECT_EQ(page.List().CardAccount(1)->code, OathCode("GEZDGNBVGY3TQOJQ", kNow / 30, 6));
  EXPECT_NE(page.BannerText(), QStringLiteral("Press the button for code"));
  EXPECT_FALSE(window_->Session().operationBusy.load());
}

// The cards from the keyboard: Tab reaches them after the add button, the
// arrows move between them, Ctrl+C copies, Enter fetches as a double click
// does, Space selects as a click does; a screen reader hears each card.
TEST_F(OtpPagesTest, CardsByKeyboardAndScreenReader) {
  lumo::CTOTPProcess& page = OpenTotpPage();
  AddThroughDialog(page, QStringLiteral("Quartz"), QStringLiteral("alice"), QStringLiteral("JBSWY3DPEHPK3PXP"));
  AddThroughDialog(page, QStringLiteral("Zeta"), QStringLiteral("bob"), QStringLiteral("GEZDGNBVGY3TQOJQ"), true);
  QTest::keyClick(page.SearchBox(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(page.SearchBox(), Qt::Key_Backspace);
  ASSERT_TRUE(WaitUntil([&] { return page.List().Mode() == vireo::lumo::ListMode::Whole; }));
  ASSERT_EQ(page.List().Shown().count, 2);
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));

  page.SearchBox()->setFocus();
  QTest::keyClick(page.SearchBox(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), page.AddButton());
  QTest::keyClick(page.AddButton(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), page.Card(1));
  EXPECT_TRUE(lumo::KeyboardFocusShown(page.Card(1)));

  std::string code = OathCode("JBSWY3DPEHPK3PXP", kNow / 30, 6);
  const QString spoken = QStringLiteral("Quartz (alice), %1 %2, %3 seconds left")
                             .arg(QString::fromStdString(code.substr(0, 3)), QString::fromStdString(code.substr(3)))
                             .arg(30 - kNow % 30);
  QAccessibleInterface* first = QAccessible::queryAccessibleInterface(page.Card(1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text(QAccessible::Name), spoken);
  EXPECT_EQ(first->role(), QAccessible::ListItem);
  QApplication::clipboard()->setText(QStringLiteral("user-precious-text"));
  QTest::keyClick(page.Card(1), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), code);

  QTest::keyClick(page.Card(1), Qt::Key_Right);
  ASSERT_EQ(QApplication::focusWidget(), page.Card(2));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(page.Card(2))->text(QAccessible::Name),
            QStringLiteral("Zeta (bob), no code shown"));
  // Nothing shown, nothing copied: the clipboard keeps what it had.
  QTest::keyClick(page.Card(2), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), code);
  key_->SetTouchMode(vireo::vk::TouchMode::Manual);
  QSignalSpy fetched(&page, &lumo::CTOTPProcess::codeFetched);
  QTest::keyClick(page.Card(2), Qt::Key_Return);
  EXPECT_EQ(page.BannerText(), QStringLiteral("Press the button for code"));
  ASSERT_TRUE(key_->WaitUntilWaitingForTouch(std::chrono::seconds(20)));
  key_->Touch();
  ASSERT_TRUE(WaitUntil([&] { return fetched.count() == 1; }));
  EXPECT_EQ(page.List().CardAccount(2)->code, OathCode("GEZDGNBVGY3TQOJQ", kNow / 30, 6));

  QTest::keyClick(page.Card(2), Qt::Key_Left);
  ASSERT_EQ(QApplication::focusWidget(), page.Card(1));
  QTest::keyClick(page.Card(1), Qt::Key_Up);  // no row above: the focus stays
  EXPECT_EQ(QApplication::focusWidget(), page.Card(1));
  QTest::keyClick(page.Card(1), Qt::Key_Space);
  EXPECT_EQ(page.List().Selected(), 1);
  EXPECT_TRUE(page.CopyButton()->isVisible());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(page.AddButton())->text(QAccessible::Name),
            QStringLiteral("Add account"));
}

TEST_F(OtpPagesTest, DeleteRemovesTheAccountFromTheKey) {
  lumo::CTOTPProcess& page = OpenTotpPage();
  AddThroughDialog(page, QStringLiteral("a"), QStringLiteral("one"), QStringLiteral("GEZDGNBV"));
  AddThroughDialog(page, QStringLiteral("b"), QStringLiteral("two"), QStringLiteral("GEZDGNBV"));
  ASSERT_EQ(StoredAccounts().size(), 2u);
  // After an add the page shows it among the search results; emptying the
  // search box shows the whole list again.
  QTest::keyClick(page.SearchBox(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(page.SearchBox(), Qt::Key_Backspace);
  ASSERT_TRUE(WaitUntil([&] { return page.List().Mode() == vireo::lumo::ListMode::Whole; }));
  ASSERT_EQ(page.List().Shown().count, 2);

  page.ClickCard(1);
  QString question;
  AnswerQuestion(true, &question);
  page.DeleteButton()->click();
  EXPECT_EQ(question, QStringLiteral("You will delete this account,continue?"));
  ASSERT_EQ(StoredAccounts().size(), 1u);
  EXPECT_EQ(page.List().Accounts().count, 1);
  EXPECT_STREQ(page.List().CardAccount(1)->name, "two");
  EXPECT_FALSE(page.CopyButton()->isVisible());

  page.ClickCard(1);
  AnswerQuestion(true);
  page.DeleteButton()->click();
  EXPECT_TRUE(StoredAccounts().empty());
  EXPECT_EQ(page.EmptyText()->Text(), QStringLiteral("No accounts"));
  EXPECT_TRUE(page.EmptyText()->isVisible());
}

#ifdef VIREO_QR_BIN
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OtpPagesTest, AccountFromAQrImageKeepsItsDigitsAndAlgorithm) {
  char pattern[] = "/tmp/lumo-qr-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string image = dir + "/account.png";
  const std::string uri =
      "otpauth://totp/Acme%20Corp:carol@example.com?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA256&digits=8&"
      "issuer=Acme%20Corp";
  if (RunProgram({"qrencode", "-o", image, uri}) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "qrencode is not installed (scripts/install-deps.sh)";
  }
  setenv(vireo::kQrHelperVariable, VIREO_QR_BIN, 1);
  lumo::CAddAcount::SetQrSourceForTesting([image] { return vireo::ScanQrCodes(image); });

  lumo::CTOTPProcess& page = OpenTotpPage();
  bool buttonShown = false;
  bool minimisedMeanwhile = false;
  AnswerModal<lumo::CAddAcount>([&](lumo::CAddAcount* dialog) {
    buttonShown = dialog->QrButton()->isVisible();
    TypeSecret(dialog->SecretEdit(), QStringLiteral("WILLBEREPLACED"));
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { minimisedMeanwhile |= window_->isMinimized(); });
    probe.start(5);
    dialog->QrButton()->click();
    probe.stop();
    EXPECT_EQ(dialog->IssuerEdit()->text(), QStringLiteral("Acme Corp"));
    EXPECT_EQ(dialog->NameEdit()->text(), QStringLiteral("carol@example.com"));
    EXPECT_EQ(SecretText(dialog->SecretEdit()), "GEZDGNBVGY3TQOJQ");
    EXPECT_EQ(dialog->Settings(), (vireo::lumo::AdvancedSettings{1, 2, 30, 8}));
    dialog->AddButton()->click();
  });
  page.AddButton()->click();
  unsetenv(vireo::kQrHelperVariable);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(buttonShown);
  EXPECT_TRUE(minimisedMeanwhile);
  EXPECT_FALSE(window_->isMinimized());
  ASSERT_EQ(page.List().Accounts().count, 1);
  const vireo::OTPAccount& account = page.List().Accounts().accounts[0];
  EXPECT_STREQ(account.issuer, "Acme Corp");
  EXPECT_EQ(account.digits, 8);
  EXPECT_EQ(account.algorithm, 2);
  EXPECT_EQ(account.code, OathCode("GEZDGNBVGY3TQOJQ", kNow / 30, 8, true));
  EXPECT_EQ(vireo::lumo::DisplayCode(account).size(), 8u);
}

TEST_F(OtpPagesTest, QrImageWithoutACodeIsReported) {
  char pattern[] = "/tmp/lumo-qr-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string image = dir + "/refused.png";
  if (RunProgram({"qrencode", "-o", image, "otpauth://totp/x?secret=GEZDGNBV&algorithm=SHA512"}) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "qrencode is not installed (scripts/install-deps.sh)";
  }
  setenv(vireo::kQrHelperVariable, VIREO_QR_BIN, 1);
  lumo::CAddAcount::SetQrSourceForTesting([image] { return vireo::ScanQrCodes(image); });
  lumo::CTOTPProcess& page = OpenTotpPage();
  QString message;
  AnswerModal<lumo::CAddAcount>([&](lumo::CAddAcount* dialog) {
    ExpectBox(&message);
    dialog->QrButton()->click();
    EXPECT_TRUE(dialog->NameEdit()->text().isEmpty());
    dialog->ReturnButton()->click();
  });
  page.AddButton()->click();
  unsetenv(vireo::kQrHelperVariable);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(message.startsWith(QString::fromUtf8(vireo::lumo::kQrRefusedPrefix))) << message.toStdString();
  EXPECT_FALSE(window_->isMinimized());
  EXPECT_TRUE(StoredAccounts().empty());
}
#endif

}  // namespace

namespace {

// ---- TOTP page: mouse, clock and exit ----------------------------------------------

TEST_F(OtpPagesTest, DoubleClickOnACardActsOnceAsADoubleClick) {
  lumo::CTOTPProcess& page = OpenTotpPage();
  PutAccount(page, "bank", "carol", true, false);  // card 1: counter-based
  PutAccount(page, "vpn", "bob", false, true);     // card 2: needs the key's button
  ASSERT_EQ(page.List().Accounts().count, 2);
  QApplication::clipboard()->setText(QStringLiteral("user-precious-text"));
  QSignalSpy fetched(&page, &lumo::CTOTPProcess::codeFetched);

  // A counter-based card, not selected: its code is fetched, nothing is
  // copied and no click's hint shows.
  MouseDoubleClick(page.Card(1));
  ASSERT_TRUE(WaitUntil([&] { return fetched.count() == 1; }));
  EXPECT_EQ(fetched.at(0).at(0).toUInt(), 0u);
  LetClicksSettle();
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("user-precious-text"));
  EXPECT_EQ(page.List().CardAccount(1)->code, OathCode("GEZDGNBVGY3TQOJQ", 0, 6));
  EXPECT_EQ(page.List().Selected(), 0);

  // A single click is still one, once the double-click interval is over.
  MouseClick(page.Card(2));
  ASSERT_TRUE(WaitUntil([&] { return page.List().Selected() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return page.BannerText() == QStringLiteral("Double click to press the button"); }));

  // The touch card, selected: the press banner stays up while the key
  // waits for its button, and the user's clipboard is left alone.
  key_->SetTouchMode(vireo::vk::TouchMode::Manual);
  MouseDoubleClick(page.Card(2));
  EXPECT_EQ(page.BannerText(), QStringLiteral("Press the button for code"));
  ASSERT_TRUE(key_->WaitUntilWaitingForTouch(std::chrono::seconds(20)));
  LetClicksSettle();
  EXPECT_EQ(page.BannerText(), QStringLiteral("Press the button for code"));
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("user-precious-text"));
  key_->Touch();
  ASSERT_TRUE(WaitUntil([&] { return fetched.count() == 2; }));
  EXPECT_EQ(fetched.at(1).at(0).toUInt(), 0u);
  EXPECT_EQ(page.List().CardAccount(2)->code, OathCode("GEZDGNBVGY3TQOJQ", kNow / 30, 6));
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("user-precious-text"));
  EXPECT_EQ(fetched.count(), 2) << "one fetch per double click";

  // Now that its code is shown, one click copies it.
  MouseClick(page.Card(2));
  EXPECT_TRUE(WaitUntil([&] {
    return QApplication::clipboard()->text().toStdString() == OathCode("GEZDGNBVGY3TQOJQ", kNow / 30, 6);
  }));
}

TEST_F(OtpPagesTest, CardTipComesAfterHalfASecondAndIsAtMost600PixelsWide) {
  lumo::CTOTPProcess& page = OpenTotpPage();
  const std::string issuer(40, 'I');
  const std::string name(40, 'n');
  PutAccount(page, issuer.c_str(), name.c_str(), false, false);
  lumo::TotpCard* card = page.Card(1);
  EXPECT_EQ(card->toolTip().toStdString(), issuer + "(" + name + ")");
  EXPECT_EQ(card->style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, card), 500);

  // The mouse rests on the card: its tip shows, no wider than 600 pixels.
  window_->activateWindow();
  QTest::mouseMove(window_->windowHandle(), InWindow(card));
  ASSERT_TRUE(WaitUntil([] { return QToolTip::isVisible(); }, std::chrono::seconds(5)));
  EXPECT_EQ(QToolTip::text(), card->toolTip());
  QWidget* tip = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->inherits("QTipLabel") && widget->isVisible()) tip = widget;
  }
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->maximumWidth(), 600);
  EXPECT_LE(tip->width(), 600);
  QToolTip::hideText();
}

TEST_F(OtpPagesTest, BoundaryRefreshRunsOnceInItsSecondAndKeepsAFetchedTouchCode) {
  // A minute boundary, and four seconds before it.
  constexpr uint64_t kBoundary = 1'700'000'040;
  static_assert(kBoundary % 60 == 0);
  std::atomic<uint64_t> now{kBoundary - 4};
  vireo::ScopedUnixClock clock([&] { return now.load(); });
  lumo::CTOTPProcess& page = OpenTotpPage();
  AddThroughDialog(page, QStringLiteral("vpn"), QStringLiteral("bob"), QStringLiteral("GEZDGNBVGY3TQOJQ"), true);
  ASSERT_EQ(page.List().Accounts().count, 1);
  page.SecondTick();  // the second the page last looked at
  ASSERT_TRUE(WaitUntil([&] { return !page.WorkerRunning(); }));

  // Fetched with four seconds left: the code is kept through the next
  // boundary refresh.
  QSignalSpy fetched(&page, &lumo::CTOTPProcess::codeFetched);
  page.DoubleClickCard(1);
  ASSERT_TRUE(WaitUntil([&] { return fetched.count() == 1; }));
  const std::string code = page.List().CardAccount(1)->code;
  ASSERT_FALSE(code.empty());

  QSignalSpy refreshed(&page, &lumo::CTOTPProcess::refreshed);
  now = kBoundary;
  page.SecondTick();
  ASSERT_TRUE(WaitUntil([&] { return refreshed.count() == 1 && !page.WorkerRunning(); }));
  EXPECT_EQ(page.List().CardAccount(1)->code, code);
  // A second tick within the same second (a timer whose phase sits at the
  // turn of a second) refreshes nothing more.
  page.SecondTick();
  QTest::qWait(300);
  EXPECT_EQ(refreshed.count(), 1);
  EXPECT_EQ(page.List().CardAccount(1)->code, code);
}

TEST_F(OtpPagesTest, TimersRunWhileThePageIsShownAndCatchUpWhenItReturns) {
  constexpr uint64_t kHalfMinute = 1'700'000'010;
  static_assert(kHalfMinute % 30 == 0);
  std::atomic<uint64_t> now{kHalfMinute - 10};
  vireo::ScopedUnixClock clock([&] { return now.load(); });
  lumo::CTOTPProcess& page = OpenTotpPage();
  EXPECT_TRUE(page.TimersRunning());
  AddThroughDialog(page, QStringLiteral("mail"), QStringLiteral("dan"), QStringLiteral("GEZDGNBVGY3TQOJQ"));
  ASSERT_EQ(page.List().CardAccount(1)->code, OathCode("GEZDGNBVGY3TQOJQ", (kHalfMinute - 10) / 30, 6));

  window_->ShowPage(vireo::lumo::Page::ProductInfo);  // the logo
  EXPECT_FALSE(page.TimersRunning()) << "a hidden page does not tick";
  // A boundary passes while the page is hidden; showing it refreshes.
  now = kHalfMinute + 2;
  QSignalSpy refreshed(&page, &lumo::CTOTPProcess::refreshed);
  QTest::qWait(300);
  EXPECT_EQ(refreshed.count(), 0);
  window_->RunMenuCommand(MenuCommand::Totp);
  EXPECT_TRUE(page.TimersRunning());
  ASSERT_TRUE(WaitUntil([&] { return refreshed.count() == 1 && !page.WorkerRunning(); }));
  EXPECT_EQ(page.List().CardAccount(1)->code, OathCode("GEZDGNBVGY3TQOJQ", kHalfMinute / 30, 6));
}

TEST_F(OtpPagesTest, ExitWhileAFetchWaitsForTheButtonEndsWithinTheDeadline) {
  lumo::CTOTPProcess& page = OpenTotpPage();
  AddThroughDialog(page, QStringLiteral("vpn"), QStringLiteral("bob"), QStringLiteral("GEZDGNBVGY3TQOJQ"), true);
  key_->SetTouchMode(vireo::vk::TouchMode::Manual);
  page.DoubleClickCard(1);
  ASSERT_TRUE(key_->WaitUntilWaitingForTouch(std::chrono::seconds(20)));

  // The window closes while its worker waits on the key: the watchers stop,
  // the worker is waited for up to the deadline and reported as left.
  QElapsedTimer elapsed;
  elapsed.start();
  EXPECT_FALSE(window_->Shutdown());
  EXPECT_LT(elapsed.elapsed(), 10'000) << "bounded by the deadlines, not by the key";
  EXPECT_EQ(vireo::lumo::KeyCallThreads::Process().Running(), 1);
  window_.reset();  // the page goes before its worker

  // The key answers later: the worker ends, reporting to no one, and is joined.
  key_->Touch();
  EXPECT_TRUE(vireo::lumo::KeyCallThreads::Process().Finish(std::chrono::seconds(20)));
  EXPECT_EQ(vireo::lumo::KeyCallThreads::Process().Running(), 0);
}

}  // namespace
