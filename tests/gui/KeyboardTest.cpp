// The windows from the keyboard alone, and what a screen reader hears:
// real widgets on the offscreen platform, driven with key events, asked
// through QAccessible as an assistive tool asks.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTest>
#include <cstring>

#include "companion/kit/KeyboardAccess.h"
#include "companion/logic/CompanionSession.h"
#include "companion/ui/CMyListCtrl.h"
#include "companion/ui/FIDOChangePin.h"
#include "companion/ui/FIDOSetPin.h"
#include "companion/ui/FingerprintPage.h"
#include "companion/ui/HotpPage.h"
#include "companion/ui/SettingProcess.h"
#include "companion/ui/TotpCardKeys.h"
#include "gui/FidoFakes.h"
#include "gui/GuiHelpers.h"

namespace {

using lumo::test::WaitUntil;

// Shows `window` and makes it the active one, as a person's click would.
void ShowActive(QWidget& window) {
  // Key events follow the focus, and a widget has the focus only in the active window, so every
  // test that types goes through here first.
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

// Presses Tab until `target` has the focus; false after `limit` presses.
bool TabTo(QWidget* target, int limit = 12) {
  // The focus is read again on each round because every Tab moves it. No key is pressed when the
  // target already has the focus.
  for (int i = 0; i < limit && QApplication::focusWidget() != target; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  // Compared once more after the loop, so a target reached by the very last press still counts.
  return QApplication::focusWidget() == target;
}

// Returns the text an assistive tool would get, by default the name. A widget without an interface
// yields a readable placeholder, so the comparison fails with a clear message instead of a null
// pointer being used.
QString Heard(QWidget* widget, QAccessible::Text kind = QAccessible::Name) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face != nullptr ? face->text(kind) : QStringLiteral("(no interface)");
}

// Walks the tab order from the PIN edit to the confirmation to the button, with no mouse, and ends
// with the PIN handed over.
TEST(KeyboardTest, SetPinDialogByKeysAlone) {
  lumo::FIDOSetPin dialog;
  ShowActive(dialog);
  ASSERT_EQ(QApplication::focusWidget(), dialog.PinEdit());
  QTest::keyClicks(dialog.PinEdit(), QStringLiteral("2468"));
  QTest::keyClick(dialog.PinEdit(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), dialog.ConfirmEdit());
  QTest::keyClicks(dialog.ConfirmEdit(), QStringLiteral("2468"));
  QTest::keyClick(dialog.ConfirmEdit(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), dialog.SetButton());
  // The button got the focus through Tab, which is the case where the mark has to be visible.
  EXPECT_TRUE(lumo::KeyboardFocusShown(dialog.SetButton())) << "the focus mark shows";
  EXPECT_EQ(Heard(dialog.PinEdit()), QStringLiteral("New PIN"));
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(dialog.PinEdit())->state().passwordEdit);
  // Four digits are in the edit at this point, so an empty value shows that they are held back and
  // not merely absent.
  EXPECT_TRUE(Heard(dialog.PinEdit(), QAccessible::Value).isEmpty()) << "the PIN is never told";
  // Space is the key with which Qt presses a focused button; it has to accept the dialog just as a
  // click would.
  QTest::keyClick(dialog.SetButton(), Qt::Key_Space);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  vireo::lumo::PinText pin;
  dialog.TakePin(pin);
  EXPECT_EQ(pin.View(), "2468");
}

TEST(KeyboardTest, EnterOnReturnAndEscapeCancelThePinDialogs) {
  {
    // The inner block destroys this dialog before the second one is shown, so the two never
    // compete for the focus.
    lumo::FIDOChangePin dialog;
    ShowActive(dialog);
    QTest::keyClicks(dialog.CurrentEdit(), QStringLiteral("1234"));
    // The PIN is typed first and the button reached by Tab, so the later check for an empty edit
    // has something to prove.
    ASSERT_TRUE(TabTo(dialog.ReturnButton()));
    EXPECT_TRUE(lumo::KeyboardFocusShown(dialog.ReturnButton()));
    QTest::keyClick(dialog.ReturnButton(), Qt::Key_Return);  // Enter on "« return" is "« return"
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(dialog.CurrentEdit()->IsEmpty()) << "the typed PIN went with the dialog";
  }
  lumo::FIDOSetPin dialog;
  ShowActive(dialog);
  QTest::keyClicks(dialog.PinEdit(), QStringLiteral("1234"));
  // Escape is sent to the edit itself, where a person's focus would be, and must still reach the
  // dialog.
  QTest::keyClick(dialog.PinEdit(), Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(dialog.PinEdit()->IsEmpty());
}

// The keys edit like this: "ABD", Left and "C" give "ABCD"; End and Backspace give "ABC"; Home and
// Delete give "BC". Paste and undo must then leave that text untouched.
TEST(KeyboardTest, SecretEditTakesNoPasteAndEditsInPlace) {
  vireo::entry::SecretEdit edit(nullptr, vireo::entry::SecretEdit::Echo::Shown);
  ShowActive(edit);
  QTest::keyClicks(&edit, QStringLiteral("ABD"));
  QTest::keyClick(&edit, Qt::Key_Left);
  QTest::keyClicks(&edit, QStringLiteral("C"));
  QTest::keyClick(&edit, Qt::Key_End);
  QTest::keyClick(&edit, Qt::Key_Backspace);
  QTest::keyClick(&edit, Qt::Key_Home);
  QTest::keyClick(&edit, Qt::Key_Delete);
  EXPECT_TRUE(edit.Holds(u"BC"));
  QApplication::clipboard()->setText(QStringLiteral("pasted"));
  QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);  // no undo history to go back through
  EXPECT_TRUE(edit.Holds(u"BC"));
  // The context menu, drag and drop and input methods are further ways for text to get in or out
  // besides the keys, so each is checked to be off.
  EXPECT_EQ(edit.contextMenuPolicy(), Qt::NoContextMenu);
  EXPECT_FALSE(edit.acceptDrops());
  EXPECT_FALSE(edit.testAttribute(Qt::WA_InputMethodEnabled));
  // Two characters are held and the limit is three, so only one of the three typed letters fits.
  edit.SetMaxCharacters(3);
  QTest::keyClicks(&edit, QStringLiteral("DEF"));
  EXPECT_EQ(edit.Characters(), 3);
  edit.Wipe();
  EXPECT_TRUE(edit.IsEmpty());
}

// The digit marks behave as a group of which one is chosen, while the Enter mark is a plain on and
// off switch. Both have to work by key and tell a screen reader their state.
TEST(KeyboardTest, HotpMarksByKeys) {
  vireo::lumo::CompanionSession session;
  lumo::test::FakeKeyAccess keys;
  // This dialog is given fakes for the key and OTP access, and a null for the last access, which
  // the fingerprint page test fills with a FIDO fake.
  lumo::OTPConfigure dialog(lumo::PageContext{session, keys, std::make_shared<lumo::test::FakeOtpAccess>(), nullptr});
  ShowActive(dialog);
  ASSERT_TRUE(TabTo(dialog.EightDigitsMark()));
  EXPECT_TRUE(lumo::KeyboardFocusShown(dialog.EightDigitsMark()));
  QTest::keyClick(dialog.EightDigitsMark(), Qt::Key_Space);
  EXPECT_EQ(dialog.Digits(), 8);
  // One Tab leads from the digit mark to the Enter mark, so this also fixes their neighbouring
  // places in the tab order.
  QTest::keyClick(dialog.EightDigitsMark(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), dialog.EnterMark());
  QTest::keyClick(dialog.EnterMark(), Qt::Key_Return);
  EXPECT_FALSE(dialog.Enter());
  EXPECT_TRUE(dialog.isVisible()) << "Enter on the mark only flips it";

  QAccessibleInterface* eight = QAccessible::queryAccessibleInterface(dialog.EightDigitsMark());
  ASSERT_NE(eight, nullptr);
  EXPECT_EQ(eight->role(), QAccessible::RadioButton);
  EXPECT_EQ(eight->text(QAccessible::Name), QStringLiteral("8 Digits"));
  // The state is told in the description, and the name stays the same whether the mark is chosen
  // or not.
  EXPECT_EQ(eight->text(QAccessible::Description), QStringLiteral("chosen"));
  EXPECT_EQ(Heard(dialog.EnterMark(), QAccessible::Description), QStringLiteral("off"));
  QAccessibleInterface* six = QAccessible::queryAccessibleInterface(dialog.SixDigitsMark());
  ASSERT_NE(six->actionInterface(), nullptr);
  // Presses the mark through the accessibility interface, as a screen reader would, without a key
  // or mouse event. The dialog's value has to change all the same.
  six->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(dialog.Digits(), 6);
  EXPECT_EQ(Heard(dialog.SecretEdit()), QStringLiteral("Secret Key"));
}

TEST(KeyboardTest, FeatureSwitchesByKeys) {
  vireo::lumo::CompanionSession session;
  lumo::test::FakeKeyAccess keys;
  lumo::SettingProcess page(lumo::PageContext{session, keys, nullptr, nullptr});
  ShowActive(page);
  // The starting positions are remembered and the checks compare with their opposites, so the test
  // holds whatever the defaults are.
  const bool fido = page.FidoSwitch();
  const bool otp = page.OtpSwitch();
  page.OtpSwitchControl()->setFocus();
  // Going back with Shift+Tab gives the first switch its focus from the keyboard, which a plain
  // setFocus() call would not do.
  QTest::keyClick(page.OtpSwitchControl(), Qt::Key_Backtab);
  ASSERT_EQ(QApplication::focusWidget(), page.FidoSwitchControl());
  EXPECT_TRUE(lumo::KeyboardFocusShown(page.FidoSwitchControl()));
  // The mark has to leave the switch that lost the focus, otherwise two would seem focused.
  EXPECT_FALSE(lumo::KeyboardFocusShown(page.OtpSwitchControl()));
  QTest::keyClick(page.FidoSwitchControl(), Qt::Key_Space);
  EXPECT_EQ(page.FidoSwitch(), !fido);
  QTest::keyClick(page.FidoSwitchControl(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), page.OtpSwitchControl());
  QTest::keyClick(page.OtpSwitchControl(), Qt::Key_Return);  // the page leaves Enter to the switch
  EXPECT_EQ(page.OtpSwitch(), !otp);
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(page.OtpSwitchControl());
  EXPECT_EQ(face->role(), QAccessible::CheckBox);
  EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("HOTP and TOTP Features"));
  // `otp` is the position before the flip, so the words are reversed: a switch that started on
  // must now be described as "off".
  EXPECT_EQ(face->text(QAccessible::Description), QString::fromLatin1(otp ? "off" : "on"));
}

TEST(KeyboardTest, FingerprintListRenamesWithF2AndDeletesWithDelete) {
  lumo::CMyListCtrl list;
  list.resize(448, 200);
  list.SetNames({QStringLiteral("thumb"), QStringLiteral("index")});
  ShowActive(list);
  list.setFocus(Qt::TabFocusReason);
  QSignalSpy renames(&list, &lumo::CMyListCtrl::renameRequested);
  QSignalSpy deletes(&list, &lumo::CMyListCtrl::deleteClicked);
  // Nothing is selected at first, so the first Down picks row 0 and the second row 1.
  QTest::keyClick(&list, Qt::Key_Down);
  QTest::keyClick(&list, Qt::Key_Down);
  EXPECT_EQ(list.SelectedRow(), 1);
  EXPECT_TRUE(list.Highlighted(1)) << "the keyboard's row is drawn as selected";
  // The list only asks for the rename through its signal, with the row as argument; carrying it
  // out is up to whoever listens.
  QTest::keyClick(&list, Qt::Key_F2);
  ASSERT_EQ(renames.size(), 1);
  EXPECT_EQ(renames[0][0].toInt(), 1);
  // Moving up before deleting makes the two signals carry different rows, 1 and 0, so a fixed or
  // stale row number would be noticed.
  QTest::keyClick(&list, Qt::Key_Up);
  QTest::keyClick(&list, Qt::Key_Delete);
  ASSERT_EQ(deletes.size(), 1);
  EXPECT_EQ(deletes[0][0].toInt(), 0);

  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(&list);
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->tableInterface(), nullptr);
  QAccessibleInterface* cell = table->tableInterface()->cellAt(0, 0);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->text(QAccessible::Name), QStringLiteral("thumb"));
  // Looks only for the key's name within the description, which leaves the rest of the wording
  // free to change.
  EXPECT_NE(cell->text(QAccessible::Description).indexOf(QStringLiteral("F2")), -1);
}

// Accessible names can be asked for without showing the page, so this test needs neither an active
// window nor focus.
TEST(KeyboardTest, FingerprintPageButtonsAreNamed) {
  vireo::lumo::CompanionSession session;
  lumo::test::FakeKeyAccess keys;
  lumo::FPProcess page(lumo::PageContext{session, keys, nullptr, std::make_shared<lumo::test::FakeFidoAccess>()});
  EXPECT_EQ(Heard(page.AddButton()), QStringLiteral("Add fingerprint"));
  EXPECT_EQ(Heard(page.TestButton()), QStringLiteral("Test fingerprint"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(page.AddButton())->role(), QAccessible::Button);
}

// The time left is 30 minus the time modulo 30. 1'700'000'028 leaves 18, so 12 seconds remain;
// 1'700'000'039 leaves 29, so 1 remains and the word turns singular.
TEST(KeyboardTest, CardSpeech) {
  vireo::OTPAccount account{};
  std::strcpy(account.name, "alice");
  std::strcpy(account.issuer, "Quartz");
  std::strcpy(account.code, "981639");
  account.isTotp = 1;
  account.period = 30;
  account.digits = 6;
  EXPECT_EQ(lumo::CardSpeech(account, 1'700'000'028), QStringLiteral("Quartz (alice), 981 639, 12 seconds left"));
  EXPECT_EQ(lumo::CardSpeech(account, 1'700'000'039), QStringLiteral("Quartz (alice), 981 639, 1 second left"));
  // A zero first byte makes the C string empty. Without an issuer the name stands alone, without
  // brackets, and without a code the seconds are dropped as well, though 22 would remain at this
  // time.
  account.issuer[0] = 0;
  account.code[0] = 0;
  account.touch = 1;
  EXPECT_EQ(lumo::CardSpeech(account, 1'700'000'018), QStringLiteral("alice, no code shown"));
}

}  // namespace
