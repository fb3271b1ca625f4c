// The tool's window with its watchers and device work, over the real driver
// functions, against virtual keys on vhid: what the window shows on arrival
// and removal, both buttons with and without a PIN, the refusals, the
// composite key's interface, the access warning, and a slow key.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "advconfig/logic/ToolKeyAccess.h"
#include "advconfig/logic/ToolWindowLogic.h"
#include "advconfig/ui/COx_FidoToolDlg.h"
#include "advconfig/ui/GetPin.h"
#include "advconfig/ui/ToolStart.h"
#include "gui/GuiHelpers.h"
#include "platform/NamedObjects.h"
#include "platform/SingleInstance.h"
#include "support/Result.h"
#include "support/VirtualKeyFixture.h"
#include "tinycrypto/OxAlg.h"

namespace {

using advconfig::COx_FidoToolDlg;
using lumo::test::AnswerNextModal;
using lumo::test::WaitUntil;
using vireo::FidoDevInfo;
using vireo::advconfig::KeyHandle;

constexpr char kRulesFile[] = "/usr/share/vireo/udev/70-vireo-keys.rules";

// The real driver functions, with what the tests need to see and change:
// every path opened, paths the system is made to refuse (access denied),
// and a gate that holds the next toggle inside the device call.
class TestKeyAccess final : public vireo::advconfig::IToolKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>& paths) override { return real_.ListKeys(paths); }
  uint32_t CheckPresent(const std::string& path, bool& present) override { return real_.CheckPresent(path, present); }
  uint32_t Connect(const std::string& path, KeyHandle& handle) override {
    std::lock_guard lock(mutex_);
    connects_.push_back(path);
    if (deniedAll_) return vireo::result::kOsAccessDenied;
    return real_.Connect(path, handle);
  }
  uint32_t Disconnect(KeyHandle handle) override { return real_.Disconnect(handle); }
  uint32_t ReadInfo(KeyHandle handle, FidoDevInfo& info) override { return real_.ReadInfo(handle, info); }
  std::shared_ptr<vireo::IDevManager> Manager(KeyHandle handle) override;

  void DenyAll(bool denied) {
    std::lock_guard lock(mutex_);
    deniedAll_ = denied;
  }
  std::vector<std::string> Connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  // The next toggle waits inside the device call until Release().
  void HoldNextToggle() {
    std::lock_guard lock(mutex_);
    holding_ = true;
    held_ = false;
  }
  bool ToggleHeld() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  void WaitWhileHeld() {
    std::unique_lock lock(mutex_);
    if (!holding_) return;
    held_ = true;
    // A guard, so that a test that would hang fails instead.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !holding_; });
  }

 private:
  vireo::advconfig::DriverKeyAccess real_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> connects_;
  bool deniedAll_ = false;
  bool holding_ = false;
  bool held_ = false;
};

// The key's own manager, but a toggle can be held inside the device call.
class HeldToggleManager final : public vireo::FidoDevManager {
 public:
  HeldToggleManager(std::shared_ptr<vireo::IDevManager> real, TestKeyAccess& keys)
      : real_(std::move(real)), keys_(keys) {}
  vireo::DeviceKind Kind() const override { return real_->Kind(); }
  uint32_t FidoToggleAlwaysUv(const uint8_t* token, uint32_t tokenLength) override {
    keys_.WaitWhileHeld();
    return real_->FidoToggleAlwaysUv(token, tokenLength);
  }
  uint32_t FidoGetDevInfo(FidoDevInfo* info) override { return real_->FidoGetDevInfo(info); }

 private:
  std::shared_ptr<vireo::IDevManager> real_;
  TestKeyAccess& keys_;
};

std::shared_ptr<vireo::IDevManager> TestKeyAccess::Manager(KeyHandle handle) {
  std::shared_ptr<vireo::IDevManager> manager = real_.Manager(handle);
  bool holding = false;
  {
    std::lock_guard lock(mutex_);
    holding = holding_;
  }
  if (manager == nullptr || !holding) return manager;
  return std::make_shared<HeldToggleManager>(manager, *this);
}

std::vector<uint8_t> PinHashOf(const std::string& pin) {
  uint8_t digest[32] = {};
  vireo::OxAlgHash(vireo::oxalg::kSha256, reinterpret_cast<const uint8_t*>(pin.data()),
                   static_cast<uint32_t>(pin.size()), digest);
  return std::vector<uint8_t>(digest, digest + 16);
}

struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers the next message box with OK, noting what it said.
QPointer<QTimer> AnswerBox(std::vector<SeenBox>& seen) {
  return AnswerNextModal([&seen](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box == nullptr) {
      ADD_FAILURE() << "expected a message box, got " << modal->metaObject()->className();
      modal->close();
      return;
    }
    seen.push_back({box->windowTitle(), box->text(), box->icon()});
    box->button(QMessageBox::Ok)->click();
  });
}

// Answers the PIN question with `pin` (after trying an empty "ok", which
// must leave the dialog open), then the message box that follows.
void AnswerPinThenBox(const QString& pin, std::vector<SeenBox>& seen, bool& emptyRefused) {
  AnswerNextModal([&seen, &emptyRefused, pin](QWidget* modal) {
    auto* dialog = qobject_cast<advconfig::GetPin*>(modal);
    if (dialog == nullptr) {
      ADD_FAILURE() << "expected the PIN question, got " << modal->metaObject()->className();
      modal->close();
      return;
    }
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Please input pin"));
    EXPECT_EQ(dialog->PinEdit()->EchoMode(), vireo::entry::SecretEdit::Echo::Hidden);
    dialog->OkButton()->click();
    emptyRefused = dialog->isVisible();
    QTest::keyClicks(dialog->PinEdit(), pin);
    QTest::keyClick(dialog->PinEdit(), Qt::Key_Return);  // Enter answers "ok"
    AnswerBox(seen);
  });
}

QColor TextColour(const QLabel* label) { return label->palette().color(QPalette::WindowText); }

// The warnings about access to a key that are up now.
std::vector<QMessageBox*> AccessWarnings(QWidget& window) {
  std::vector<QMessageBox*> shown;
  for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
    if (box->isVisible() && box->windowTitle() == QStringLiteral("Warrning")) shown.push_back(box);
  }
  return shown;
}

class ToolWindowTest : public vireo::test::VirtualKeyFixture {
 protected:
  void TearDown() override {
    window_.reset();
    VirtualKeyFixture::TearDown();
  }

  COx_FidoToolDlg& OpenWindow() {
    window_ = std::make_unique<COx_FidoToolDlg>(keys_, kRulesFile);
    window_->show();
    window_->StartWatchers();
    return *window_;
  }
  bool WaitForKey(COx_FidoToolDlg& window) {
    return WaitUntil([&] { return window.StatusStatic()->text() == QStringLiteral("OK"); });
  }
  // Clicks `button` and waits until the command has ended and every box it
  // showed has been answered.
  void RunAndWait(QPushButton* button, std::vector<SeenBox>& seen, size_t boxes) {
    button->click();
    EXPECT_TRUE(WaitUntil([&] { return seen.size() >= boxes && !window_->WorkRunning(); }));
    EXPECT_TRUE(button->isEnabled());
  }
  void SetPin(vireo::vk::VirtualKey& key, const std::string& pin) {
    key.EditState([&](vireo::vk::KeyState& state) {
      state.clientPin.pinHash = PinHashOf(pin);
      state.clientPin.u1PinCodePoints = static_cast<uint8_t>(pin.size());
    });
  }

  std::shared_ptr<TestKeyAccess> keys_ = std::make_shared<TestKeyAccess>();
  std::unique_ptr<COx_FidoToolDlg> window_;
};

TEST_F(ToolWindowTest, ArrivalShowsSerialStatusAndStateAndRemovalEmptiesThem) {
  vireo::vk::VirtualKey& key = StartKey("ctaphid");
  COx_FidoToolDlg& window = OpenWindow();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Vireo Advanced Config"));
  ASSERT_TRUE(WaitForKey(window));
  EXPECT_EQ(window.SerialStatic()->text(), QStringLiteral("VK0000000001"));
  EXPECT_EQ(window.AlwaysUvStatic()->text(), QStringLiteral("disable"));
  EXPECT_EQ(TextColour(window.SerialStatic()), QColor(0, 0, 255));
  EXPECT_EQ(TextColour(window.StatusStatic()), QColor(0, 255, 0));
  EXPECT_EQ(TextColour(window.AlwaysUvStatic()), QColor(0, 0, 255));
  EXPECT_NE(window.Handle(), 0u);

  key.Unplug();
  ASSERT_TRUE(WaitUntil([&] { return window.StatusStatic()->text().isEmpty(); }));
  EXPECT_TRUE(window.SerialStatic()->text().isEmpty());
  EXPECT_TRUE(window.AlwaysUvStatic()->text().isEmpty());
  EXPECT_EQ(window.Handle(), 0u);
  EXPECT_EQ(window.Info().serialLength, 0);

  // Plugged in again, it is shown again.
  ASSERT_TRUE(key.Plug());
  ASSERT_TRUE(WaitForKey(window));
  EXPECT_EQ(window.SerialStatic()->text(), QStringLiteral("VK0000000001"));
}

TEST_F(ToolWindowTest, FixedTextsListAndSize) {
  COx_FidoToolDlg& window = OpenWindow();
  std::set<QString> labels;
  for (QLabel* label : window.findChildren<QLabel*>()) labels.insert(label->text());
  for (const char* text : {"Device SN:", "Connect status:", "AlwaysUv:", "Minium PIN length:",
                           "\u26A0 Please note that you can only increase the length. For decreasing, a full reset is needed"}) {
    EXPECT_EQ(labels.count(QString::fromUtf8(text)), 1u) << text;
  }
  EXPECT_EQ(window.ToggleButton()->text(), QStringLiteral("Toggle UV flag"));
  EXPECT_EQ(window.SetLengthButton()->text(), QStringLiteral("Set length"));
  QComboBox* lengths = window.LengthList();
  ASSERT_EQ(lengths->count(), 13);
  EXPECT_EQ(lengths->itemText(0), QStringLiteral("4"));
  EXPECT_EQ(lengths->itemText(12), QStringLiteral("16"));
  EXPECT_EQ(lengths->currentIndex(), 0);
  EXPECT_EQ(window.centralWidget()->size(), QSize(444, 226));
  for (QWidget* child : window.centralWidget()->findChildren<QWidget*>()) {
    EXPECT_TRUE(window.centralWidget()->rect().contains(child->geometry())) << child->metaObject()->className();
  }

  std::vector<SeenBox> seen;
  AnswerNextModal([&seen](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    seen.push_back({box->windowTitle(), box->text(), box->icon()});
    box->button(QMessageBox::Ok)->click();
  });
  QAction* about = nullptr;
  for (QAction* action : window.findChildren<QAction*>()) {
    if (action->text() == QStringLiteral("&About this tool...")) about = action;
  }
  ASSERT_NE(about, nullptr);
  about->trigger();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, QStringLiteral("Vireo Advanced Config, Version 1.1"));
}

TEST_F(ToolWindowTest, ToggleWithoutPinAndTheStateFollows) {
  StartKey("ctaphid");
  COx_FidoToolDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  std::vector<SeenBox> seen;
  AnswerBox(seen);
  RunAndWait(window.ToggleButton(), seen, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, QStringLiteral("Operate successfully!"));
  EXPECT_EQ(seen[0].icon, QMessageBox::Information);
  EXPECT_EQ(window.AlwaysUvStatic()->text(), QStringLiteral("enable"));
  EXPECT_EQ(Key().State().clientPin.alwaysUv, true);
  EXPECT_EQ(window.SerialStatic()->text(), QStringLiteral("VK0000000001"));
}

TEST_F(ToolWindowTest, ToggleWithPinAsksForItAndAWrongOneFails) {
  vireo::vk::VirtualKey& key = StartKey("ctaphid");
  SetPin(key, "1234");
  COx_FidoToolDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  ASSERT_EQ(window.Info().pinSet, 1);

  std::vector<SeenBox> seen;
  bool emptyRefused = false;
  AnswerPinThenBox(QStringLiteral("9999"), seen, emptyRefused);
  RunAndWait(window.ToggleButton(), seen, 1);
  EXPECT_TRUE(emptyRefused) << "an empty PIN closed the dialog";
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, QStringLiteral("Verify PIN failed!"));
  EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
  EXPECT_FALSE(key.State().clientPin.alwaysUv);
  EXPECT_EQ(window.AlwaysUvStatic()->text(), QStringLiteral("disable"));

  AnswerPinThenBox(QStringLiteral("1234"), seen, emptyRefused);
  RunAndWait(window.ToggleButton(), seen, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].text, QStringLiteral("Operate successfully!"));
  EXPECT_TRUE(key.State().clientPin.alwaysUv);
  EXPECT_EQ(window.AlwaysUvStatic()->text(), QStringLiteral("enable"));

  // Cancel ends the command without a box: the command's end enables the
  // buttons and would show its box in the same step.
  QPointer<QTimer> stray;
  AnswerNextModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<advconfig::GetPin*>(modal);
    ASSERT_NE(dialog, nullptr);
    stray = AnswerBox(seen);
    dialog->CancelButton()->click();
  });
  window.ToggleButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return stray != nullptr && !window.WorkRunning() && window.ToggleButton()->isEnabled(); }));
  delete stray.data();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(key.State().clientPin.alwaysUv);
}

// A PIN question for a key that leaves is not left up: it closes as its
// "cancel" does, takes what was typed with it, and the command ends
// without a box.
TEST_F(ToolWindowTest, TheKeysRemovalClosesThePinQuestion) {
  vireo::vk::VirtualKey& key = StartKey("ctaphid");
  SetPin(key, "1234");
  COx_FidoToolDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  QPointer<advconfig::GetPin> question;
  bool asked = false;
  bool wiped = false;
  AnswerNextModal([&](QWidget* modal) {
    question = qobject_cast<advconfig::GetPin*>(modal);
    ASSERT_NE(question, nullptr);
    asked = true;
    QTest::keyClicks(question->PinEdit(), QStringLiteral("12"));
    // Closed with what was typed wiped, before the dialog itself goes.
    QObject::connect(question, &QDialog::finished, [&] { wiped = question->PinEdit()->IsEmpty(); });
    key.Unplug();
  });
  window.ToggleButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return asked && (question == nullptr || !question->isVisible()); }));
  EXPECT_TRUE(wiped);
  ASSERT_TRUE(WaitUntil([&] { return !window.WorkRunning() && window.ToggleButton()->isEnabled(); }));
  QApplication::processEvents();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no box for a command the key's removal cancelled";
  EXPECT_EQ(window.PinQuestion(), nullptr);
}

// The window from the keyboard: Tab reaches the buttons, Space and Enter
// press the focused one, and the PIN question answers to Enter and Escape.
TEST_F(ToolWindowTest, CommandsFromTheKeyboard) {
  vireo::vk::VirtualKey& key = StartKey("ctaphid");
  SetPin(key, "1234");
  COx_FidoToolDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  for (int i = 0; i < 8 && QApplication::focusWidget() != window.ToggleButton(); ++i) {
    QWidget* focus = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &window;
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  ASSERT_EQ(QApplication::focusWidget(), window.ToggleButton());

  // Escape on the question cancels the command, without a box.
  bool escaped = false;
  std::vector<SeenBox> seen;
  QPointer<QTimer> stray;
  AnswerNextModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<advconfig::GetPin*>(modal);
    ASSERT_NE(dialog, nullptr);
    stray = AnswerBox(seen);
    QTest::keyClicks(dialog->PinEdit(), QStringLiteral("1234"));
    QTest::keyClick(dialog->PinEdit(), Qt::Key_Escape);
    escaped = !dialog->isVisible() && dialog->PinEdit()->IsEmpty();
  });
  QTest::keyClick(window.ToggleButton(), Qt::Key_Space);
  ASSERT_TRUE(WaitUntil([&] { return escaped && !window.WorkRunning() && window.ToggleButton()->isEnabled(); }));
  delete stray.data();
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(key.State().clientPin.alwaysUv);

  // Enter presses the button, and Enter in the question answers "ok".
  bool emptyRefused = false;
  AnswerPinThenBox(QStringLiteral("1234"), seen, emptyRefused);
  window.ToggleButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(window.ToggleButton(), Qt::Key_Return);
  ASSERT_TRUE(WaitUntil([&] { return seen.size() == 1 && !window.WorkRunning(); }));
  EXPECT_EQ(seen[0].text, QStringLiteral("Operate successfully!"));
  EXPECT_TRUE(key.State().clientPin.alwaysUv);
}

TEST_F(ToolWindowTest, LengthSixteenThenFourIsRefused) {
  vireo::vk::VirtualKey& key = StartKey("ctaphid");
  COx_FidoToolDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  std::vector<SeenBox> seen;
  window.LengthList()->setCurrentIndex(window.LengthList()->findText(QStringLiteral("16")));
  AnswerBox(seen);
  RunAndWait(window.SetLengthButton(), seen, 1);
  EXPECT_EQ(key.State().clientPin.u1MinPinLength, 16);

  window.LengthList()->setCurrentIndex(window.LengthList()->findText(QStringLiteral("4")));
  AnswerBox(seen);
  RunAndWait(window.SetLengthButton(), seen, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, QStringLiteral("Set mininum Pin length successfully!"));
  EXPECT_EQ(seen[0].icon, QMessageBox::Information);
  EXPECT_EQ(seen[1].text, QStringLiteral("Set mininum Pin length failed!"));
  EXPECT_EQ(seen[1].icon, QMessageBox::Critical);
  EXPECT_EQ(key.State().clientPin.u1MinPinLength, 16);
}

TEST_F(ToolWindowTest, FeatureReportKeyIsToldFidoMustBeOn) {
  StartKey("feature");
  COx_FidoToolDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  std::vector<SeenBox> seen;
  AnswerBox(seen);
  RunAndWait(window.ToggleButton(), seen, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, QStringLiteral("Operate failed! FIDO apply must be enable."));
  EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
}

TEST_F(ToolWindowTest, CompositeKeyIsOpenedThroughItsSecondInterfaceOnly) {
  StartKey("bio");
  COx_FidoToolDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  EXPECT_EQ(window.SerialStatic()->text(), QStringLiteral("VK0000000003"));
  const std::vector<std::string> connects = keys_->Connects();
  ASSERT_FALSE(connects.empty());
  for (const std::string& path : connects) EXPECT_NE(path.find("mi_01"), std::string::npos) << path;
  EXPECT_NE(std::string(window.Info().path).find("mi_01"), std::string::npos);
}

TEST_F(ToolWindowTest, RefusedAccessWarnsOncePerPathAndKeepsTrying) {
  keys_->DenyAll(true);
  vireo::vk::VirtualKey& key = StartKey("ctaphid");
  COx_FidoToolDlg& window = OpenWindow();
  ASSERT_TRUE(WaitUntil([&] { return AccessWarnings(window).size() == 1; }));
  QMessageBox* warning = AccessWarnings(window).front();
  EXPECT_EQ(warning->icon(), QMessageBox::Warning);
  const std::string path = key.Interfaces().front().devicePath;
  const QString shown = QTextDocumentFragment::fromHtml(warning->text()).toPlainText();
  EXPECT_TRUE(shown.contains(QString::fromStdString(path))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("sudo cp /usr/share/vireo/udev/70-vireo-keys.rules \\\n")));
  EXPECT_TRUE(shown.contains(QStringLiteral("sudo udevadm control --reload-rules\nsudo udevadm trigger")));

  // Retried without a second warning; the window stays empty.
  const size_t tries = keys_->Connects().size();
  ASSERT_TRUE(WaitUntil([&] { return keys_->Connects().size() >= tries + 5; }));
  EXPECT_EQ(AccessWarnings(window).size(), 1u);
  EXPECT_TRUE(window.StatusStatic()->text().isEmpty());

  // Pulled out and plugged in again it is a new key: warned about again.
  warning->button(QMessageBox::Ok)->click();
  key.Unplug();
  ASSERT_TRUE(WaitUntil([&] { return window.Watcher().WarnedPath().empty(); }));
  ASSERT_TRUE(key.Plug());
  ASSERT_TRUE(WaitUntil([&] { return AccessWarnings(window).size() == 1; }));

  // Once the system lets the key be opened, it arrives, warning or not.
  keys_->DenyAll(false);
  ASSERT_TRUE(WaitForKey(window));
  EXPECT_EQ(window.SerialStatic()->text(), QStringLiteral("VK0000000001"));
}

TEST_F(ToolWindowTest, ASlowKeyLeavesTheWindowRepainting) {
  StartKey("ctaphid");
  COx_FidoToolDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  keys_->HoldNextToggle();
  std::vector<SeenBox> seen;
  window.ToggleButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return keys_->ToggleHeld(); }));

  // The key is inside the command, and the window's thread runs on: a timer
  // fires, the window paints, and the buttons wait for the command.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  EXPECT_TRUE(WaitUntil([&] { return ticks >= 5; }, std::chrono::seconds(5)));
  EXPECT_FALSE(window.grab().isNull());
  EXPECT_FALSE(window.ToggleButton()->isEnabled());
  EXPECT_FALSE(window.SetLengthButton()->isEnabled());
  EXPECT_TRUE(window.WorkRunning());
  window.SetLengthButton()->click();  // ignored while disabled

  AnswerBox(seen);
  keys_->Release();
  ASSERT_TRUE(WaitUntil([&] { return seen.size() == 1 && !window.WorkRunning(); }));
  EXPECT_EQ(seen[0].text, QStringLiteral("Operate successfully!"));
  EXPECT_EQ(window.AlwaysUvStatic()->text(), QStringLiteral("enable"));
  EXPECT_TRUE(window.ToggleButton()->isEnabled());
}

TEST_F(ToolWindowTest, ClosingWhileAKeyIsInsideACommandEndsPromptly) {
  StartKey("ctaphid");
  COx_FidoToolDlg& window = OpenWindow();
  ASSERT_TRUE(WaitForKey(window));
  keys_->HoldNextToggle();
  window.ToggleButton()->click();
  ASSERT_TRUE(WaitUntil([&] { return keys_->ToggleHeld(); }));
  // The command is left to finish on its own; its result goes nowhere.
  EXPECT_FALSE(window.Shutdown());
  keys_->Release();
  window_.reset();
  // The command ends (the key takes the toggle) and lets go of what it
  // shared; its result reaches no window and shows no box.
  ASSERT_TRUE(WaitUntil([&] { return keys_.use_count() == 1; }));
  EXPECT_TRUE(Key().State().clientPin.alwaysUv);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(ToolStartTest, TheWarningNamesTheRulesFileThatExists) {
  char pattern[] = "/tmp/vireo-rules-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string present = std::string(pattern) + "/70-vireo-keys.rules";
  std::ofstream(present) << "# rules\n";
  const std::string absent = std::string(pattern) + "/missing.rules";
  EXPECT_EQ(advconfig::RulesFileToName({absent, present}), present);
  EXPECT_EQ(advconfig::RulesFileToName({present, absent}), present);
  EXPECT_EQ(advconfig::RulesFileToName({absent, pattern}), absent);  // a directory is no rules file
  std::filesystem::remove_all(pattern);
}

// Whether process `pid` holds an flock on `file` (from /proc/locks).
bool HoldsFlock(pid_t pid, const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string inodeSuffix = ":" + std::to_string(st.st_ino);
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, owner, device;
    fields >> number >> kind >> mode >> access >> owner >> device;
    if (kind == "FLOCK" && owner == std::to_string(pid) && device.size() > inodeSuffix.size() &&
        device.compare(device.size() - inodeSuffix.size(), inodeSuffix.size(), inodeSuffix) == 0) {
      return true;
    }
  }
  return false;
}

// The program itself takes the per-user lock: a second copy is told so.
TEST(ToolProgramTest, TheProgramHoldsTheLockAndASecondCopyIsRefused) {
  const std::string program = VIREO_TOOL_BIN;
  if (program.empty()) GTEST_SKIP() << "the program is not built";
  // An empty key directory, and a namespace of named objects of this test's
  // own, which the child inherits: its lock is apart from the user's.
  vireo::test::VirtualKeyEnvironment environment;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waits until the child holds the lock, without taking it (which could
  // make the child the second copy).
  const std::string lockDirectory = vireo::SingleInstanceLock::LockDirectory();
  ASSERT_EQ(lockDirectory, vireo::named::PrivateDirectory());
  ASSERT_NE(vireo::named::NamespaceTag(), "");
  const std::string lockFile = lockDirectory + "/" + vireo::named::MutexFileName("DkUczsWbdgOUVJZOANILNI12");
  EXPECT_TRUE(WaitUntil([&] { return HoldsFlock(child, lockFile); }));
  vireo::SingleInstanceLock probe;
  QString shownText;
  AnswerNextModal([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    shownText = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  EXPECT_FALSE(advconfig::EnsureSingleInstance(probe));
  EXPECT_EQ(shownText, QStringLiteral("Application has already running!"));

  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace
