// The main window with its watchers, over the real device functions, against
// virtual keys on vhid.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <functional>
#include <thread>

#include "companion/kit/MessageBoxes.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/ui/CKeyDeskDlg.h"
#include "device/Companion.h"
#include "gui/BlockingKeys.h"
#include "gui/GuiHelpers.h"
#include "support/VirtualKeyFixture.h"

namespace {

using lumo::test::AnswerNextModal;
using lumo::test::WaitUntil;
using vireo::lumo::Art;
using vireo::lumo::KeyHandle;
using vireo::lumo::MenuCommand;
using vireo::lumo::Page;

// The real device functions, counting the connection watcher's presence
// checks so that a test can wait for its passes.
class CountingKeyAccess final : public vireo::lumo::IKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>& paths) override { return keys_.ListKeys(paths); }
  uint32_t CheckPresent(const std::string& path, bool& present) override {
    ++presenceChecks;
    return keys_.CheckPresent(path, present);
  }
  uint32_t Connect(const std::string& path, KeyHandle& handle) override { return keys_.Connect(path, handle); }
  uint32_t Disconnect(KeyHandle handle) override { return keys_.Disconnect(handle); }
  uint32_t ReadInfo(KeyHandle handle, vireo::FidoDevInfo& info) override { return keys_.ReadInfo(handle, info); }
  uint32_t SetFeatures(KeyHandle handle, bool fidoOn, bool otpOn) override {
    return keys_.SetFeatures(handle, fidoOn, otpOn);
  }
  std::atomic<int> presenceChecks{0};

 private:
  vireo::lumo::CompanionKeyAccess keys_;
};

class CompanionWindowTest : public vireo::test::VirtualKeyFixture {
 protected:
  void SetUp() override {
    VirtualKeyFixture::SetUp();
    vireo::companion::ResetForTesting();
  }
  void TearDown() override {
    window_.reset();
    vireo::companion::ResetForTesting();
    VirtualKeyFixture::TearDown();
  }

  lumo::CKeyDeskDlg& OpenWindow() {
    window_ = std::make_unique<lumo::CKeyDeskDlg>(keys_);
    window_->show();
    window_->StartWatchers();
    return *window_;
  }

  bool WaitForKey(lumo::CKeyDeskDlg& window) {
    return WaitUntil([&] { return window.Session().info.pathLength != 0; });
  }

  std::shared_ptr<CountingKeyAccess> keys_ = std::make_shared<CountingKeyAccess>();
  std::unique_ptr<lumo::CKeyDeskDlg> window_;
};

TEST_F(CompanionWindowTest, KeyArrivesShowsItsIdentityAndLeavingClosesDialogs) {
  vireo::vk::VirtualKey& key = StartKey("ctaphid");
  lumo::CKeyDeskDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));

  lumo::ProductInfo* product = window.ProductPage();
  EXPECT_TRUE(product->KeyShown());
  EXPECT_EQ(product->ModelName()->Text(), QStringLiteral("Vireo FIDO2 Security Key"));
  EXPECT_EQ(product->FirmwareLine()->Text(), QStringLiteral("Firmware: 2.1.5"));
  EXPECT_EQ(product->SerialLine()->Text(), QStringLiteral("SN: VK0000000001"));
  EXPECT_TRUE(product->ModelName()->isVisibleTo(product));
  EXPECT_FALSE(product->Prompt()->isVisibleTo(product));
  EXPECT_EQ(product->Picture()->Picture(), vireo::lumo::Art::KeyDefault);
  EXPECT_EQ(window.Logo()->Picture(), vireo::lumo::Art::LogoKey);
  EXPECT_EQ(window.StatusText(), QStringLiteral("     "));

  // A dialog open on a page when the key is pulled out is closed.
  window.RunMenuCommand(MenuCommand::FidoSettings);
  ASSERT_EQ(window.CurrentPage(), window.FidoPage());
  int dialogResult = -1;
  bool removed = false;
  AnswerNextModal([&](QWidget*) { key.Unplug(); });
  lumo::CPostMsg box(window.FidoPage());
  dialogResult = window.FidoPage()->RunModal(box);
  removed = WaitUntil([&] { return window.StatusText() == QStringLiteral("Device not inserted"); });
  EXPECT_TRUE(removed);
  EXPECT_EQ(dialogResult, QDialog::Rejected);
  EXPECT_EQ(window.CurrentPage(), product);
  EXPECT_EQ(window.Session().page, Page::ProductInfo);
  EXPECT_EQ(window.Session().info.pathLength, 0);
  EXPECT_FALSE(product->KeyShown());
  EXPECT_TRUE(product->Prompt()->isVisibleTo(product));
  EXPECT_EQ(product->Prompt()->Text(), QStringLiteral("Insert your Vireo Security Key"));
  EXPECT_FALSE(window.Logo()->Picture().has_value());
}

TEST_F(CompanionWindowTest, CompositeKeyIsOpenedThroughItsFirstInterface) {
  StartKey("bio");
  lumo::CKeyDeskDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  const std::string path = window.Session().info.path;
  EXPECT_NE(path.find("mi_00"), std::string::npos) << path;
  EXPECT_EQ(window.ProductPage()->ModelName()->Text(), QStringLiteral("Vireo FIDO2 Bio"));
  EXPECT_EQ(window.ProductPage()->Picture()->Picture(), vireo::lumo::Art::KeyBio);
  EXPECT_TRUE(window.MenuAction(MenuCommand::Fingerprint)->isEnabled());
  window.RunMenuCommand(MenuCommand::Fingerprint);
  EXPECT_EQ(window.CurrentPage(), window.FingerprintPage());
}

TEST_F(CompanionWindowTest, MenuGates) {
  StartKey("ctaphid", [](vireo::vk::KeyOptions&) {});
  Key().EditState([](vireo::vk::KeyState& state) { state.otpEnabled = false; });
  lumo::CKeyDeskDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  ASSERT_EQ(window.Session().info.hotpSupported, 1);
  ASSERT_EQ(window.Session().info.otpEnabled, 0);

  // No sensor: greyed, and choosing it does nothing.
  EXPECT_FALSE(window.MenuAction(MenuCommand::Fingerprint)->isEnabled());
  window.RunMenuCommand(MenuCommand::Fingerprint);
  EXPECT_EQ(window.CurrentPage(), window.ProductPage());
  // HOTP needs the OTP function on as well as the slot.
  window.RunMenuCommand(MenuCommand::Hotp);
  EXPECT_EQ(window.CurrentPage(), window.ProductPage());
  EXPECT_EQ(window.Session().page, Page::ProductInfo);
  // This key has no TOTP store.
  window.RunMenuCommand(MenuCommand::Totp);
  EXPECT_EQ(window.CurrentPage(), window.ProductPage());
  window.RunMenuCommand(MenuCommand::FidoSettings);
  EXPECT_EQ(window.CurrentPage(), window.FidoPage());
  window.RunMenuCommand(MenuCommand::Features);
  EXPECT_EQ(window.CurrentPage(), window.FeaturesPage());
  EXPECT_EQ(window.Session().page, Page::Features);
}

TEST_F(CompanionWindowTest, NoKeyMeansEveryGateIsClosed) {
  lumo::CKeyDeskDlg& window = OpenWindow();
  EXPECT_EQ(window.StatusText(), QStringLiteral("Device not inserted"));
  for (MenuCommand command : {MenuCommand::FidoSettings, MenuCommand::Hotp, MenuCommand::Totp,
                              MenuCommand::Features, MenuCommand::Fingerprint}) {
    window.RunMenuCommand(command);
    EXPECT_EQ(window.CurrentPage(), window.ProductPage());
  }
}

// The pages are reached from the keyboard: F10 opens the menu, the arrows
// choose, Enter runs the entry.
TEST_F(CompanionWindowTest, MenuFromTheKeyboard) {
  StartKey("ctaphid", [](vireo::vk::KeyOptions&) {});
  lumo::CKeyDeskDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::keyClick(&window, Qt::Key_F10);
  ASSERT_TRUE(WaitUntil([&] { return window.ManageMenu()->isVisible(); }));
  // Down to the FIDO2 settings entry, then Enter.
  QAction* target = window.MenuAction(MenuCommand::FidoSettings);
  for (int i = 0; i < 10 && window.ManageMenu()->activeAction() != target; ++i) {
    QTest::keyClick(window.ManageMenu(), Qt::Key_Down);
  }
  ASSERT_EQ(window.ManageMenu()->activeAction(), target);
  QTest::keyClick(window.ManageMenu(), Qt::Key_Return);
  EXPECT_TRUE(WaitUntil([&] { return window.CurrentPage() == window.FidoPage(); }));
}

TEST_F(CompanionWindowTest, FirmwareZeroIsShownAs201) {
  StartKey("nfc", [](vireo::vk::KeyOptions& options) { options.preset.firmware = {0, 0, 0}; });
  lumo::CKeyDeskDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  EXPECT_EQ(window.ProductPage()->FirmwareLine()->Text(), QStringLiteral("Firmware: 2.0.1"));
  EXPECT_EQ(window.ProductPage()->ModelName()->Text(), QStringLiteral("Vireo FIDO2 NFC"));
}

// Does `action` and runs the event loop until `page` has been painted
// after it. The features page shows the key's settings on every paint, so a
// flip counts only once the page is on screen, as it is before anyone can
// click on it.
bool PaintedAfter(QWidget* page, const std::function<void()>& action) {
  struct PaintCounter : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++count;
      return false;
    }
  } counter;
  page->installEventFilter(&counter);
  action();
  const bool painted = WaitUntil([&] { return counter.count > 0; });
  page->removeEventFilter(&counter);
  return painted;
}

// Presses Apply and answers the box; returns its text and style.
std::pair<QString, bool> ApplyAndClose(lumo::SettingProcess* page) {
  std::pair<QString, bool> shown;
  AnswerNextModal([&](QWidget* modal) {
    auto* box = qobject_cast<lumo::CCommonMsg*>(modal);
    ASSERT_NE(box, nullptr);
    shown = {box->Text(), box->IsError()};
    EXPECT_EQ(box->Title(), QStringLiteral("Set Device"));
    QTest::mouseClick(box->OkButton(), Qt::LeftButton);
  });
  QTest::mouseClick(page->ApplyButton(), Qt::LeftButton);
  return shown;
}

TEST_F(CompanionWindowTest, FeaturesRefuseAllOffAndSwitchFidoOffWithTheKeyComingBack) {
  vireo::vk::VirtualKey& key = StartKey("ctaphid");
  lumo::CKeyDeskDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  lumo::SettingProcess* page = window.FeaturesPage();
  ASSERT_TRUE(PaintedAfter(page, [&] { window.RunMenuCommand(MenuCommand::Features); }));
  ASSERT_EQ(window.CurrentPage(), page);
  ASSERT_TRUE(WaitUntil([&] { return page->FidoSwitch() && page->OtpSwitch(); }));

  QTest::mouseClick(page->FidoSwitchControl(), Qt::LeftButton);
  QTest::mouseClick(page->OtpSwitchControl(), Qt::LeftButton);
  EXPECT_FALSE(page->FidoSwitch());
  EXPECT_EQ(page->FidoSwitchControl()->Picture(), vireo::lumo::Art::SwitchOff);
  const auto refused = ApplyAndClose(page);
  EXPECT_EQ(refused.first, QStringLiteral("All features can not be disabled!"));
  EXPECT_TRUE(refused.second);
  EXPECT_TRUE(key.State().fidoEnabled);
  EXPECT_TRUE(key.State().otpEnabled);
  EXPECT_EQ(window.Session().deviceBusy.load(), 0);

  // Showing the page again shows the key's settings at once; a partial
  // repaint (the mouse over Apply) keeps a flip.
  ASSERT_TRUE(PaintedAfter(page, [&] {
    page->hide();
    page->show();
    EXPECT_TRUE(page->FidoSwitch());
    EXPECT_TRUE(page->OtpSwitch());
  }));
  QTest::mouseClick(page->OtpSwitchControl(), Qt::LeftButton);
  page->repaint(page->ApplyButton()->geometry());
  EXPECT_FALSE(page->OtpSwitch());
  ASSERT_TRUE(PaintedAfter(page, [&] {
    page->hide();
    page->show();
    EXPECT_TRUE(page->OtpSwitch());
  }));

  QTest::mouseClick(page->FidoSwitchControl(), Qt::LeftButton);
  const auto done = ApplyAndClose(page);
  EXPECT_EQ(done.first, QStringLiteral("Set device successfully!"));
  EXPECT_FALSE(done.second);
  EXPECT_EQ(window.Session().deviceBusy.load(), 0);
  EXPECT_FALSE(key.State().fidoEnabled);

  // The key re-enumerated; it is read again and FIDO2 is now off.
  ASSERT_TRUE(WaitUntil([&] {
    return window.Session().info.pathLength != 0 && window.Session().info.fidoEnabled == 0;
  }));
  EXPECT_EQ(window.Session().info.otpEnabled, 1);
  window.RunMenuCommand(MenuCommand::FidoSettings);
  EXPECT_NE(window.CurrentPage(), window.FidoPage());
}

TEST_F(CompanionWindowTest, SwitchesShowTheKeysSettingsAgainOnceARefusalBoxCloses) {
  StartKey("ctaphid");
  lumo::CKeyDeskDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  lumo::SettingProcess* page = window.FeaturesPage();
  ASSERT_TRUE(PaintedAfter(page, [&] { window.RunMenuCommand(MenuCommand::Features); }));
  ASSERT_TRUE(WaitUntil([&] { return page->FidoSwitch() && page->OtpSwitch(); }));

  QTest::mouseClick(page->FidoSwitchControl(), Qt::LeftButton);
  QTest::mouseClick(page->OtpSwitchControl(), Qt::LeftButton);
  // The mouse on its way to Apply: the button's hover repaint goes through
  // the page behind its corners and keeps the flips.
  ASSERT_TRUE(PaintedAfter(page, [&] { QTest::mouseMove(page->ApplyButton(), QPoint(20, 20)); }));
  EXPECT_EQ(page->ApplyButton()->State(), vireo::lumo::ButtonState::Hover);
  EXPECT_FALSE(page->FidoSwitch());
  EXPECT_FALSE(page->OtpSwitch());

  const auto refused = ApplyAndClose(page);
  EXPECT_EQ(refused.first, QStringLiteral("All features can not be disabled!"));
  // No activation, no hide and show: the box closing is enough.
  EXPECT_TRUE(WaitUntil([&] { return page->FidoSwitch() && page->OtpSwitch(); }));
  EXPECT_EQ(page->FidoSwitchControl()->Picture(), Art::SwitchOn);
  EXPECT_EQ(page->OtpSwitchControl()->Picture(), Art::SwitchOn);
}

TEST_F(CompanionWindowTest, AFailedSwitchKeepsTheKeyAndThePage) {
  vireo::vk::VirtualKey& key = StartKey("ctaphid");
  lumo::CKeyDeskDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  lumo::SettingProcess* page = window.FeaturesPage();
  ASSERT_TRUE(PaintedAfter(page, [&] { window.RunMenuCommand(MenuCommand::Features); }));
  ASSERT_TRUE(WaitUntil([&] { return page->FidoSwitch() && page->OtpSwitch(); }));
  const KeyHandle handle = window.Session().handle.load();
  QSignalSpy keyChanges(&window, &lumo::CKeyDeskDlg::keyStateChanged);

  key.EditFaults([](vireo::vk::FaultPlan& faults) { faults.bareStatusReplies = 1; });  // refuses the switch
  QTest::mouseClick(page->FidoSwitchControl(), Qt::LeftButton);
  const auto failed = ApplyAndClose(page);
  EXPECT_EQ(failed.first, QStringLiteral("Setting device failed!"));
  EXPECT_TRUE(key.State().fidoEnabled);
  EXPECT_EQ(window.Session().deviceBusy.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return page->FidoSwitch(); })) << "the key's settings are shown again";
  EXPECT_EQ(page->FidoSwitchControl()->Picture(), Art::SwitchOn);

  // Several watcher passes after the busy flag was cleared: the key never
  // left, so its session goes on and the window stays where it was.
  const int checks = keys_->presenceChecks.load();
  ASSERT_TRUE(WaitUntil([&] { return keys_->presenceChecks.load() >= checks + 3; }));
  EXPECT_EQ(keyChanges.count(), 0);
  EXPECT_EQ(window.CurrentPage(), page);
  EXPECT_EQ(window.Session().page, Page::Features);
  EXPECT_EQ(window.Session().handle.load(), handle);
  EXPECT_NE(window.Session().info.pathLength, 0);

  // The same handle still reaches the key: the next switch goes through.
  QTest::mouseClick(page->OtpSwitchControl(), Qt::LeftButton);
  EXPECT_EQ(ApplyAndClose(page).first, QStringLiteral("Set device successfully!"));
  EXPECT_FALSE(key.State().otpEnabled);
  ASSERT_TRUE(WaitUntil([&] {
    return window.Session().info.pathLength != 0 && window.Session().info.otpEnabled == 0;
  }));
  EXPECT_EQ(window.CurrentPage(), window.ProductPage());
}

// Closing the window does not wait for a watcher inside a device read that
// does not return; the window goes, and the read ends later without
// touching it.
TEST(CompanionShutdownTest, CloseDoesNotWaitForASlowDeviceRead) {
  auto keys = std::make_shared<lumo::test::BlockingReadKeys>();
  auto window = std::make_unique<lumo::CKeyDeskDlg>(keys);
  window->show();
  window->StartWatchers();
  ASSERT_TRUE(keys->WaitUntilReading(std::chrono::seconds(20)));

  // Releases the read in any case, so that a close that waits for it fails
  // this test instead of hanging it.
  std::thread guard([keys] { keys->Release(std::chrono::seconds(20)); });
  window->close();
  const bool stillReading = keys->Reading();
  EXPECT_TRUE(stillReading) << "closing waited for the device read";
  EXPECT_FALSE(window->Shutdown()) << "a watcher was left behind, and the window says so";
  window.reset();

  keys->Release();
  guard.join();
  ASSERT_TRUE(WaitUntil([&] { return keys.use_count() == 1; })) << "the left watcher never let go";
  // The window closed the key it found open; the watcher did not close it twice.
  EXPECT_EQ(keys->Disconnects(), (std::vector<KeyHandle>{lumo::test::BlockingReadKeys::kHandle}));
}

}  // namespace
