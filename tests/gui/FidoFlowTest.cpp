// The FIDO2 page's decisions and the touch prompt's workers, without a
// display, against a scripted key and scripted dialogs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "companion/logic/FidoFlow.h"
#include "companion/logic/TouchPrompt.h"
#include "ctap/BioEnrollment.h"
#include "gui/FidoFakes.h"
#include "support/Result.h"

using namespace vireo::lumo;
using lumo::test::FakeFidoAccess;
using lumo::test::FakeKeyAccess;
using lumo::test::ScriptedPrompts;

namespace {

class FidoFlowTest : public ::testing::Test {
 protected:
  FidoFlowTest() {
    session_.handle.store(5);
    session_.info.pathLength = 4;
  }
  FidoFlow Flow() { return FidoFlow(fido_, keys_, session_, prompts_); }

  FakeFidoAccess fido_;
  FakeKeyAccess keys_;
  CompanionSession session_;
  ScriptedPrompts prompts_;
};

TEST_F(FidoFlowTest, BlockedPinOnlyShowsTheBlockedText) {
  session_.info.pinBlocked = 1;
  for (int state : {0, 1}) {
    prompts_.notices.clear();
    EXPECT_EQ(Flow().RunPinFlow(state), state);
    ASSERT_EQ(prompts_.notices.size(), 1u);
    EXPECT_EQ(prompts_.notices[0].title, "Error");
    EXPECT_EQ(prompts_.notices[0].text, "PIN has been blocked!");
    EXPECT_TRUE(prompts_.notices[0].error);
  }
  EXPECT_TRUE(fido_.Calls().empty());
  EXPECT_EQ(prompts_.log, (std::vector<std::string>{"Show PIN has been blocked!", "Show PIN has been blocked!"}));
}

TEST_F(FidoFlowTest, SetPinSucceedsOffTheWindowThreadAndMarksThePinSet) {
  prompts_.newPins = {std::string("1234")};
  EXPECT_EQ(Flow().RunPinFlow(0), 1);
  EXPECT_EQ(fido_.Calls(), (std::vector<std::string>{"SetPin 1234"}));
  EXPECT_EQ(prompts_.keyCalls, 1);
  ASSERT_EQ(prompts_.notices.size(), 1u);
  EXPECT_EQ(prompts_.notices[0].title, "Set PIN");
  EXPECT_EQ(prompts_.notices[0].text, "PIN successfully set!");
  EXPECT_FALSE(prompts_.notices[0].error);
  EXPECT_EQ(session_.info.pinSet, 1);
}

TEST_F(FidoFlowTest, SetPinFailureOrCancelLeavesThePinUnset) {
  fido_.setPinResult = 0x37;
  prompts_.newPins = {std::string("1234"), std::nullopt};
  EXPECT_EQ(Flow().RunPinFlow(0), 0);
  EXPECT_EQ(prompts_.NoticeTexts(), (std::vector<std::string>{"Set PIN failed!"}));
  EXPECT_EQ(prompts_.notices[0].title, "Error");
  EXPECT_EQ(Flow().RunPinFlow(0), 0);  // cancelled: nothing more
  EXPECT_EQ(prompts_.notices.size(), 1u);
  EXPECT_EQ(fido_.Calls().size(), 1u);
  EXPECT_EQ(session_.info.pinSet, 0);
}

TEST_F(FidoFlowTest, SetPinOnAKeyWithFingerprintsGoesThroughTheTouchPrompt) {
  session_.info.fingerprintEnrolled = 1;
  prompts_.newPins = {std::string("5678")};
  prompts_.promptResults = {0};
  EXPECT_EQ(Flow().RunPinFlow(0), 1);
  ASSERT_EQ(prompts_.prompts.size(), 1u);
  EXPECT_EQ(prompts_.prompts[0].mode, PromptMode::SetPin);
  EXPECT_EQ(prompts_.promptPins[0], "5678");
  EXPECT_TRUE(fido_.Calls().empty()) << "the prompt's worker makes the call";
  EXPECT_EQ(prompts_.NoticeTexts(), (std::vector<std::string>{"PIN successfully set!"}));

  // A prompt closed before the key answered is a failure.
  session_.info.pinSet = 0;
  prompts_.newPins = {std::string("5678")};
  prompts_.promptResults = {-1};
  EXPECT_EQ(Flow().RunPinFlow(0), 0);
  EXPECT_EQ(prompts_.notices.back().text, "Set PIN failed!");
}

TEST_F(FidoFlowTest, ChangePinShowsTheTextOfEachResult) {
  struct Case {
    uint32_t result;
    const char* title;
    const char* text;
    bool error;
    int pinChanged;
    uint8_t pinBlocked;
  };
  const Case cases[] = {
      {0, "Change PIN", "PIN successfully changed!", false, 1, 0},
      {0x31, "Error", "PIN is invalid!", true, 0, 0},
      {0x32, "Error", "PIN has been blocked!", true, 0, 1},
      {0x34, "Error", "PIN has failed more than 3 times,please unplug and try again!", true, 0, 0},
      {0x33, "Error", "Changing PIN failed!", true, 0, 0},
      {vireo::result::kTransportFailure, "Error", "Changing PIN failed!", true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    session_.info.pinSet = 1;
    session_.info.pinBlocked = 0;
    session_.pinChanged.store(0);
    prompts_.notices.clear();
    fido_.changePinResult = c.result;
    prompts_.pinChanges = {std::make_pair(std::string("1234"), std::string("98765"))};
    EXPECT_EQ(Flow().RunPinFlow(1), 1);
    ASSERT_EQ(prompts_.notices.size(), 1u);
    EXPECT_EQ(prompts_.notices[0].title, c.title);
    EXPECT_EQ(prompts_.notices[0].text, c.text);
    EXPECT_EQ(prompts_.notices[0].error, c.error);
    EXPECT_EQ(session_.pinChanged.load(), c.pinChanged);
    EXPECT_EQ(session_.info.pinBlocked, c.pinBlocked);
  }
  EXPECT_EQ(fido_.Calls().back(), "ChangePin 1234 98765");
}

TEST_F(FidoFlowTest, ResetNotConfirmedDoesNothing) {
  prompts_.answers = {false};
  EXPECT_EQ(Flow().RunResetFlow(1), 1);
  ASSERT_EQ(prompts_.questions.size(), 1u);
  EXPECT_EQ(prompts_.questions[0].title, "Reset Device");
  EXPECT_EQ(prompts_.questions[0].text,
            "Warning!\nThe device will be reset to factory setting.\nAll data will be deleted!");
  EXPECT_TRUE(prompts_.questions[0].icon);
  EXPECT_EQ(prompts_.questions[0].okLabel, "OK");
  EXPECT_EQ(prompts_.questions[0].cancelLabel, "Cancel");
  EXPECT_TRUE(prompts_.prompts.empty());
  EXPECT_TRUE(prompts_.notices.empty());
}

TEST_F(FidoFlowTest, ResetShowsItsOutcomeAndReadsTheKeyAfresh) {
  struct Case {
    int result;
    const char* text;
  };
  const Case failures[] = {
      {0x1010, "Time out!"},
      {0x1011, "Please reset within 10 seconds of powering up of the device!"},
      {-1, "Resetting device failed!"},
      {0x27, "Resetting device failed!"},
  };
  session_.info.pinSet = 1;
  for (const Case& c : failures) {
    SCOPED_TRACE(c.text);
    prompts_.notices.clear();
    prompts_.answers = {true};
    prompts_.promptResults = {c.result};
    EXPECT_EQ(Flow().RunResetFlow(1), 1);
    EXPECT_EQ(prompts_.prompts.back().mode, PromptMode::Reset);
    ASSERT_EQ(prompts_.notices.size(), 1u);
    EXPECT_EQ(prompts_.notices[0].title, "Error");
    EXPECT_EQ(prompts_.notices[0].text, c.text);
    EXPECT_EQ(keys_.reads, 0);
    EXPECT_EQ(session_.pinChanged.load(), 0);
  }

  keys_.record.pathLength = 9;
  keys_.record.pinSet = 1;  // whatever the read says, the reset cleared the PIN
  keys_.record.serialLength = 3;
  prompts_.notices.clear();
  prompts_.answers = {true};
  prompts_.promptResults = {0};
  EXPECT_EQ(Flow().RunResetFlow(1), 0);
  ASSERT_EQ(prompts_.notices.size(), 1u);
  EXPECT_EQ(prompts_.notices[0].title, "Reset Device");
  EXPECT_EQ(prompts_.notices[0].text, "Device reset successfully!");
  EXPECT_FALSE(prompts_.notices[0].error);
  EXPECT_EQ(keys_.reads, 1);
  EXPECT_EQ(session_.info.pathLength, 9);
  EXPECT_EQ(session_.info.serialLength, 3);
  EXPECT_EQ(session_.info.pinSet, 0);
  EXPECT_EQ(session_.pinChanged.load(), 1);
}

// The key pulled at each wait of each flow in turn (and, apart, another key
// arriving in its place): after it the flow makes no key call, shows no
// dialog and leaves the record as the window left it. Only a change that
// went through is still told, so that the user knows the key's PIN.
TEST(FidoFlowKeyPullTest, AFlowStopsQuietlyWhenItsKeyLeavesDuringAWait) {
  struct World {
    FakeFidoAccess fido;
    FakeKeyAccess keys;
    CompanionSession session;
    ScriptedPrompts prompts;
  };
  struct Scenario {
    const char* name;
    std::function<void(World&)> prepare;
    std::function<int(World&)> run;  // the page's PIN state after it
    const char* told;                // a success that may still be told after the pull
  };
  const Scenario scenarios[] = {
      {"set PIN", [](World& w) { w.prompts.newPins = {std::string("1234")}; },
       [](World& w) { return FidoFlow(w.fido, w.keys, w.session, w.prompts).RunPinFlow(0); }, "PIN successfully set!"},
      {"set PIN by the touch prompt",
       [](World& w) {
         w.session.info.fingerprintEnrolled = 1;
         w.prompts.newPins = {std::string("1234")};
         w.prompts.promptResults = {0};
       },
       [](World& w) { return FidoFlow(w.fido, w.keys, w.session, w.prompts).RunPinFlow(0); }, "PIN successfully set!"},
      {"change PIN",
       [](World& w) {
         w.session.info.pinSet = 1;
         w.prompts.pinChanges = {std::make_pair(std::string("1234"), std::string("98765"))};
       },
       [](World& w) { return FidoFlow(w.fido, w.keys, w.session, w.prompts).RunPinFlow(1); },
       "PIN successfully changed!"},
      {"change PIN, the PIN blocked",
       [](World& w) {
         w.session.info.pinSet = 1;
         w.fido.changePinResult = 0x32;
         w.prompts.pinChanges = {std::make_pair(std::string("1234"), std::string("98765"))};
       },
       [](World& w) { return FidoFlow(w.fido, w.keys, w.session, w.prompts).RunPinFlow(1); }, nullptr},
      {"reset",
       [](World& w) {
         w.session.info.pinSet = 1;
         w.prompts.answers = {true};
         w.prompts.promptResults = {0};
         w.keys.record.pathLength = 9;
         w.keys.record.serialLength = 3;
       },
       [](World& w) { return FidoFlow(w.fido, w.keys, w.session, w.prompts).RunResetFlow(1); },
       "Device reset successfully!"},
  };
  for (const Scenario& scenario : scenarios) {
    for (bool another : {false, true}) {
      int pulls = 0;
      for (int at = 1; at < 20; ++at) {
        SCOPED_TRACE(std::string(scenario.name) + (another ? ", another key arrives" : ", key pulled") +
                     " at wait " + std::to_string(at));
        World w;
        w.session.handle.store(5);
        w.session.info.pathLength = 4;
        scenario.prepare(w);
        lumo::test::KeyPull pull(w.session, w.prompts, w.fido, at, another);
        const int pinState = scenario.run(w);
        if (!pull.Pulled()) break;
        ++pulls;
        EXPECT_TRUE(pull.CallsAfter().empty()) << pull.CallsAfter().front();
        const std::vector<std::string> dialogs = pull.DialogsAfter();
        if (!dialogs.empty()) {
          ASSERT_NE(scenario.told, nullptr) << dialogs.front();
          EXPECT_EQ(dialogs, (std::vector<std::string>{std::string("Show ") + scenario.told}));
        }
        EXPECT_TRUE(pull.RecordAsLeft());
        EXPECT_EQ(w.session.pinChanged.load(), 0);
        EXPECT_EQ(pinState, w.session.info.pinSet);
      }
      EXPECT_GE(pulls, 3) << scenario.name;
    }
  }
}

TEST(PinEntryTest, NewPinLimitsAndMismatch) {
  struct Case {
    std::string pin;
    std::string confirmation;
    PinEntry expected;
  };
  const std::string longest(64, '7');
  const Case cases[] = {
      {"123", "123", PinEntry::Ignored},
      {"1234", "123", PinEntry::Ignored},
      {"1234", "1234", PinEntry::Accepted},
      {"abcd", "ABCD", PinEntry::Refused},  // exact, case-sensitive
      {"1234", "12345", PinEntry::Refused},
      {longest, longest, PinEntry::Accepted},
      {longest + "7", longest + "7", PinEntry::Ignored},
      // Four characters of two bytes each: eight bytes, four characters.
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", PinEntry::Accepted},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", "\xC3\xA4\xC3\xB6\xC3\xBC", PinEntry::Ignored},  // three characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    PinText pin;
    PinText confirmation;
    pin.AssignUtf8(c.pin);
    confirmation.AssignUtf8(c.confirmation);
    EXPECT_EQ(CheckNewPin(pin, confirmation), c.expected);
  }
}

TEST(PinEntryTest, PinTooLongInUtf8IsRefusedNotCut) {
  // 40 characters of two bytes: within the character limit, 80 bytes.
  std::u16string units(40, u'\u00E4');
  PinText pin;
  PinText confirmation;
  EXPECT_FALSE(pin.AssignUtf16(units.data(), units.size()));
  confirmation.AssignUtf16(units.data(), units.size());
  EXPECT_TRUE(pin.Overflowed());
  EXPECT_EQ(pin.Characters(), 40u);
  EXPECT_EQ(pin.size(), 0u) << "nothing of a text that does not fit is kept";
  EXPECT_EQ(CheckNewPin(pin, confirmation), PinEntry::Refused);
  EXPECT_EQ(CheckVerifyPin(pin), PinEntry::Refused);

  PinText current;
  current.AssignUtf8("1234");
  PinText fine;
  fine.AssignUtf8("4321");
  PinText fineAgain;
  fineAgain.AssignUtf8("4321");
  EXPECT_EQ(CheckPinChange(current, fine, fineAgain), PinEntry::Accepted);
  EXPECT_EQ(CheckPinChange(pin, fine, fineAgain), PinEntry::Refused);
  EXPECT_EQ(CheckPinChange(current, pin, confirmation), PinEntry::Refused);
}

TEST(PinEntryTest, Utf16IsEncodedAsUtf8WithPairsAsOneCharacter) {
  // "a", U+00E9, U+20AC, U+1F511 (a surrogate pair), and a lone surrogate.
  const char16_t units[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDD11, 0xDC00};
  PinText pin;
  ASSERT_TRUE(pin.AssignUtf16(units, 6));
  EXPECT_EQ(pin.Characters(), 5u);
  EXPECT_EQ(pin.View(), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91\xEF\xBF\xBD");
}

TEST(PinEntryTest, VerifyPinNeedsMoreThanThreeCharacters) {
  PinText pin;
  pin.AssignUtf8("123");
  EXPECT_EQ(CheckVerifyPin(pin), PinEntry::Ignored);
  pin.AssignUtf8("1234");
  EXPECT_EQ(CheckVerifyPin(pin), PinEntry::Accepted);
}

TEST(FidoPageArtTest, PinButtonFollowsThePinState) {
  EXPECT_EQ(PinButtonArt(1).hover, Art::ChangePinButtonHover);
  EXPECT_EQ(static_cast<int>(PinButtonArt(1).hover), 228);
  EXPECT_EQ(static_cast<int>(PinButtonArt(1).normal), 227);
  EXPECT_EQ(static_cast<int>(PinButtonArt(0).hover), 184);
  EXPECT_EQ(static_cast<int>(PinButtonArt(0).normal), 168);
  EXPECT_EQ(static_cast<int>(kResetButtonArt.hover), 171);
  EXPECT_EQ(static_cast<int>(kResetButtonArt.normal), 147);
}

TEST(TouchPromptViewTest, TitlesAndFirstTextsByMode) {
  EXPECT_EQ(PromptTitle(PromptMode::VerifyFinger), "Verify Fingerprint");
  EXPECT_EQ(PromptTitle(PromptMode::EnrollFinger), "Add fingerprint");
  EXPECT_EQ(PromptTitle(PromptMode::Reset), "Reset");
  EXPECT_EQ(PromptTitle(PromptMode::SetPin), "Set PIN");
  EXPECT_EQ(PromptStart(PromptMode::Reset).text, "Please press the button!");
  for (PromptMode mode : {PromptMode::VerifyFinger, PromptMode::EnrollFinger, PromptMode::SetPin}) {
    EXPECT_EQ(PromptStart(mode).text, "Please touch the fingerprint sensor!");
  }
  // Every prompt starts on picture 226, the reset's too.
  for (PromptMode mode : {PromptMode::VerifyFinger, PromptMode::EnrollFinger, PromptMode::Reset, PromptMode::SetPin}) {
    EXPECT_EQ(static_cast<int>(PromptStart(mode).picture), 226);
  }
}

TEST(TouchPromptViewTest, OutcomesAndProgressPickPictureAndText) {
  struct Case {
    PromptMode mode;
    PromptUpdate update;
    Art picture;
    const char* text;
  };
  const Case cases[] = {
      {PromptMode::VerifyFinger, {0, 0}, Art::PromptSuccess, "Fingerprint Verified!"},
      {PromptMode::VerifyFinger, {1, 2}, Art::PromptFailure, "Fingerprint is incorrect.\nYou have 2 times left."},
      // The key would not say how many tries are left: no count, not "0".
      {PromptMode::VerifyFinger, {1, -1}, Art::PromptFailure, "Fingerprint is incorrect."},
      {PromptMode::VerifyFinger, {2, 0}, Art::PromptFailure, "Time out!"},
      {PromptMode::VerifyFinger, {3, 0}, Art::PromptFailure, "Operation failed!"},
      {PromptMode::EnrollFinger, {0, 0}, Art::PromptSuccess, "All Set!"},
      {PromptMode::EnrollFinger, {1, 0}, Art::FingerStep2, "Please touch the fingerprint sensor!"},
      {PromptMode::EnrollFinger, {1, 1}, Art::FingerStep1, "Great,touch the sensor 3 more times!"},
      {PromptMode::EnrollFinger, {1, 2}, Art::FingerStep2, "Great,touch the sensor 2 more times!"},
      {PromptMode::EnrollFinger, {1, 3}, Art::FingerStep3, "Great,touch the sensor 1 more time!"},
      {PromptMode::EnrollFinger, {1, 4}, Art::FingerStep3, "Please touch the fingerprint sensor!"},
      {PromptMode::EnrollFinger, {2, 0}, Art::PromptFailure, "Fingerprint is incorrect!"},
      {PromptMode::EnrollFinger, {3, 0}, Art::PromptFailure, "Time out!"},
  };
  // Count 0 keeps whatever picture is shown.
  const PromptView shown{Art::FingerStep2, "Great,touch the sensor 2 more times!"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PromptView view = PromptAfter(c.mode, c.update, shown);
    EXPECT_EQ(view.picture, c.picture);
    EXPECT_EQ(view.text, c.text);
  }
}

// ---- workers ----------------------------------------------------------------

// Collects what the workers report, as the dialog would on its thread.
struct PromptSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PromptUpdate> updates;
  bool closed = false;

  TouchPromptWorkers::Post Post() {
    return [this](PromptUpdate update) {
      std::lock_guard lock(mutex);
      updates.push_back(update);
      changed.notify_all();
    };
  }
  TouchPromptWorkers::Close Close() {
    return [this] {
      std::lock_guard lock(mutex);
      closed = true;
      changed.notify_all();
    };
  }
  bool WaitClosed() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [this] { return closed; });
  }
};

TEST(TouchPromptWorkersTest, ResetAndSetPinWorkersSetTheResultAndClose) {
  auto fido = std::make_shared<FakeFidoAccess>();
  fido->resetResult = 0x1011;
  {
    PromptSink sink;
    TouchPromptRequest request;
    request.mode = PromptMode::Reset;
    TouchPromptWorkers workers(fido, 3, request);
    workers.Start(sink.Post(), sink.Close());
    ASSERT_TRUE(sink.WaitClosed());
    EXPECT_EQ(workers.Result(), 0x1011);
  }
  {
    PromptSink sink;
    PinText pin;
    pin.AssignUtf8("24680");
    TouchPromptRequest request;
    request.mode = PromptMode::SetPin;
    request.pin = &pin;
    TouchPromptWorkers workers(fido, 3, request);
    pin.Clear();  // the workers keep their own copy
    workers.Start(sink.Post(), sink.Close());
    ASSERT_TRUE(sink.WaitClosed());
    EXPECT_EQ(workers.Result(), 0);
  }
  EXPECT_EQ(fido->Calls(), (std::vector<std::string>{"Reset", "SetPin 24680"}));
}

// A wrong finger whose retries the key would not give is posted as -1 (no
// count), never as 0 tries left.
TEST(TouchPromptWorkersTest, AWrongFingerWithoutItsRetriesIsPostedWithoutACount) {
  auto fido = std::make_shared<FakeFidoAccess>();
  fido->verifyResult = vireo::result::kFingerprintMismatch;
  for (const uint32_t retries : {vireo::kRetriesUnknown, 3u}) {
    fido->verifyRetries = retries;
    PromptSink sink;
    TouchPromptRequest request;
    request.mode = PromptMode::VerifyFinger;
    TouchPromptWorkers workers(fido, 3, request);
    workers.Start(sink.Post(), sink.Close());
    ASSERT_TRUE(sink.WaitClosed());
    std::lock_guard lock(sink.mutex);
    ASSERT_EQ(sink.updates.size(), 1u);
    EXPECT_EQ(sink.updates[0].kind, 1);
    EXPECT_EQ(sink.updates[0].value, retries == vireo::kRetriesUnknown ? -1 : 3);
  }
}

// An enrolment ends as a time-out only on the time-out status word; any
// other failure, one with the same low bits included, is a failure.
TEST(TouchPromptWorkersTest, EnrolmentTimeOutIsTheStatusWordOnly) {
  struct Case {
    uint32_t result;
    int kind;  // the outcome posted
  };
  const Case cases[] = {
      {0, 0},
      {vireo::result::kWaitTimedOut, 3},
      {vireo::result::kFingerprintTimedOut, 2},
      {0xE0626FF9, 2},
      {1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    auto fido = std::make_shared<FakeFidoAccess>();
    fido->enrollResult = c.result;
    PromptSink sink;
    TouchPromptRequest request;
    request.mode = PromptMode::EnrollFinger;
    request.newBioApi = true;
    TouchPromptWorkers workers(fido, 3, request);
    workers.Start(sink.Post(), sink.Close());
    ASSERT_TRUE(sink.WaitClosed());
    std::lock_guard lock(sink.mutex);
    ASSERT_FALSE(sink.updates.empty());
    EXPECT_EQ(sink.updates.back().kind, c.kind);
  }
}

// A key whose reset waits for a touch that only a cancel ends. With
// `startsLate` the worker is inside the call before the key's operation has
// begun (until Begin()), and a cancel meanwhile is dropped, as a key drops
// one that comes while no operation runs.
class WaitingResetAccess final : public FakeFidoAccess {
 public:
  uint32_t Reset(KeyHandle) override {
    Record("Reset");
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !startsLate || begun_; });
    running_ = true;
    changed_.notify_all();
    // The 20 s are a guard, so that a test that would hang fails instead.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return cancelled_ || released_; });
    return cancelled_ ? 0x2D : 0;
  }
  uint32_t Cancel(KeyHandle handle, int mode) override {
    FakeFidoAccess::Cancel(handle, mode);
    std::lock_guard lock(mutex_);
    ++cancels_;
    if (running_ && !ignoreCancel) cancelled_ = true;
    changed_.notify_all();
    return 0;
  }
  bool WaitUntilEntered() { return WaitUntil([this] { return entered_; }); }
  bool WaitUntilWaiting() { return WaitUntil([this] { return running_; }); }
  bool WaitForCancels(int count) { return WaitUntil([&] { return cancels_ >= count; }); }
  void Begin() { Set(begun_); }
  void Release() { Set(released_); }
  bool ignoreCancel = false;
  bool startsLate = false;

 private:
  template <typename Condition>
  bool WaitUntil(Condition condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), condition);
  }
  void Set(bool& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, begun_ = false, running_ = false, cancelled_ = false, released_ = false;
  int cancels_ = 0;
};

TEST(TouchPromptWorkersTest, CloseBoxCancelsOnTheKeyAndWaitsForTheWorker) {
  auto fido = std::make_shared<WaitingResetAccess>();
  PromptSink sink;
  TouchPromptRequest request;
  request.mode = PromptMode::Reset;
  TouchPromptWorkers workers(fido, 3, request);
  workers.Start(sink.Post(), sink.Close());
  ASSERT_TRUE(fido->WaitUntilWaiting());
  EXPECT_TRUE(workers.Cancel());
  // The cancel goes again only while the worker has not ended.
  const std::vector<std::string> calls = fido->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "Reset");
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], "Cancel 2");
  EXPECT_EQ(workers.Result(), 0x2D);
}

// A key drops a cancel that comes before its operation has begun: the
// worker is past its look at the prompt but not yet in the key's call.
// The cancel is sent again until the worker has ended.
TEST(TouchPromptWorkersTest, ACancelTheKeyDroppedIsSentAgainUntilTheWorkerEnds) {
  auto fido = std::make_shared<WaitingResetAccess>();
  fido->startsLate = true;
  PromptSink sink;
  TouchPromptRequest request;
  request.mode = PromptMode::Reset;
  TouchPromptWorkers workers(fido, 3, request);
  workers.Start(sink.Post(), sink.Close());
  ASSERT_TRUE(fido->WaitUntilEntered());
  bool ended = false;
  std::thread closeBox([&] { ended = workers.Cancel(); });
  ASSERT_TRUE(fido->WaitForCancels(1));  // dropped: the key's operation has not begun
  fido->Begin();
  closeBox.join();
  EXPECT_TRUE(ended) << "the worker was left waiting for a cancel that never came";
  EXPECT_EQ(workers.Result(), 0x2D);
}

// A prompt closed before its worker reached the key sends the key nothing
// but the cancel: no reset, no PIN, no enrolment.
TEST(TouchPromptWorkersTest, APromptClosedBeforeItsWorkerStartsSendsNothing) {
  for (const PromptMode mode : {PromptMode::Reset, PromptMode::SetPin, PromptMode::EnrollFinger}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto fido = std::make_shared<FakeFidoAccess>();
    PromptSink sink;
    TouchPromptRequest request;
    request.mode = mode;
    request.newBioApi = true;
    TouchPromptWorkers workers(fido, 3, request);
    EXPECT_TRUE(workers.Cancel());
    workers.Start(sink.Post(), sink.Close());
    EXPECT_TRUE(workers.Cancel());
    for (const std::string& call : fido->Calls()) EXPECT_EQ(call.rfind("Cancel", 0), 0u) << call;
  }
}

TEST(TouchPromptWorkersTest, AWorkerThatDoesNotEndIsLeftBehindAndReportsToNoOne) {
  auto fido = std::make_shared<WaitingResetAccess>();
  fido->ignoreCancel = true;
  PromptSink sink;
  {
    TouchPromptRequest request;
    request.mode = PromptMode::Reset;
    TouchPromptWorkers workers(fido, 3, request);
    workers.Start(sink.Post(), sink.Close());
    ASSERT_TRUE(fido->WaitUntilWaiting());
    EXPECT_FALSE(workers.Cancel());
    workers.Detach();
  }
  // The key answers after the prompt has gone: the worker ends, frees its
  // state (and with it its hold on the key access) and reports nothing.
  fido->Release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fido.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(fido.use_count(), 1);
  std::lock_guard lock(sink.mutex);
  EXPECT_FALSE(sink.closed);
  EXPECT_TRUE(sink.updates.empty());
}

}  // namespace
