// The passkeys view of the FIDO2 page with real widgets on the offscreen
// platform, driven by mouse and key events, against the virtual key on which
// python-fido2 made the credentials.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QTest>
#include <cstdio>
#include <sstream>

#include "companion/kit/KeyboardAccess.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/logic/CompanionKeyAccess.h"
#include "companion/ui/CKeyDeskDlg.h"
#include "companion/ui/CVerifyPIN.h"
#include "device/Companion.h"
#include "gui/DialogDriver.h"
#include "gui/GuiHelpers.h"
#include "support/VirtualKeyFixture.h"

namespace {

using lumo::test::DialogDriver;
using lumo::test::WaitUntil;
using vireo::lumo::MenuCommand;
namespace vk = vireo::vk;

// One line of the script's "make" output, in the order it is printed; rpId and id are later handed
// back to its "find" command.
struct Made {
  std::string rpId, user, id;
};

class PasskeysViewTest : public vireo::test::VirtualKeyFixture {
 protected:
  void SetUp() override {
    VirtualKeyFixture::SetUp();
    vireo::companion::ResetForTesting();
  }
  void TearDown() override {
    // The window goes first, because its watchers and key access work on the companion state and
    // the virtual key that are taken down after it.
    window_.reset();
    vireo::companion::ResetForTesting();
    VirtualKeyFixture::TearDown();
  }

  // python-fido2 (tests/ctap/python_fido2_passkeys.py): the script's exit
  // code, its output in `out`.
  static int Python(const std::string& arguments, std::string* out = nullptr) {
    const std::string script = std::string(VIREO_SOURCE_DIR) + "/tests/ctap/python_fido2_passkeys.py";
    // The shell splits `arguments` into words, so "find example.com x" reaches the script as
    // three. Only standard output is collected.
    FILE* pipe = popen(("/usr/bin/python3 '" + script + "' " + arguments).c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    // The output is read to its end before this, so the script cannot stall on a full pipe; text
    // longer than the buffer arrives in pieces and is joined.
    const int status = pclose(pipe);
    if (out != nullptr) *out = text;
    // A script ended by a signal gives -1, which cannot be mistaken for the exit codes the tests
    // look for (0, 3 and 77).
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Sets PIN 1234 and makes alice and bob at example.com, carol at
  // example.org; empty when python-fido2 is missing.
  static std::vector<Made> MakeWithPython() {
    std::string out;
    const int code = Python("make", &out);
    // Exit code 77 alone stands for the missing library; another nonzero code is reported as a
    // failure together with the output.
    if (code == 77) return {};
    EXPECT_EQ(code, 0) << out;
    std::vector<Made> made;
    std::istringstream lines(out);
    // Fields are split at white space, so none may contain a blank, and an incomplete last line is
    // dropped.
    Made m;
    while (lines >> m.rpId >> m.user >> m.id) made.push_back(m);
    return made;
  }

  // Brings the window to the FIDO page with a key session in place. The page belongs to window_,
  // so the reference is good only until TearDown or another OpenPage.
  lumo::FidoProcess& OpenPage() {
    window_ = std::make_unique<lumo::CKeyDeskDlg>(std::make_shared<vireo::lumo::CompanionKeyAccess>());
    window_->show();
    window_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    window_->StartWatchers();
    // The session is filled in after the watchers start, so the menu command has to wait until a
    // nonzero path length shows that the key has been read.
    EXPECT_TRUE(WaitUntil([&] { return window_->Session().info.pathLength != 0; }));
    window_->RunMenuCommand(MenuCommand::FidoSettings);
    EXPECT_EQ(window_->CurrentPage(), window_->FidoPage());
    return *window_->FidoPage();
  }

  // Queues the typing for when the PIN dialog appears, so call it before the action that opens the
  // dialog. Only the pointer `pin` is captured: the string must outlive the step, as a literal
  // does.
  static void EnterPin(DialogDriver& driver, const char* pin) {
    driver.Then<lumo::CVerifyPIN>([=](lumo::CVerifyPIN* dialog) {
      QTest::keyClicks(dialog->PinEdit(), QString::fromLatin1(pin));
      QTest::keyClick(dialog->PinEdit(), Qt::Key_Return);
    });
  }

  // The view's lines: "# website" for a heading, "user" for a passkey.
  static std::vector<std::string> Lines(const QTreeWidget* list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* group = list->topLevelItem(i);
      lines.push_back("# " + group->text(0).toStdString());
      for (int j = 0; j < group->childCount(); ++j) lines.push_back(group->child(j)->text(0).toStdString());
    }
    return lines;
  }

  void Activate() {
    window_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }

  std::unique_ptr<lumo::CKeyDeskDlg> window_;
};

TEST_F(PasskeysViewTest, ListedByWebsiteAndDeletedByKeyboardAfterConfirmation) {
  // The key must be running before the script is called, since the script makes its credentials on
  // it.
  vk::VirtualKey& key = StartKey("ctaphid");
  const std::vector<Made> made = MakeWithPython();
  if (made.empty()) GTEST_SKIP() << "python3-fido2 is not installed (scripts/install-deps.sh)";
  ASSERT_EQ(made.size(), 3u);

  lumo::FidoProcess& page = OpenPage();
  lumo::PasskeysView& view = *page.Passkeys();
  EXPECT_FALSE(view.isVisible());
  EXPECT_EQ(page.PasskeysButton()->accessibleName().toStdString(), "Passkeys");

  // Opened with the mouse; the PIN is typed.
  {
    DialogDriver driver;
    EnterPin(driver, "1234");
    QTest::mouseClick(page.PasskeysButton(), Qt::LeftButton);
    // The result is waited for here, whereas the deletions below expect the driver to be done as
    // soon as the key press returns.
    EXPECT_TRUE(WaitUntil([&] { return driver.Done(); }));
  }
  ASSERT_TRUE(view.isVisible());
  EXPECT_TRUE(view.Token().Held());
  EXPECT_EQ(Lines(view.List()),
            (std::vector<std::string>{"# example.com", "alice (Alice)", "bob (Bob)", "# example.org", "carol"}));
  EXPECT_EQ(view.Counts()->Text().toStdString(), "3 passkeys saved, room for 22 more");
  // The tree shows the website only in the heading, so the accessible text of a passkey names it
  // again.
  EXPECT_EQ(view.List()->topLevelItem(0)->child(1)->data(0, Qt::AccessibleTextRole).toString().toStdString(),
            "Passkey of bob (Bob) at example.com");
  // The offscreen platform gives the window no activation back when a
  // dialog closes, as a desktop does.
  Activate();
  EXPECT_EQ(QApplication::focusWidget(), view.List());
  // The first passkey becomes current, not the heading above it, so Delete and the arrow keys work
  // at once.
  EXPECT_EQ(view.List()->currentItem()->text(0).toStdString(), "alice (Alice)");

  // Down to bob, Delete, and the confirmation is declined first: nothing goes.
  QTest::keyClick(view.List(), Qt::Key_Down);
  ASSERT_EQ(view.List()->currentItem()->text(0).toStdString(), "bob (Bob)");
  std::string asked;
  {
    DialogDriver driver;
    driver.Then<lumo::CPostMsg>([&](lumo::CPostMsg* box) {
      asked = box->Text().toStdString();
      QTest::keyClick(box->CancelButton(), Qt::Key_Space);
    });
    QTest::keyClick(view.List(), Qt::Key_Delete);
    EXPECT_TRUE(driver.Done());
  }
  EXPECT_NE(asked.find("bob (Bob) at example.com"), std::string::npos) << asked;
  // Read from the virtual key itself, so a deletion that the view failed to show would be noticed
  // too.
  EXPECT_EQ(key.State().credentials.credentials.size(), 3u);

  // Then confirmed: exactly bob's goes.
  ASSERT_EQ(view.List()->currentItem()->text(0).toStdString(), "bob (Bob)") << "the row stays current";
  {
    DialogDriver driver;
    driver.Then<lumo::CPostMsg>([](lumo::CPostMsg* box) { QTest::keyClick(box->OkButton(), Qt::Key_Space); });
    QTest::keyClick(view.List(), Qt::Key_Delete);
    EXPECT_TRUE(driver.Done());
  }
  // The heading example.com stays because alice is still under it.
  EXPECT_EQ(Lines(view.List()),
            (std::vector<std::string>{"# example.com", "alice (Alice)", "# example.org", "carol"}));
  EXPECT_EQ(view.Counts()->Text().toStdString(), "2 passkeys saved, room for 23 more");
  // After bob the next line is the heading "# example.org"; it is passed over, and the selection
  // lands on carol below it.
  EXPECT_EQ(view.List()->currentItem()->text(0).toStdString(), "carol") << "the next passkey becomes current";
  // The script's "find" exits with 3 when the credential is gone and 0 when it is there. `made`
  // keeps the order of creation: alice, bob, carol.
  EXPECT_EQ(Python("find " + made[1].rpId + " " + made[1].id), 3) << "python-fido2 no longer finds bob's";
  EXPECT_EQ(Python("find " + made[0].rpId + " " + made[0].id), 0);
  EXPECT_EQ(Python("find " + made[2].rpId + " " + made[2].id), 0);

  // Tab reaches the buttons; Escape goes back to the page and drops the token.
  Activate();
  ASSERT_EQ(QApplication::focusWidget(), view.List());
  QTest::keyClick(view.List(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), view.DeleteButton());
  QTest::keyClick(view.DeleteButton(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), view.BackButton());
  QTest::keyClick(view.BackButton(), Qt::Key_Escape);
  EXPECT_FALSE(view.isVisible());
  // Leaving the view ends the verification, so the token does not stay usable behind the page.
  EXPECT_FALSE(view.Token().Held());
  EXPECT_EQ(QApplication::focusWidget(), page.PasskeysButton());
}

TEST_F(PasskeysViewTest, KeyWithoutPinSaysSoAndStaysOnThePage) {
  // MakeWithPython is not called, so the key has no PIN, and the test runs without python-fido2.
  StartKey("ctaphid");
  lumo::FidoProcess& page = OpenPage();
  std::string said;
  DialogDriver driver;
  // Queued before the key press that brings up the message. `said` stays empty if no message
  // comes, so the comparison below would fail as well.
  driver.Then<lumo::CCommonMsg>([&](lumo::CCommonMsg* box) {
    said = box->Text().toStdString();
    box->OkButton()->click();
  });
  page.PasskeysButton()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(page.PasskeysButton(), Qt::Key_Space);
  EXPECT_TRUE(driver.Done());
  EXPECT_EQ(said, "PIN must be set before passkey management!");
  EXPECT_FALSE(page.Passkeys()->isVisible());
}

}  // namespace
