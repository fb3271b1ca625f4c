// The FIDO2 page with real widgets on the offscreen platform, driven as a
// person would (clicks, typing, the key's touch), against virtual keys.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <QTest>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "companion/kit/MessageBoxes.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/ui/CFPConfirm.h"
#include "companion/ui/CKeyDeskDlg.h"
#include "companion/ui/FIDOChangePin.h"
#include "companion/ui/FIDOSetPin.h"
#include "companion/ui/TotpPage.h"
#include "device/Companion.h"
#include "gui/DialogDriver.h"
#include "gui/GuiHelpers.h"
#include "support/VirtualKeyFixture.h"
#include "virtualkey/Ctap2Authenticator.h"
#include "virtualkey/StandardModules.h"

namespace {

using lumo::test::DialogDriver;
using lumo::test::WaitUntil;
using vireo::lumo::Art;
using vireo::lumo::MenuCommand;
namespace vk = vireo::vk;

class FidoPageTest : public vireo::test::VirtualKeyFixture {
 protected:
  void SetUp() override {
    VirtualKeyFixture::SetUp();
    vireo::companion::ResetForTesting();
  }
  void TearDown() override {
    window_.reset();
    own_.reset();
    vireo::companion::ResetForTesting();
    VirtualKeyFixture::TearDown();
  }

  // A key whose reset window and wait for the user are set by the test.
  vk::VirtualKey& StartTimedKey(vk::Ctap2Options times) {
    vk::KeyOptions options;
    options.preset = *vk::FindPreset("ctaphid");
    options.directory = VhidDir();
    options.standardModules = false;
    own_ = std::make_unique<vk::VirtualKey>(options);
    own_->AddModule(std::make_shared<vk::Ctap2Authenticator>(times));
    vk::InstallStandardModules(*own_);
    std::string error;
    EXPECT_TRUE(own_->Plug(&error)) << error;
    return *own_;
  }

  static void SetKeyPin(vk::VirtualKey& key, const std::string& pin) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), digest);
    key.EditState([&](vk::KeyState& s) {
      s.clientPin.pinHash.assign(digest, digest + 16);
      s.clientPin.u1PinCodePoints = static_cast<uint8_t>(pin.size());
    });
  }

  lumo::FidoProcess& OpenFidoPage() {
    window_ = std::make_unique<lumo::CKeyDeskDlg>(std::make_shared<vireo::lumo::CompanionKeyAccess>());
    window_->show();
    window_->StartWatchers();
    EXPECT_TRUE(WaitForKey());
    window_->RunMenuCommand(MenuCommand::FidoSettings);
    EXPECT_EQ(window_->CurrentPage(), window_->FidoPage());
    return *window_->FidoPage();
  }
  bool WaitForKey() {
    return WaitUntil([&] { return window_->Session().info.pathLength != 0; });
  }

  // Answers the next result box, keeping its title, text and style.
  void ExpectBox(DialogDriver& driver, const char* title, const char* text, bool error) {
    driver.Then<lumo::CCommonMsg>([=, this](lumo::CCommonMsg* box) {
      EXPECT_EQ(box->Title().toStdString(), title);
      EXPECT_EQ(box->Text().toStdString(), text);
      EXPECT_EQ(box->IsError(), error);
      ++boxesSeen_;
      box->OkButton()->click();
    });
  }

  void ChangePin(DialogDriver& driver, const char* current, const char* fresh) {
    driver.Then<lumo::FIDOChangePin>([=](lumo::FIDOChangePin* dialog) {
      QTest::keyClicks(dialog->CurrentEdit(), QString::fromLatin1(current));
      QTest::keyClicks(dialog->PinEdit(), QString::fromLatin1(fresh));
      QTest::keyClicks(dialog->ConfirmEdit(), QString::fromLatin1(fresh));
      QTest::keyClick(dialog->ConfirmEdit(), Qt::Key_Return);
    });
  }

  // Confirms the reset warning and hands the touch prompt to `prompt`.
  // Without `prompt` the prompt may close before it is seen.
  void ConfirmReset(DialogDriver& driver, std::function<void(lumo::CFPConfirm*)> prompt = nullptr) {
    driver.Then<lumo::CPostMsg>([](lumo::CPostMsg* box) {
      EXPECT_EQ(box->Title().toStdString(), "Reset Device");
      EXPECT_EQ(box->Text().toStdString(),
                "Warning!\nThe device will be reset to factory setting.\nAll data will be deleted!");
      EXPECT_EQ(box->OkButton()->text().toStdString(), "OK");
      EXPECT_EQ(box->CancelButton()->text().toStdString(), "Cancel");
      box->OkButton()->click();
    });
    driver.Then<lumo::CFPConfirm>(
        [prompt](lumo::CFPConfirm* dialog) {
          EXPECT_EQ(dialog->Title()->Text().toStdString(), "Reset");
          EXPECT_EQ(dialog->Text()->Text().toStdString(), "Please press the button!");
          if (prompt) prompt(dialog);
        },
        !prompt);
  }

  // Starts a reset, and ends its touch prompt with the close box or Escape
  // while the key waits for its button: the key is told to stop waiting.
  void CancelTheResetPrompt(bool escape) {
    vk::VirtualKey& key = StartKey("ctaphid");
    SetKeyPin(key, "1234");
    key.SetTouchMode(vk::TouchMode::Manual);
    lumo::FidoProcess& page = OpenFidoPage();
    DialogDriver driver;
    ConfirmReset(driver, [&](lumo::CFPConfirm* dialog) {
      ASSERT_TRUE(key.WaitUntilWaitingForTouch(std::chrono::seconds(20)));
      QTest::keyClick(dialog, Qt::Key_Return);  // Enter does not end the prompt
      EXPECT_TRUE(dialog->isVisible());
      if (escape) {
        QTest::keyClick(dialog, Qt::Key_Escape);
      } else {
        ClickCloseBox(dialog);
      }
    });
    ExpectBox(driver, "Error", "Resetting device failed!", true);
    page.ResetButton()->click();
    EXPECT_TRUE(driver.Done());
    EXPECT_TRUE(WaitUntil([&] { return !key.IsWaitingForTouch(); })) << "the cancel reached the key";
    EXPECT_TRUE(key.State().clientPin.PinSet());
    EXPECT_EQ(page.PinState(), 1);
  }

  static void ClickCloseBox(lumo::CFPConfirm* dialog) {
    QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, dialog->CloseBoxRect().center());
  }

  std::unique_ptr<vk::VirtualKey> own_;
  std::unique_ptr<lumo::CKeyDeskDlg> window_;
  int boxesSeen_ = 0;
};

TEST_F(FidoPageTest, SetPinAfterAMismatchThenChangeIt) {
  vk::VirtualKey& key = StartKey("ctaphid");
  lumo::FidoProcess& page = OpenFidoPage();
  EXPECT_EQ(page.PinState(), 0);
  EXPECT_EQ(page.PinButton()->accessibleName().toStdString(), "Set PIN");

  DialogDriver driver;
  driver.Then<lumo::FIDOSetPin>([](lumo::FIDOSetPin* dialog) {
    EXPECT_TRUE(lumo::PinEntryGuard::Active());
    // Too short: nothing happens.
    QTest::keyClicks(dialog->PinEdit(), QStringLiteral("123"));
    QTest::keyClicks(dialog->ConfirmEdit(), QStringLiteral("123"));
    dialog->SetButton()->click();
    EXPECT_FALSE(dialog->FailureShown());
    EXPECT_EQ(dialog->PinEdit()->Characters(), 3);
    dialog->PinEdit()->Wipe();
    dialog->ConfirmEdit()->Wipe();
    // A mismatch is reported in the dialog, which empties both edits.
    QTest::keyClicks(dialog->PinEdit(), QStringLiteral("1234"));
    QTest::keyClicks(dialog->ConfirmEdit(), QStringLiteral("1243"));
    dialog->SetButton()->click();
    EXPECT_TRUE(dialog->FailureShown());
    EXPECT_EQ(dialog->ResultText()->Text().toStdString(), "Set PIN failed!");
    EXPECT_TRUE(dialog->PinEdit()->IsEmpty());
    EXPECT_TRUE(dialog->ConfirmEdit()->IsEmpty());
    EXPECT_TRUE(dialog->isVisible());
    QTest::keyClicks(dialog->PinEdit(), QStringLiteral("1234"));
    QTest::keyClicks(dialog->ConfirmEdit(), QStringLiteral("1234"));
    QTest::keyClick(dialog->ConfirmEdit(), Qt::Key_Return);
  });
  ExpectBox(driver, "Set PIN", "PIN successfully set!", false);
  page.PinButton()->click();
  EXPECT_TRUE(driver.Done());
  EXPECT_EQ(boxesSeen_, 1);
  EXPECT_FALSE(lumo::PinEntryGuard::Active());
  EXPECT_EQ(page.PinState(), 1);
  EXPECT_EQ(window_->Session().info.pinSet, 1);
  EXPECT_EQ(page.PinButton()->accessibleName().toStdString(), "Change PIN");
  EXPECT_TRUE(key.State().clientPin.PinSet());

  ChangePin(driver, "1234", "56789");
  ExpectBox(driver, "Change PIN", "PIN successfully changed!", false);
  page.PinButton()->click();
  EXPECT_TRUE(driver.Done());
  EXPECT_EQ(window_->Session().pinChanged.load(), 1);
  EXPECT_EQ(key.State().clientPin.u1PinCodePoints, 5);
}

TEST_F(FidoPageTest, ChangePinFailuresShowTheirTextsUntilThePinIsBlocked) {
  vk::VirtualKey& key = StartKey("ctaphid");
  SetKeyPin(key, "1234");
  lumo::FidoProcess& page = OpenFidoPage();
  ASSERT_EQ(page.PinState(), 1);

  DialogDriver driver;
  for (const char* text : {"PIN is invalid!", "PIN is invalid!",
                           "PIN has failed more than 3 times,please unplug and try again!"}) {
    ChangePin(driver, "0000", "5678");
    ExpectBox(driver, "Error", text, true);
    page.PinButton()->click();
    ASSERT_TRUE(driver.Done());
  }
  EXPECT_EQ(window_->Session().info.pinBlocked, 0);

  // Unplugged and back (a new power-up); one try left.
  key.Unplug();
  ASSERT_TRUE(WaitUntil([&] { return window_->Session().info.pathLength == 0; }));
  ASSERT_TRUE(key.Plug());
  ASSERT_TRUE(WaitForKey());
  key.EditState([](vk::KeyState& s) { s.clientPin.u1PinRetries = 1; });
  window_->RunMenuCommand(MenuCommand::FidoSettings);
  ChangePin(driver, "0000", "5678");
  ExpectBox(driver, "Error", "PIN has been blocked!", true);
  page.PinButton()->click();
  ASSERT_TRUE(driver.Done());
  EXPECT_EQ(window_->Session().info.pinBlocked, 1);

  // From now on the button refuses at once.
  ExpectBox(driver, "Error", "PIN has been blocked!", true);
  page.PinButton()->click();
  EXPECT_TRUE(driver.Done());
  EXPECT_EQ(boxesSeen_, 5);
}

TEST_F(FidoPageTest, ResetWithTheTouchWithinTenSeconds) {
  vk::VirtualKey& key = StartKey("ctaphid");
  SetKeyPin(key, "1234");
  key.SetTouchMode(vk::TouchMode::Manual);
  lumo::FidoProcess& page = OpenFidoPage();
  ASSERT_EQ(page.PinState(), 1);

  DialogDriver driver;
  bool painted = false;
  ConfirmReset(driver, [&](lumo::CFPConfirm* dialog) {
    ASSERT_TRUE(key.WaitUntilWaitingForTouch(std::chrono::seconds(20)));
    // The window goes on painting while the key waits.
    dialog->repaint();
    painted = true;
    key.Touch();
  });
  ExpectBox(driver, "Reset Device", "Device reset successfully!", false);
  page.ResetButton()->click();
  EXPECT_TRUE(driver.Done());
  EXPECT_TRUE(painted);
  EXPECT_EQ(page.PinState(), 0);
  EXPECT_EQ(page.PinButton()->accessibleName().toStdString(), "Set PIN");
  EXPECT_EQ(window_->Session().info.pinSet, 0);
  EXPECT_EQ(window_->Session().pinChanged.load(), 1);
  EXPECT_NE(window_->Session().info.pathLength, 0) << "the record was read again";
  EXPECT_FALSE(key.State().clientPin.PinSet());
}

TEST_F(FidoPageTest, ResetRefusedOutsideTheWindowAfterPowerUp) {
  // A window of 1 ms has passed by the time the page is open.
  vk::VirtualKey& key = StartTimedKey({.resetWindow = std::chrono::milliseconds(1)});
  SetKeyPin(key, "1234");
  lumo::FidoProcess& page = OpenFidoPage();
  DialogDriver driver;
  ConfirmReset(driver);
  ExpectBox(driver, "Error", "Please reset within 10 seconds of powering up of the device!", true);
  page.ResetButton()->click();
  EXPECT_TRUE(driver.Done());
  EXPECT_EQ(page.PinState(), 1);
  EXPECT_TRUE(key.State().clientPin.PinSet());
  EXPECT_EQ(window_->Session().pinChanged.load(), 0);
}

TEST_F(FidoPageTest, ResetNotTouchedInTimeTimesOut) {
  vk::VirtualKey& key = StartTimedKey({.userActionTimeout = std::chrono::milliseconds(300)});
  key.SetTouchMode(vk::TouchMode::Manual);
  lumo::FidoProcess& page = OpenFidoPage();
  DialogDriver driver;
  ConfirmReset(driver);
  ExpectBox(driver, "Error", "Time out!", true);
  page.ResetButton()->click();
  EXPECT_TRUE(driver.Done());
}

TEST_F(FidoPageTest, ClosingTheTouchPromptCancelsTheResetOnTheKey) { CancelTheResetPrompt(false); }

// Escape is the close box's keyboard form.
TEST_F(FidoPageTest, EscapeOnTheTouchPromptCancelsTheResetOnTheKey) { CancelTheResetPrompt(true); }

TEST_F(FidoPageTest, KeyPulledDuringTheResetsResultBoxEndsTheFlowQuietly) {
  vk::VirtualKey& key = StartKey("ctaphid");
  SetKeyPin(key, "1234");
  lumo::FidoProcess& page = OpenFidoPage();
  DialogDriver driver;
  ConfirmReset(driver);
  // The key leaves while the box is up: the window closes the box, and the
  // flow reads no record of a key that is gone and marks nothing.
  driver.Then<lumo::CCommonMsg>([&](lumo::CCommonMsg* box) {
    EXPECT_EQ(box->Text().toStdString(), "Device reset successfully!");
    key.Unplug();
    EXPECT_TRUE(WaitUntil([&] { return !box->isVisible(); }));
  });
  driver.Then<lumo::CCommonMsg>(
      [](lumo::CCommonMsg* box) {
        ADD_FAILURE() << "a box after the key left: " << box->Text().toStdString();
        box->OkButton()->click();
      },
      true);
  page.ResetButton()->click();
  EXPECT_EQ(window_->Session().info.pathLength, 0);
  EXPECT_EQ(window_->Session().pinChanged.load(), 0);
  EXPECT_EQ(window_->CurrentPage(), window_->ProductPage());
  EXPECT_EQ(page.PinState(), 0);
}

TEST_F(FidoPageTest, EnterOnThePageStartsNothing) {
  StartKey("ctaphid");
  lumo::FidoProcess& page = OpenFidoPage();
  bool opened = false;
  DialogDriver driver;
  driver.Then<QDialog>([&](QDialog* dialog) {
    opened = true;
    dialog->reject();
  });
  page.PinButton()->setFocus();
  QTest::keyClick(page.PinButton(), Qt::Key_Return);
  page.ResetButton()->setFocus();
  QTest::keyClick(page.ResetButton(), Qt::Key_Enter);
  // A flow would have run its dialog inside the key press.
  EXPECT_FALSE(opened);
}

// One companion run over hidraw nodes, through the kernel, as a user who is
// not root: the product page, a PIN change and the TOTP list, on a CTAPHID
// key, a feature-report key (whose node the user may only read: the
// companion opens it for feature reports alone) and a two-interface key.
class CompanionOverHidraw : public FidoPageTest, public testing::WithParamInterface<const char*> {
 protected:
  vireo::test::KeyFace Face() const override { return vireo::test::KeyFace::Hidraw; }
};

// This thread, and the threads it starts, act as another user (the kernel
// keeps credentials per thread; the raw system call changes the caller's alone).
class AsOtherUser {
 public:
  AsOtherUser() { ok_ = ::syscall(SYS_setresuid, -1, 65534, -1) == 0; }
  ~AsOtherUser() {
    if (ok_) ::syscall(SYS_setresuid, -1, 0, -1);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST_P(CompanionOverHidraw, ProductPagePinChangeAndTotpList) {
  const std::string preset = GetParam();
  vk::VirtualKey& key = StartKey(preset);
  SetKeyPin(key, "1234");
  const bool hasTotp = preset != "ctaphid";
  if (hasTotp) {
    // One time-based account: type 1, SHA-1, 30 s, 6 digits, no touch, issuer, name, secret.
    const std::string issuer = "Example", name = "alice@example.com", secret = "12345678901234567890";
    std::vector<uint8_t> record = {0x01, 0xC1, 0x00, 0x1E, 0x06, 0x00, static_cast<uint8_t>(issuer.size())};
    record.insert(record.end(), issuer.begin(), issuer.end());
    record.push_back(static_cast<uint8_t>(name.size()));
    record.insert(record.end(), name.begin(), name.end());
    record.push_back(static_cast<uint8_t>(secret.size()));
    record.insert(record.end(), secret.begin(), secret.end());
    key.EditState([&](vk::KeyState& s) { s.otp.accounts = {{record}}; });
  }
  // Feature-report nodes readable only, CTAPHID nodes readable and writable.
  const std::vector<std::string> nodes = Environment().NodePaths(key);
  const std::vector<vk::PluggedInterface> interfaces = key.Interfaces();
  ASSERT_EQ(nodes.size(), interfaces.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const bool feature = interfaces[i].spec.transport == vk::InterfaceTransport::FeatureReport;
    ASSERT_EQ(::chmod(nodes[i].c_str(), feature ? 0644 : 0666), 0);
  }

  // Before the window starts its watchers, which inherit it. Without root
  // the run stays the user's own (the mode bits then let the owner write).
  std::optional<AsOtherUser> user;
  if (::geteuid() == 0) {
    user.emplace();
    ASSERT_TRUE(user->ok());
  }
  lumo::FidoProcess& page = OpenFidoPage();
  EXPECT_EQ(window_->Session().info.path, DevicePath(key, 0));
  lumo::ProductInfo* product = window_->ProductPage();
  EXPECT_TRUE(product->KeyShown());
  EXPECT_EQ(product->SerialLine()->Text().toStdString(), "SN: " + key.Serial());

  DialogDriver driver;
  ChangePin(driver, "1234", "56789");
  ExpectBox(driver, "Change PIN", "PIN successfully changed!", false);
  page.PinButton()->click();
  EXPECT_TRUE(driver.Done());
  EXPECT_EQ(key.State().clientPin.u1PinCodePoints, 5);

  if (hasTotp) {
    window_->RunMenuCommand(MenuCommand::Totp);
    lumo::CTOTPProcess& totp = *window_->TotpPage();
    ASSERT_EQ(window_->CurrentPage(), &totp);
    ASSERT_TRUE(WaitUntil([&] { return totp.List().CardAccount(1) != nullptr && !totp.WorkerRunning(); }));
    EXPECT_STREQ(totp.List().CardAccount(1)->name, "alice@example.com");
    EXPECT_STREQ(totp.List().CardAccount(1)->issuer, "Example");
  }
  window_.reset();  // its threads end as the other user
}

INSTANTIATE_TEST_SUITE_P(Keys, CompanionOverHidraw, testing::Values("ctaphid", "feature", "bio"));

}  // namespace
