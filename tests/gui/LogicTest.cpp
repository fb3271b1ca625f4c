// The companion's decisions, without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/logic/ButtonStyle.h"
#include "companion/logic/FeaturesFlow.h"
#include "companion/logic/FontFaceChoice.h"
#include "companion/logic/MainWindowLogic.h"
#include "companion/logic/ResizeGeometry.h"
#include "platform/NamedObjects.h"
#include "platform/SingleInstance.h"
#include "support/ObjectNamespace.h"
#include "transport/DevicePath.h"
#include "transport/Profile.h"

using namespace vireo::lumo;
using vireo::InstanceLockResult;
using vireo::SingleInstanceLock;

namespace {

// A COLORREF holds red in its low byte and blue in bits 16 to 23, the reverse of Rgb's field
// order. So 0xD5982A unpacks to red 0x2A, green 0x98, blue 0xD5, and the two single-channel values
// show that neither end leaks into the other.
TEST(ButtonStyleTest, ColorRefIsBlueGreenRed) {
  EXPECT_EQ(RgbFromColorRef(0xD5982A), (Rgb{0x2A, 0x98, 0xD5}));
  EXPECT_EQ(RgbFromColorRef(0x00FF0000), (Rgb{0, 0, 0xFF}));
  EXPECT_EQ(RgbFromColorRef(0x000000FF), (Rgb{0xFF, 0, 0}));
}

// The states are ranked: a button that is disabled or not drawing itself is Disabled whatever the
// mouse does, then pressed beats hovered. The last row has enabled true but drawing false and
// still expects Disabled.
TEST(ButtonStyleTest, StateIndexFollowsDisabledPressedHover) {
  struct Case {
    bool enabled, drawing, pressed, hovered;
    ButtonState expected;
  };
  const Case cases[] = {
      {true, true, false, false, ButtonState::Normal},
      {true, true, false, true, ButtonState::Hover},
      {true, true, true, true, ButtonState::Pressed},
      {true, true, true, false, ButtonState::Pressed},
      {false, true, true, true, ButtonState::Disabled},
      {true, false, false, true, ButtonState::Disabled},
  };
  for (const Case& c : cases) {
    // The four flags print as digits in argument order, so 1101 in a failure names the hover row.
    EXPECT_EQ(ButtonStateFor(c.enabled, c.drawing, c.pressed, c.hovered), c.expected)
        << c.enabled << c.drawing << c.pressed << c.hovered;
  }
}

// Colours are compared as whole 32-bit values, one field at a time, so a failure shows which of
// fill, border or text is off. Neighbouring states can differ in a single field: for style 0,
// Hover and Pressed share the fill 0xBE7C0D and differ just in the border.
TEST(ButtonStyleTest, TableValuesPerStyleAndState) {
  struct Case {
    int style;
    ButtonState state;
    uint32_t fill, border, text;
  };
  const Case cases[] = {
      {0, ButtonState::Normal, 0xD5982A, 0xFFFFFF, 0xFFFFFF},
      {0, ButtonState::Hover, 0xBE7C0D, 0xFFFFFF, 0xFFFFFF},
      {0, ButtonState::Pressed, 0xBE7C0D, 0xBE7C0D, 0xFFFFFF},
      {0, ButtonState::Disabled, 0xE3E3E3, 0xFFFFFF, 0xFFFFFF},
      {1, ButtonState::Hover, 0xFFFFFF, 0xFFFFFF, 0xED961E},
      {3, ButtonState::Disabled, 0xFFFFFF, 0xFFFFFF, 0xA5A3A2},
      {2, ButtonState::Pressed, 0xC8C8C8, 0xFFFFFF, 0x646464},
      {4, ButtonState::Hover, 0x969696, 0xFFFFFF, 0x505050},
      {4, ButtonState::Disabled, 0xFFFFFF, 0xFFFFFF, 0xA5A3A2},
      {5, ButtonState::Pressed, 0x2482D8, 0x2482D8, 0xFFFFFF},
      {5, ButtonState::Disabled, 0xFFFFFF, 0xFFFFFF, 0xA5A3A2},
      {6, ButtonState::Hover, 0x868686, 0xFFFFFF, 0x333333},
      {7, ButtonState::Normal, 0x07A3F4, 0xFFFFFF, 0xFFFFFF},
      {8, ButtonState::Disabled, 0x797979, 0xFFFFFF, 0xFFFFFF},
      {42, ButtonState::Normal, 0xD5982A, 0xFFFFFF, 0xFFFFFF},  // unknown style draws as 0
  };
  for (const Case& c : cases) {
    const ButtonColors colors = ButtonStyleColors(c.style, c.state);
    EXPECT_EQ(colors.fill, c.fill) << "style " << c.style << " state " << static_cast<int>(c.state);
    EXPECT_EQ(colors.border, c.border) << "style " << c.style;
    EXPECT_EQ(colors.text, c.text) << "style " << c.style;
  }
}

// In a 350 x 560 window the right strip starts at x 345, since 344 already gives None, and x 4
// still counts as left. Corners are tested before edges and reach further along the side: (345, 9)
// is TopRight although it lies in the right strip, nine pixels below the top.
TEST(ResizeGeometryTest, RegionsAndCornersWinOverEdges) {
  EXPECT_EQ(ResizeRegionAt(350, 560, 349, 559), ResizeRegion::BottomRight);
  EXPECT_EQ(ResizeRegionAt(350, 560, 0, 555), ResizeRegion::BottomLeft);
  EXPECT_EQ(ResizeRegionAt(350, 560, 3, 3), ResizeRegion::TopLeft);
  EXPECT_EQ(ResizeRegionAt(350, 560, 345, 9), ResizeRegion::TopRight);
  EXPECT_EQ(ResizeRegionAt(350, 560, 347, 200), ResizeRegion::Right);
  EXPECT_EQ(ResizeRegionAt(350, 560, 100, 556), ResizeRegion::Bottom);
  EXPECT_EQ(ResizeRegionAt(350, 560, 4, 200), ResizeRegion::Left);
  EXPECT_EQ(ResizeRegionAt(350, 560, 100, 4), ResizeRegion::Top);
  EXPECT_EQ(ResizeRegionAt(350, 560, 100, 100), ResizeRegion::None);
  EXPECT_EQ(ResizeRegionAt(350, 560, 344, 200), ResizeRegion::None);  // one pixel inside the strip
  // Opposite corners lie on the same diagonal, so the cursor depends on the axis of movement and
  // not on which side is held.
  EXPECT_EQ(CursorForRegion(ResizeRegion::TopLeft), ResizeCursor::DiagonalNwSe);
  EXPECT_EQ(CursorForRegion(ResizeRegion::BottomLeft), ResizeCursor::DiagonalNeSw);
  EXPECT_EQ(CursorForRegion(ResizeRegion::Bottom), ResizeCursor::Vertical);
  EXPECT_EQ(CursorForRegion(ResizeRegion::Left), ResizeCursor::Horizontal);
}

// A pointer beyond a limit moves the grabbed side to the limit while the opposite side stays put.
// Dragging Left to x 300 would leave a width of 150, so the left side becomes 450 - 320 = 130.
// Dragging TopRight to (5000, -5000) caps both axes: right is 100 + 1200 = 1300 and top is 610 -
// 820 = -210.
TEST(ResizeGeometryTest, DragKeepsTheBoundsByMovingTheGrabbedSideBack) {
  const Rect window{100, 50, 450, 610};  // 350 x 560
  struct Case {
    ResizeRegion region;
    int x, y;
    Rect expected;
  };
  const Case cases[] = {
      {ResizeRegion::Right, 200, 300, {100, 50, 420, 610}},      // stops at width 320
      {ResizeRegion::Right, 2000, 300, {100, 50, 1300, 610}},    // stops at width 1200
      {ResizeRegion::Right, 600, 9999, {100, 50, 600, 610}},     // height untouched
      {ResizeRegion::Bottom, 0, 100, {100, 50, 450, 599}},       // stops at height 549
      {ResizeRegion::Bottom, 0, 2000, {100, 50, 450, 870}},      // stops at height 820
      {ResizeRegion::Bottom, 0, 700, {100, 50, 450, 700}},
      {ResizeRegion::Left, 300, 0, {130, 50, 450, 610}},         // left side moves back
      {ResizeRegion::Left, -1000, 0, {-750, 50, 450, 610}},
      {ResizeRegion::Top, 0, 400, {100, 61, 450, 610}},
      {ResizeRegion::TopLeft, 90, 40, {90, 40, 450, 610}},
      {ResizeRegion::BottomRight, 0, 0, {100, 50, 420, 599}},
      {ResizeRegion::TopRight, 5000, -5000, {100, -210, 1300, 610}},
      {ResizeRegion::None, 0, 0, window},
  };
  for (const Case& c : cases) {
    const Rect r = DragResize(window, c.region, c.x, c.y);
    EXPECT_EQ(r, c.expected) << "region " << static_cast<int>(c.region) << " to " << c.x << "," << c.y;
    // None has no grabbed side and must hand the rectangle back as it came, so the size limits are
    // asserted just for rows that resize.
    if (c.region != ResizeRegion::None) {
      EXPECT_GE(r.Width(), kMinWindowWidth);
      EXPECT_LE(r.Width(), kMaxWindowWidth);
      EXPECT_GE(r.Height(), kMinWindowHeight);
      EXPECT_LE(r.Height(), kMaxWindowHeight);
    }
  }
}

// The order of preference is in the chooser, not in the installed list: YaHei wins although SimHei
// comes before it in the input.
TEST(FontFaceTest, PreferenceOrder) {
  EXPECT_EQ(ChooseFontFace(MatchingFontFamilies({"DejaVu Sans", "SimHei", "Microsoft YaHei"})),
            "Microsoft YaHei");
  EXPECT_EQ(ChooseFontFace(MatchingFontFamilies({"DejaVu Sans", "SimHei"})), "SimHei");
  // Family names must match whole, so "Microsoft YaHei UI" does not pass for "Microsoft YaHei".
  // Tahoma is the fallback and is returned even though the input does not list it.
  EXPECT_EQ(ChooseFontFace(MatchingFontFamilies({"DejaVu Sans", "Microsoft YaHei UI"})), "Tahoma");
  EXPECT_EQ(ChooseFontFace(MatchingFontFamilies({})), "Tahoma");
}

// The companion's list watcher picks with the device library's one rule.
TEST(DevicePathPickTest, SkipsTheSecondInterfaceOfACompositeKey) {
  struct Case {
    std::vector<std::string> paths;
    std::string expected;
  };
  // A path tagged mi_01 is passed over unless it also carries mi_00, and the first path left is
  // the answer, or an empty string if none is. In the row with mi_01#Mi_00, the mixed-case Mi_00
  // is no partner, so the first path is skipped. The second path's mI_01 is no tag, so that path
  // is taken.
  const Case cases[] = {
      {{"\\\\?\\vhid#vid_2c7b&pid_fc26&mi_01#K1", "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_00#K1"},
       "\\\\?\\vhid#vid_2c7b&pid_fc26&mi_00#K1"},
      {{"\\\\?\\HID#VID_2C7B&PID_FC26&MI_01#7&1"}, ""},
      {{"\\\\?\\vhid#vid_2c7b&pid_f026#K2"}, "\\\\?\\vhid#vid_2c7b&pid_f026#K2"},
      {{"", "x#mi_01#mi_00"}, "x#mi_01#mi_00"},  // names both: accepted
      {{"x#MI_01#K1", "x#MI_00#K1"}, "x#MI_00#K1"},
      {{"x#MI_01#mi_00"}, "x#MI_01#mi_00"},  // the partner in the other spelling counts
      // Only all-lower and all-upper spellings are tags: a mixed one is
      // neither skipped nor a partner.
      {{"x#Mi_01#K1"}, "x#Mi_01#K1"},
      {{"x#mi_01#Mi_00", "x#mI_01#K2"}, "x#mI_01#K2"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The empty-list row has no first path to print, and front() on an empty vector is undefined,
    // hence the test.
    EXPECT_EQ(vireo::PickDevicePath(vireo::Program::Companion, c.paths), c.expected)
        << (c.paths.empty() ? "" : c.paths.front());
  }
}

TEST(DevicePathPickTest, SplitReadsOnlyWhatArrived) {
  using vireo::SplitDeviceList;
  // The literal has six written bytes plus the compiler's own terminator, and sizeof - 1 drops
  // that last one. What is passed is two strings and the empty string that closes the list.
  const char list[] = "a\0bb\0\0";
  EXPECT_EQ(SplitDeviceList(list, sizeof list - 1), (std::vector<std::string>{"a", "bb"}));
  EXPECT_EQ(SplitDeviceList(list, 1), (std::vector<std::string>{"a"}));  // cut mid-list
  // A lone zero byte is the closing mark of a list with no entries, not one empty path.
  const char single[] = {'\0'};
  EXPECT_TRUE(SplitDeviceList(single, 1).empty());
  // There is no zero byte here, so the length alone has to stop the scan. Reading on for a
  // terminator would leave the array.
  const char unterminated[] = {'a', 'b', 'c'};
  EXPECT_EQ(SplitDeviceList(unterminated, 3), (std::vector<std::string>{"abc"}));
  // A null buffer yields an empty result even when the length claims ten bytes.
  EXPECT_TRUE(SplitDeviceList(nullptr, 10).empty());
}

// Sets the seven flags that the page and menu tests depend on. A test copies this and clears one
// flag, so a gate that closes can be put down to that flag alone.
KeyFlags AllFlags() {
  KeyFlags k;
  k.connected = k.hasSerial = k.fidoEnabled = k.otpEnabled = k.hotpSupported = k.totpSupported =
      k.fingerprintCapable = true;
  return k;
}

// With no flags set these five pages are closed and PlanPageSwitch returns no plan, so a caller
// has to check the optional before using it. ProductInfo is open without a key.
TEST(MainWindowLogicTest, GatesPerPage) {
  KeyFlags none;
  for (Page page : {Page::Fido, Page::Hotp, Page::Totp, Page::Fingerprint, Page::Features}) {
    EXPECT_FALSE(PageGateOpen(page, none)) << static_cast<int>(page);
    EXPECT_FALSE(PlanPageSwitch(page, none, false, 350).has_value());
    EXPECT_TRUE(PageGateOpen(page, AllFlags()));
  }
  EXPECT_TRUE(PageGateOpen(Page::ProductInfo, none));

  // The HOTP page needs both otpEnabled and hotpSupported, so each is cleared in turn. The TOTP
  // page ignores hotpSupported and stays open in the second case.
  KeyFlags hotpOnlySupported = AllFlags();
  hotpOnlySupported.otpEnabled = false;
  EXPECT_FALSE(PageGateOpen(Page::Hotp, hotpOnlySupported));
  KeyFlags otpOnNoSlot = AllFlags();
  otpOnNoSlot.hotpSupported = false;
  EXPECT_FALSE(PageGateOpen(Page::Hotp, otpOnNoSlot));
  EXPECT_TRUE(PageGateOpen(Page::Totp, otpOnNoSlot));

  // A key without a serial number keeps the Features page shut even when its other flags are set.
  KeyFlags noSerial = AllFlags();
  noSerial.hasSerial = false;
  EXPECT_FALSE(PageGateOpen(Page::Features, noSerial));
}

TEST(MainWindowLogicTest, MenuTableAndGreying) {
  // This is an ASSERT because the lines below index up to entry 4, which would read out of range
  // in a shorter table.
  ASSERT_EQ(kManageMenu.size(), 6u);
  EXPECT_STREQ(kManageMenu[2].text, " &TOTP");
  EXPECT_EQ(kManageMenu[3].command, MenuCommand::Fingerprint);
  // The numeric value is pinned, so inserting or reordering commands in the enum shows up here.
  EXPECT_EQ(static_cast<int>(kManageMenu[4].command), 32789);
  KeyFlags key = AllFlags();
  key.fingerprintCapable = false;
  EXPECT_FALSE(MenuEntryEnabled(MenuCommand::Fingerprint, key));
  // The HOTP entry stays enabled with no key at all, although the page gate for HOTP is closed
  // then. Greying and gating are separate decisions, and an enabled entry does not promise a page
  // switch.
  EXPECT_TRUE(MenuEntryEnabled(MenuCommand::Hotp, KeyFlags{}));
  EXPECT_EQ(PageForCommand(MenuCommand::Fingerprint), Page::Fingerprint);
  EXPECT_FALSE(PageForCommand(MenuCommand::Exit).has_value());
  EXPECT_EQ(StatusText(KeyFlags{}), "Device not inserted");
  // With a key present the status is five spaces, not an empty string.
  EXPECT_EQ(StatusText(AllFlags()), "     ");
}

// The status text sits 100 right of and 40 below the logo on both one-time-password pages: logo
// (100, 5000) gives status (200, 5040) for HOTP, and (0, 5000) gives (100, 5040) for TOTP.
// ProductInfo can be planned without a key and carries no status placement.
TEST(MainWindowLogicTest, SwitchPlans) {
  const auto hotp = PlanPageSwitch(Page::Hotp, AllFlags(), false, 450);
  ASSERT_TRUE(hotp);
  EXPECT_TRUE(hotp->refreshHotpButtonsBefore && hotp->syncKeypadAfter);
  EXPECT_EQ(hotp->logo, (Placement{100, 5000, 80, 80}));
  EXPECT_EQ(hotp->status, (Placement{200, 5040, 150, 40}));

  const auto totp = PlanPageSwitch(Page::Totp, AllFlags(), false, 450);
  ASSERT_TRUE(totp);
  EXPECT_TRUE(totp->applyPendingTotp);
  EXPECT_EQ(totp->logo, (Placement{0, 5000, 80, 80}));
  EXPECT_EQ(totp->status, (Placement{100, 5040, 150, 40}));

  const auto product = PlanPageSwitch(Page::ProductInfo, KeyFlags{}, false, 350);
  ASSERT_TRUE(product);
  EXPECT_FALSE(product->status.has_value());

  // The third argument tells whether the PIN was changed. With false the fingerprint token is kept
  // and the list is still refreshed. With true the plan drops the token and also asks for the
  // changed mark to be cleared.
  const auto fpFresh = PlanPageSwitch(Page::Fingerprint, AllFlags(), false, 350);
  ASSERT_TRUE(fpFresh);
  EXPECT_FALSE(fpFresh->forgetFingerprintToken);
  EXPECT_TRUE(fpFresh->refreshFingerprintList);
  const auto fpAfterPin = PlanPageSwitch(Page::Fingerprint, AllFlags(), true, 350);
  ASSERT_TRUE(fpAfterPin);
  EXPECT_TRUE(fpAfterPin->forgetFingerprintToken && fpAfterPin->clearPinChanged);
}

// KeyDefault is the picture of some known models as well as the fallback for unknown ones, so the
// picture alone does not tell them apart. The logo does: 0x85010000 has one, while 0x85031000 and
// 0 have none.
TEST(MainWindowLogicTest, Pictures) {
  struct Case {
    uint32_t modelId;
    Art product;
    bool logo;
  };
  const Case cases[] = {
      {0x83091000, Art::KeyPro, true},     {0x83092000, Art::KeyPro, true},
      {0x85010000, Art::KeyDefault, true}, {0x85011000, Art::KeyDefault, true},
      {0x85020000, Art::KeyNfc, true},     {0x85031000, Art::KeyDefault, false},
      {0x86010000, Art::KeyBio, true},     {0x86011000, Art::KeyBio, true},
      {0x12345678, Art::KeyDefault, false}, {0, Art::KeyDefault, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProductPicture(c.modelId), c.product) << std::hex << c.modelId;
    EXPECT_EQ(LogoPicture(c.modelId).has_value(), c.logo) << std::hex << c.modelId;
  }
}

// Records what the flow asks of the key.
class RecordingKeys final : public IKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>&) override { return 0; }
  uint32_t CheckPresent(const std::string&, bool& present) override {
    present = true;
    return 0;
  }
  uint32_t Connect(const std::string&, KeyHandle& handle) override {
    handle = 1;
    return 0;
  }
  uint32_t Disconnect(KeyHandle) override { return 0; }
  uint32_t ReadInfo(KeyHandle, vireo::FidoDevInfo&) override { return 0; }
  uint32_t SetFeatures(KeyHandle handle, bool fidoOn, bool otpOn) override {
    // The busy counter is read during the call itself, as the flow may change it afterwards. The
    // value -1 means no counter was attached, which keeps it distinct from 0, not busy.
    calls.push_back({handle, fidoOn, otpOn, busy != nullptr ? busy->load() : -1});
    return result;
  }
  struct Call {
    KeyHandle handle;
    bool fidoOn, otpOn;
    int busyDuringCall;
  };
  std::vector<Call> calls;
  uint32_t result = 0;
  // Borrowed from the session under test, not owned. It must be set before the flow runs if
  // busyDuringCall is to be checked.
  std::atomic<int>* busy = nullptr;
};

// The refusal comes before anything else happens: no call reaches the key, the busy counter stays
// at 0 and no re-enumeration is announced. There is therefore nothing for Finish to undo.
TEST(FeaturesFlowTest, BothOffIsRefusedAndNothingIsSent) {
  RecordingKeys keys;
  CompanionSession session;
  FeaturesFlow flow(keys, session);
  const Notice notice = flow.Apply(7, false, false);
  EXPECT_EQ(notice.title, "Set Device");
  EXPECT_EQ(notice.text, "All features can not be disabled!");
  EXPECT_TRUE(notice.error);
  EXPECT_TRUE(keys.calls.empty());
  EXPECT_EQ(session.deviceBusy.load(), 0);
  EXPECT_FALSE(session.keyReenumerated.load());
}

TEST(FeaturesFlowTest, SwitchHoldsTheWatchersOffUntilTheBoxIsClosed) {
  // Runs once for success and once for failure with fresh objects, so the counter and the flag
  // start clean both times.
  for (const uint32_t result : {0u, 0xFFFFFFFFu}) {
    RecordingKeys keys;
    CompanionSession session;
    keys.busy = &session.deviceBusy;
    keys.result = result;
    FeaturesFlow flow(keys, session);
    const Notice notice = flow.Apply(7, false, true);
    ASSERT_EQ(keys.calls.size(), 1u);
    EXPECT_EQ(keys.calls[0].handle, 7u);
    EXPECT_FALSE(keys.calls[0].fidoOn);
    EXPECT_TRUE(keys.calls[0].otpOn);
    // The counter must already be 1 when SetFeatures runs. If it were raised only afterwards, the
    // watchers could react to the key while it is being switched.
    EXPECT_EQ(keys.calls[0].busyDuringCall, 1);
    // A failed switch is told apart by its text alone; the error mark is false for both results.
    EXPECT_FALSE(notice.error);
    EXPECT_EQ(notice.text, result == 0 ? "Set device successfully!" : "Setting device failed!");
    EXPECT_EQ(session.deviceBusy.load(), 1) << "still busy while the box is open";
    // Only a switch that went through makes the key re-enumerate; after a
    // failed one the watchers keep the key they have.
    EXPECT_EQ(session.keyReenumerated.load(), result == 0);
    // Apply leaves the counter raised on success and on failure alike, so Finish has to follow in
    // both cases to bring it back to 0.
    flow.Finish();
    EXPECT_EQ(session.deviceBusy.load(), 0);
  }
}

// gtest builds a new fixture for each test, so objects_ exists before the body takes a lock and
// outlives the locks declared in the body.
class SingleInstanceTest : public ::testing::Test {
 protected:
  vireo::test::PrivateObjectNamespace objects_;  // locks of this test's own
};

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstEnds) {
  // Held by pointer so that reset() can end the first holder in the middle of the test, while the
  // second object is still in scope.
  auto first = std::make_unique<SingleInstanceLock>();
  EXPECT_EQ(first->Acquire(kCompanionInstanceName), InstanceLockResult::Acquired);
  // The user's named mutex of that name, in the private directory.
  EXPECT_EQ(SingleInstanceLock::LockDirectory(), vireo::named::PrivateDirectory());
  EXPECT_TRUE(std::filesystem::exists(SingleInstanceLock::LockDirectory() + "/" +
                                      vireo::named::MutexFileName(kCompanionInstanceName)));
  SingleInstanceLock second;
  EXPECT_EQ(second.Acquire(kCompanionInstanceName), InstanceLockResult::HeldElsewhere);
  first.reset();
  // The same object that was refused can try again. A refusal leaves nothing behind that would
  // block a later Acquire.
  EXPECT_EQ(second.Acquire(kCompanionInstanceName), InstanceLockResult::Acquired);
}

TEST_F(SingleInstanceTest, TheRuntimeVariableDoesNotMakeASecondCopyPossible) {
  // A copy started from the desktop session (the variable set) and one
  // started without it (cron, sudo -u) meet the same lock.
  char pattern[] = "/tmp/lumo-lock-XXXXXX";
  // mkdtemp writes the real name over the X characters, so pattern must be a writable array, and
  // from here on it holds the path that is used and later removed. Stopping here is harmless
  // because the environment has not been touched yet.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // The old value is copied at once, since the pointer from getenv need not survive the setenv and
  // unsetenv calls below.
  std::optional<std::string> saved;
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved = old;
  setenv("XDG_RUNTIME_DIR", pattern, 1);
  SingleInstanceLock first;
  // The checks between changing and restoring the variable are EXPECTs. An ASSERT would return
  // early and leave the changed environment to later tests in this process.
  EXPECT_EQ(first.Acquire(kCompanionInstanceName), InstanceLockResult::Acquired);
  unsetenv("XDG_RUNTIME_DIR");
  SingleInstanceLock second;
  EXPECT_EQ(second.Acquire(kCompanionInstanceName), InstanceLockResult::HeldElsewhere);
  if (saved) {
    setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
