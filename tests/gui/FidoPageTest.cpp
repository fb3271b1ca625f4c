// The FIDO2 page with real widgets on the offscreen platform, driven as a
// person would (clicks, typing, the key's touch), against virtual keys.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <QTest>

#include "companion/kit/MessageBoxes.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/ui/CFPConfirm.h"
#include "companion/ui/CKeyDeskDlg.h"
#include "companion/ui/FIDOChangePin.h"
#include "companion/ui/FIDOSetPin.h"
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
    driver.Then<lumo::CCommonMsg>([=](lumo::CCommonMsg* box) {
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

}  // namespace
