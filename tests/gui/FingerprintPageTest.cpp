// The fingerprint page with real widgets on the offscreen platform, driven
// as a person would (clicks, typing, fingers on the virtual key's sensor),
// against the virtual fingerprint key.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <QTest>
#include <atomic>

#include "companion/kit/MessageBoxes.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/ui/CFPConfirm.h"
#include "companion/ui/CKeyDeskDlg.h"
#include "companion/ui/CVerifyOpion.h"
#include "companion/ui/CVerifyPIN.h"
#include "device/Companion.h"
#include "gui/DialogDriver.h"
#include "gui/GuiHelpers.h"
#include "support/VirtualKeyFixture.h"

namespace {

using lumo::test::DialogDriver;
using lumo::test::WaitUntil;
using vireo::lumo::MenuCommand;
using vireo::lumo::PageView;
namespace vk = vireo::vk;

// Runs the fingerprint page inside a real window against a virtual key. SetUp resets the companion
// state, StartBioKey prepares the key, OpenPage builds the window and waits for it to find that
// key, and UnlockByPin gets past the locked view, so a test calls them in that order. Because a
// click that opens modal dialogs returns only when they are finished, the answers are queued in a
// DialogDriver before the click. The results are then read from three places that must agree: the
// page's widgets, the window's session and the key's own state.
class FingerprintPageTest : public vireo::test::VirtualKeyFixture {
 protected:
  void SetUp() override {
    VirtualKeyFixture::SetUp();
    vireo::companion::ResetForTesting();
  }
  void TearDown() override {
    // Reverse order of SetUp: the window goes while the state and the key it works with are still
    // there.
    window_.reset();
    vireo::companion::ResetForTesting();
    VirtualKeyFixture::TearDown();
  }

  // Starts the key with PIN "1234" and the given number of fingerprints already stored. The state
  // is edited directly, so no enrolment or PIN setup has to run first.
  vk::VirtualKey& StartBioKey(int templates = 0) {
    vk::VirtualKey& key = StartKey("bio");
    key.SetTouchMode(vk::TouchMode::Manual);  // fingers come from the test
    uint8_t digest[SHA256_DIGEST_LENGTH];
    // CTAP2 keys keep only the first 16 of the 32 bytes of the PIN's SHA-256, so that half is what
    // goes into the state. The code point count has to match the same PIN, here 4.
    SHA256(reinterpret_cast<const uint8_t*>("1234"), 4, digest);
    key.EditState([&](vk::KeyState& s) {
      s.clientPin.pinHash.assign(digest, digest + 16);
      s.clientPin.u1PinCodePoints = 4;
      // Ids start at 1 while rows start at 0: with two templates, row 1 shows "finger 2" with id
      // 2. The id is a single byte, so the count has to stay below 256.
      for (int i = 0; i < templates; ++i) s.fingerprints.Put(static_cast<uint8_t>(i + 1), "finger " + std::to_string(i + 1));
    });
    return key;
  }

  // Needs a running key, otherwise the wait below times out. The returned page belongs to window_
  // and is valid only as long as that window. The checks are EXPECT because gtest's ASSERT cannot
  // be used in a function that returns a value.
  lumo::FPProcess& OpenPage() {
    window_ = std::make_unique<lumo::CKeyDeskDlg>(std::make_shared<vireo::lumo::CompanionKeyAccess>());
    window_->show();
    window_->StartWatchers();
    // The watchers find the key while the event loop runs, so the menu command has to wait until
    // the session holds a path to it.
    EXPECT_TRUE(WaitUntil([&] { return window_->Session().info.pathLength != 0; }));
    window_->RunMenuCommand(MenuCommand::Fingerprint);
    EXPECT_EQ(window_->CurrentPage(), window_->FingerprintPage());
    return *window_->FingerprintPage();
  }

  // Only queues the answer; nothing is typed until a PIN dialog comes up. The lambda copies the
  // pointer and not the text, so `pin` must outlive the driver, as a string literal does.
  static void EnterPin(DialogDriver& driver, const char* pin) {
    driver.Then<lumo::CVerifyPIN>([=](lumo::CVerifyPIN* dialog) {
      EXPECT_EQ(dialog->Title()->Text().toStdString(), "Verify PIN");
      QTest::keyClicks(dialog->PinEdit(), QString::fromLatin1(pin));
      QTest::keyClick(dialog->PinEdit(), Qt::Key_Return);
    });
  }

  // Takes the page from locked to unlocked. An ASSERT in here leaves only this helper, so the
  // calling test carries on after a failure.
  void UnlockByPin(lumo::FPProcess& page) {
    DialogDriver driver;
    // With a fingerprint enrolled the page first asks which way to verify, and that dialog must be
    // answered before the PIN one. On a key without fingerprints the PIN dialog comes straight
    // away.
    if (window_->Session().info.fingerprintEnrolled == 1) {
      driver.Then<lumo::CVerifyOpion>([](lumo::CVerifyOpion* dialog) { dialog->PinButton()->click(); });
    }
    EnterPin(driver, "1234");
    // A failure box would end the verification: shown as the failure.
    driver.Then<lumo::CCommonMsg>(
        [](lumo::CCommonMsg* box) {
          ADD_FAILURE() << box->Text().toStdString();
          box->OkButton()->click();
        },
        true);
    // The whole verification runs inside this click, which is why the view can be checked on the
    // next line without waiting.
    page.ContinueButton()->click();
    ASSERT_EQ(page.View(), PageView::Unlocked);
  }

  // Lays a finger on the sensor when the key waits for one and waits for
  // the prompt to say `text`.
  static bool Finger(vk::VirtualKey& key, lumo::CFPConfirm* dialog, vk::Finger finger, const char* text) {
    // The finger goes down only once the key is asking for it. Both waits return false on
    // time-out, which lets the caller report what the prompt showed instead.
    if (!key.WaitUntilWaitingForFinger(std::chrono::seconds(20))) return false;
    key.PlaceFinger(finger);
    return WaitUntil([&] { return dialog->Text()->Text().toStdString() == text; });
  }

  std::unique_ptr<lumo::CKeyDeskDlg> window_;
};

// Takes one fingerprint through its whole life, and after each step compares the list on screen
// with what the key stores.
TEST_F(FingerprintPageTest, UnlockByPinAddWithProgressRenameAndDelete) {
  vk::VirtualKey& key = StartBioKey();
  lumo::FPProcess& page = OpenPage();
  EXPECT_EQ(page.View(), PageView::Locked);
  EXPECT_EQ(page.Heading()->Text().toStdString(), "Manage fingerprints");
  EXPECT_EQ(page.Hint()->Text().toStdString(), "Add and delete fingerprints saved on your security key!");
  EXPECT_EQ(page.ContinueButton()->text().toStdString(), "continue");
  EXPECT_FALSE(page.AddButton()->isVisibleTo(&page));

  UnlockByPin(page);
  EXPECT_TRUE(page.Token().Held());
  EXPECT_TRUE(page.AddButton()->isVisibleTo(&page));
  // There is nothing to test yet on a key without fingerprints; the button becomes enabled once
  // the first one has been added below.
  EXPECT_FALSE(page.TestButton()->isEnabled());
  EXPECT_GE(window_->width(), 600);

  // Add: no name on this key; four touches with their progress texts.
  DialogDriver driver;
  // Collects the prompt's texts in order, so that the title, the opening request and the four
  // progress texts can be compared in one go.
  std::vector<std::string> seen;
  driver.Then<lumo::CFPConfirm>([&](lumo::CFPConfirm* dialog) {
    seen.push_back(dialog->Title()->Text().toStdString());
    seen.push_back(dialog->Text()->Text().toStdString());
    for (const char* text : {"Great,touch the sensor 3 more times!", "Great,touch the sensor 2 more times!",
                             "Great,touch the sensor 1 more time!", "All Set!"}) {
      if (!Finger(key, dialog, vk::Finger::Matching, text)) {
        ADD_FAILURE() << "no " << text << ", shown: " << dialog->Text()->Text().toStdString();
        // Stops at the first missing text, as each further one would wait out its own time-out.
        return;
      }
      seen.push_back(text);
    }
  });
  page.AddButton()->click();
  ASSERT_TRUE(driver.Done());
  EXPECT_EQ(seen, (std::vector<std::string>{"Add fingerprint", "Please touch the fingerprint sensor!",
                                            "Great,touch the sensor 3 more times!",
                                            "Great,touch the sensor 2 more times!",
                                            "Great,touch the sensor 1 more time!", "All Set!"}));
  ASSERT_EQ(page.List()->rowCount(), 1);
  EXPECT_TRUE(page.TestButton()->isEnabled());
  EXPECT_EQ(key.State().fingerprints.templates.size(), 1u);

  // Rename in place; Enter commits.
  page.StartRename(0);
  ASSERT_TRUE(page.RenameEdit()->isVisible());
  // Selecting everything makes the typed name replace the old one instead of being added to it.
  page.RenameEdit()->selectAll();
  QTest::keyClicks(page.RenameEdit(), QStringLiteral("Daumen rechts"));
  QTest::keyClick(page.RenameEdit(), Qt::Key_Return);
  EXPECT_FALSE(page.RenameEdit()->isVisible());
  EXPECT_EQ(page.List()->Name(0).toStdString(), "Daumen rechts");
  EXPECT_EQ(key.State().fingerprints.templates.at(0).name, "Daumen rechts");

  // Delete from the row's mark.
  driver.Then<lumo::CPostMsg>([](lumo::CPostMsg* box) {
    EXPECT_EQ(box->Title().toStdString(), "Delete fingerprint");
    EXPECT_EQ(box->Text().toStdString(), "\nDo you want to delete \"Daumen rechts\"?");
    box->OkButton()->click();
  });
  // Emits the list's signal directly in place of a click on the mark, so the test does not depend
  // on where the mark is drawn.
  emit page.List()->deleteClicked(0);
  ASSERT_TRUE(driver.Done());
  EXPECT_EQ(page.List()->rowCount(), 0);
  EXPECT_TRUE(key.State().fingerprints.Empty());
  // The session must follow the key back to "none enrolled", since UnlockByPin shows that this
  // value decides whether the verification choice appears.
  EXPECT_EQ(window_->Session().info.fingerprintEnrolled, 0);
}

// A wrong finger ends the attempt with a failure box and leaves the page locked; a second click
// starts again from the choice of method and succeeds.
TEST_F(FingerprintPageTest, VerifyByFingerAfterAWrongOne) {
  vk::VirtualKey& key = StartBioKey(1);
  lumo::FPProcess& page = OpenPage();
  ASSERT_EQ(window_->Session().info.fingerprintEnrolled, 1);

  DialogDriver driver;
  driver.Then<lumo::CVerifyOpion>([](lumo::CVerifyOpion* dialog) {
    EXPECT_EQ(dialog->Title()->Text().toStdString(), "Verification Options");
    dialog->FingerprintButton()->click();
  });
  driver.Then<lumo::CFPConfirm>([&](lumo::CFPConfirm* dialog) {
    EXPECT_EQ(dialog->Title()->Text().toStdString(), "Verify Fingerprint");
    EXPECT_TRUE(Finger(key, dialog, vk::Finger::Wrong, "Fingerprint is incorrect.\nYou have 7 times left."));
  });
  driver.Then<lumo::CCommonMsg>([](lumo::CCommonMsg* box) {
    EXPECT_EQ(box->Text().toStdString(), "Device verification failed!");
    box->OkButton()->click();
  });
  page.ContinueButton()->click();
  ASSERT_TRUE(driver.Done());
  EXPECT_EQ(page.View(), PageView::Locked);

  driver.Then<lumo::CVerifyOpion>([](lumo::CVerifyOpion* dialog) { dialog->FingerprintButton()->click(); });
  driver.Then<lumo::CFPConfirm>([&](lumo::CFPConfirm* dialog) {
    EXPECT_TRUE(Finger(key, dialog, vk::Finger::Matching, "Fingerprint Verified!"));
  });
  page.ContinueButton()->click();
  ASSERT_TRUE(driver.Done());
  EXPECT_EQ(page.View(), PageView::Unlocked);
  EXPECT_TRUE(page.Token().Held());
  EXPECT_EQ(page.List()->rowCount(), 1);
  EXPECT_EQ(page.List()->Name(0).toStdString(), "finger 1");
}

TEST_F(FingerprintPageTest, ClosingTheEnrolmentPromptCancelsOnTheKey) {
  vk::VirtualKey& key = StartBioKey();
  lumo::FPProcess& page = OpenPage();
  UnlockByPin(page);
  DialogDriver driver;
  driver.Then<lumo::CFPConfirm>([&](lumo::CFPConfirm* dialog) {
    // Closing the prompt before the key waits for a finger would not exercise the cancel of a
    // running enrolment.
    ASSERT_TRUE(key.WaitUntilWaitingForFinger(std::chrono::seconds(20)));
    QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, dialog->CloseBoxRect().center());
  });
  page.AddButton()->click();
  ASSERT_TRUE(driver.Done());
  // The key learns of the cancel some time after the prompt has closed, so this is polled and not
  // checked once.
  EXPECT_TRUE(WaitUntil([&] { return !key.IsWaitingForFinger(); })) << "the cancel reached the key";
  EXPECT_EQ(page.List()->rowCount(), 0);
  EXPECT_TRUE(key.State().fingerprints.Empty());
  EXPECT_FALSE(window_->Session().operationBusy.load());
}

TEST_F(FingerprintPageTest, TokenForgottenAfterThirtyIdleSecondsAsksAgain) {
  StartBioKey(2);
  lumo::FPProcess& page = OpenPage();
  UnlockByPin(page);
  ASSERT_EQ(page.List()->rowCount(), 2);
  std::atomic<int> skipped{0};
  const auto start = std::chrono::steady_clock::now();
  // The token now reads a clock that stands still at `start` until `skipped` changes, so half a
  // minute of idling costs no real time.
  page.Token().SetClock([&] { return start + std::chrono::seconds(skipped.load()); });
  // Has to follow SetClock, so that the last activity is stamped on the new clock. It is then
  // `start`, and 31 skipped seconds exceed the limit of 30.
  page.Token().MarkActivity();
  skipped = 31;
  ASSERT_TRUE(WaitUntil([&] { return !page.Token().Held(); }));
  EXPECT_EQ(page.View(), PageView::Unlocked) << "the view stays";

  // The next delete verifies again: the notice of new keys, the choice, the PIN.
  DialogDriver driver;
  // Two boxes of the same type appear in this sequence, and only their place in the queue tells
  // them apart: this one precedes the choice of method, the other follows it.
  driver.Then<lumo::CPostMsg>([](lumo::CPostMsg* box) { box->OkButton()->click(); });
  driver.Then<lumo::CVerifyOpion>([](lumo::CVerifyOpion* dialog) { dialog->PinButton()->click(); });
  driver.Then<lumo::CPostMsg>([](lumo::CPostMsg* box) {
    EXPECT_EQ(box->Title().toStdString(), "Verify Fingerprint");
    EXPECT_EQ(box->OkButton()->text().toStdString(), "Continue");
    box->OkButton()->click();
  });
  EnterPin(driver, "1234");
  emit page.List()->deleteClicked(1);
  ASSERT_TRUE(driver.Done());
  EXPECT_EQ(page.List()->rowCount(), 1);
  EXPECT_TRUE(page.Token().Held());
}

TEST_F(FingerprintPageTest, StorageFullWithThirtyFingerprints) {
  StartBioKey(30);
  lumo::FPProcess& page = OpenPage();
  UnlockByPin(page);
  ASSERT_EQ(page.List()->rowCount(), 30);
  DialogDriver driver;
  // No enrolment prompt is queued, because the page has to refuse before it asks for a finger.
  driver.Then<lumo::CCommonMsg>([](lumo::CCommonMsg* box) {
    EXPECT_EQ(box->Title().toStdString(), "Add Fingerprint");
    EXPECT_EQ(box->Text().toStdString(), "Fingerprint storage is full!");
    box->OkButton()->click();
  });
  page.AddButton()->click();
  EXPECT_TRUE(driver.Done());
}

}  // namespace
