// The fingerprint page's decisions without a display: verification, add,
// test, rename and delete against a scripted key and scripted dialogs, and
// the token's 30 seconds on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "companion/logic/FingerprintFlow.h"
#include "gui/FidoFakes.h"

using namespace vireo::lumo;
using lumo::test::FakeFidoAccess;
using lumo::test::ScriptedPrompts;

namespace {

// Each test scripts the answers a user and a key would give, runs one operation of the flow, and
// then reads the outcome from four places: the returned page update, the session record, the
// token, and the logs kept by the fakes. The flow object is made anew for each call, so anything
// that must last from one operation to the next lives in the fixture. Scripts therefore have to be
// filled before the call. The key-pull test builds the same set of objects itself, because it
// needs a fresh one for every run, and the last test drives the token alone.
class FingerprintFlowTest : public ::testing::Test {
 protected:
  // A nonzero handle and path length make the record look like that of a connected key. The PIN
  // and the list of fingerprints are left unset, so a test that needs them sets them first, and
  // one about an older key clears newBioApi.
  FingerprintFlowTest() {
    session_.handle.store(5);
    session_.info.pathLength = 4;
    session_.info.fingerprintCapable = 1;
    session_.info.newBioApi = 1;
  }
  // Returns a temporary working on the fixture's own objects, which is why token_ and session_
  // show the effects after the temporary is gone.
  FingerprintFlow Flow() { return FingerprintFlow(fido_, session_, prompts_, token_); }
  // Puts a token in place as if the user had just been verified, so that the operation under test
  // goes straight to its work. Its length of 3 shows up in the call log ("token 3") and tells it
  // from one obtained by PIN, which is logged with length 16.
  void GiveToken() {
    TokenBlock block;
    const uint8_t bytes[3] = {1, 2, 3};
    block.Assign(bytes, 3);
    token_.Set(block);
  }
  // Writes the same entries to the session record and to the fake key, so that a reread of the
  // list gives back what the page already showed. A test that wants the two to differ calls
  // AddTemplate by itself. Only the record's count is reset here; templates given to the fake
  // earlier stay there.
  void ListOnRecord(std::initializer_list<std::pair<uint8_t, const char*>> entries) {
    session_.info.fingerprintCount = 0;
    for (const auto& [id, name] : entries) {
      vireo::EnrollmentEntry& entry = session_.info.fingerprints[session_.info.fingerprintCount++];
      entry.id = id;
      std::snprintf(entry.name, sizeof entry.name, "%s", name);
      fido_.AddTemplate(id, name);
    }
    // Follows from the count, so an empty list leaves the key marked as having no fingerprints.
    session_.info.fingerprintEnrolled = session_.info.fingerprintCount != 0;
  }

  FakeFidoAccess fido_;
  CompanionSession session_;
  ScriptedPrompts prompts_;
  VerificationToken token_;
};

TEST_F(FingerprintFlowTest, ContinueWithoutPinOnlyWarns) {
  const PageUpdate update = Flow().Continue(PageView::Locked);
  EXPECT_FALSE(update.view.has_value());
  ASSERT_EQ(prompts_.notices.size(), 1u);
  EXPECT_EQ(prompts_.notices[0].title, "Warrning");
  EXPECT_EQ(prompts_.notices[0].text, "PIN must be set before fingerprint management!");
  EXPECT_TRUE(fido_.Calls().empty());
}

TEST_F(FingerprintFlowTest, VerificationMethodFollowsPinAndFingerprints) {
  struct Case {
    const char* name;
    uint8_t pinSet, enrolled;
    uint32_t retries;
    std::vector<VerifyChoice> choices;
    std::vector<std::string> expectedLog;
    bool unlocked;
  };
  // The columns are PIN set, fingerprints enrolled, and the fingerprint tries the key reports. In
  // the last row both methods exist but the tries are 0, so the user is not offered a choice and
  // goes straight to the PIN.
  const Case cases[] = {
      {"PIN only", 1, 0, 8, {}, {"AskPin"}, true},
      {"both: the user picks the finger", 1, 1, 8, {VerifyChoice::Fingerprint},
       {"ChooseVerification", "Prompt 1"}, true},
      {"both: the choice closed", 1, 1, 8, {VerifyChoice::None}, {"ChooseVerification"}, false},
      {"both, fingerprints locked: PIN", 1, 1, 0, {}, {"AskPin"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompts_.log.clear();
    // A token left by the row before would make the verification unnecessary, and the expected log
    // would not appear.
    token_.Forget();
    session_.info.pinSet = c.pinSet;
    session_.info.fingerprintEnrolled = c.enrolled;
    session_.info.newBioApi = 0;
    fido_.infoRetries = c.retries;
    prompts_.choices.assign(c.choices.begin(), c.choices.end());
    // Every row gets a PIN and a good finger result, whether it uses them or not; the log shows
    // which one was really asked for.
    prompts_.pins = {std::string("1234")};
    prompts_.promptResults = {0};
    const PageUpdate update = Flow().Continue(PageView::Locked);
    EXPECT_EQ(prompts_.log, c.expectedLog);
    EXPECT_EQ(update.view == PageView::Unlocked, c.unlocked);
    // The page may unlock only together with a token: a closed choice gives neither.
    EXPECT_EQ(token_.Held(), c.unlocked);
  }
}

TEST_F(FingerprintFlowTest, PinVerificationFailuresShowTheirTexts) {
  struct Case {
    uint32_t result;
    const char* text;
  };
  // The blocked result has to stay last. It marks the record as blocked, after which the flow
  // stops asking for a PIN and the other rows could not be reached.
  const Case cases[] = {{0x31, "PIN is invalid!"},
                        {0x34, "PIN has failed more than 3 times,please unplug and try again!"},
                        {0x01, "Operation failed!"},
                        {0x32, "PIN has been blocked!"}};
  session_.info.pinSet = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    prompts_.notices.clear();
    fido_.tokenResult = c.result;
    prompts_.pins = {std::string("1234")};
    EXPECT_FALSE(Flow().Continue(PageView::Locked).view.has_value());
    ASSERT_EQ(prompts_.notices.size(), 1u);
    EXPECT_EQ(prompts_.notices[0].title, "Error");
    EXPECT_EQ(prompts_.notices[0].text, c.text);
    EXPECT_FALSE(token_.Held());
  }
  EXPECT_EQ(session_.info.pinBlocked, 1);
  // Blocked now: no PIN is asked for any more.
  prompts_.log.clear();
  Flow().Continue(PageView::Locked);
  EXPECT_EQ(prompts_.log, (std::vector<std::string>{"Show PIN has been blocked!"}));
}

TEST_F(FingerprintFlowTest, ContinueOnANewKeyReadsTheListWithTheToken) {
  session_.info.pinSet = 1;
  // The template is given to the fake key alone and the record stays empty, so the count of 1
  // below can only come from reading the key.
  fido_.AddTemplate(1, "thumb");
  prompts_.pins = {std::string("1234")};
  const PageUpdate update = Flow().Continue(PageView::Locked);
  EXPECT_EQ(update.view, PageView::Unlocked);
  EXPECT_TRUE(update.refreshList);
  EXPECT_EQ(session_.info.fingerprintCount, 1);
  EXPECT_EQ(EntryName(session_.info, 0), "thumb");
  EXPECT_EQ(fido_.Calls().back(), "FpEnumerate token 16");
}

TEST_F(FingerprintFlowTest, OnANewKeyTheUnlockedPageAsksBeforeVerifying) {
  session_.info.pinSet = 1;
  // No token is given, so a confirmed delete still has to verify the user.
  ListOnRecord({{1, "a"}});
  prompts_.choices = {VerifyChoice::Pin};
  // The first run declines the delete question itself and ends there, with one question asked. The
  // second run accepts it and declines the notice that follows, which makes three in all, the
  // notice being at index 2.
  prompts_.answers = {false};
  EXPECT_FALSE(Flow().Delete(0, PageView::Unlocked).refreshList);
  // The delete question, then the notice.
  ASSERT_EQ(prompts_.questions.size(), 1u);
  prompts_.answers = {true, false};
  Flow().Delete(0, PageView::Unlocked);
  ASSERT_EQ(prompts_.questions.size(), 3u);
  const Question& notice = prompts_.questions[2];
  EXPECT_EQ(notice.title, "Verify Fingerprint");
  EXPECT_EQ(notice.text, "You haven't verify yourself yet!\r\nPlease verify your fingerprint for further operation.");
  EXPECT_FALSE(notice.icon);
  EXPECT_EQ(notice.okLabel, "Continue");
  EXPECT_EQ(notice.cancelLabel, "Cancel");
  // Over both runs the key was only asked for its information; nothing was removed.
  EXPECT_EQ(fido_.Calls(), (std::vector<std::string>{"FpGetInfo"}));
}

TEST_F(FingerprintFlowTest, StorageFullAtThirtyFingerprints) {
  session_.info.pinSet = 1;
  for (int i = 0; i < 30; ++i) {
    // Row 0 gets identifier 29 and row 29 gets 0, so the 30 rows use up 0 to 29. Cutting the count
    // to 29 below drops the last row and frees its 0.
    session_.info.fingerprints[i].id = static_cast<uint8_t>(29 - i);
  }
  session_.info.fingerprintCount = 30;
  EXPECT_FALSE(Flow().FreeTemplateId().has_value());
  Flow().Add(PageView::Unlocked);
  ASSERT_EQ(prompts_.notices.size(), 1u);
  EXPECT_EQ(prompts_.notices[0].title, "Add Fingerprint");
  EXPECT_EQ(prompts_.notices[0].text, "Fingerprint storage is full!");
  EXPECT_TRUE(prompts_.prompts.empty());
  // 29 rows using 29 down to 1: identifier 0 is free.
  session_.info.fingerprintCount = 29;
  EXPECT_EQ(Flow().FreeTemplateId(), 0);
  // A gap among the rows is taken first.
  session_.info.fingerprints[3].id = 0;  // 26 is no longer used
  EXPECT_EQ(Flow().FreeTemplateId(), 26);
}

TEST_F(FingerprintFlowTest, AddOnAnOlderKeyAsksANameAndRereadsTheList) {
  session_.info.newBioApi = 0;
  session_.info.pinSet = 1;
  // Identifiers 0 and 2 are taken, so the new template must get 1. The number handed to the name
  // question is a different thing: the two on record plus one, 3.
  ListOnRecord({{0, "index"}, {2, "ring"}});
  GiveToken();
  prompts_.names = {std::string("thumb")};
  prompts_.promptResults = {0};
  // The scripted prompt enrols nothing, so the result is placed in the fake key beforehand; the
  // record learns of it only through the reread.
  fido_.AddTemplate(1, "thumb");  // what the key lists after the enrolment
  const PageUpdate update = Flow().Add(PageView::Unlocked);
  EXPECT_EQ(prompts_.fingerprintNumbers, (std::vector<int>{3}));
  ASSERT_EQ(prompts_.prompts.size(), 1u);
  EXPECT_EQ(prompts_.prompts[0].mode, PromptMode::EnrollFinger);
  EXPECT_EQ(prompts_.prompts[0].templateId, 1);
  EXPECT_EQ(prompts_.prompts[0].name, "thumb");
  EXPECT_TRUE(update.refreshList);
  EXPECT_TRUE(update.focusList);
  EXPECT_EQ(session_.info.fingerprintCount, 3);
  // The busy flag has to be cleared when the operation ends, since a page still marked busy
  // ignores later operations such as the test.
  EXPECT_FALSE(session_.operationBusy.load());

  // A cancelled or empty name ends the add.
  for (std::optional<std::string> name : {std::optional<std::string>(), std::optional<std::string>("")}) {
    prompts_.names = {name};
    Flow().Add(PageView::Unlocked);
    // Still the one prompt of the first add: without a name no enrolment is started.
    EXPECT_EQ(prompts_.prompts.size(), 1u);
  }
}

// An enrolment that did not end well may still have left a template in the
// key (the host stopped waiting, a cancel came too late): the page shows
// what the key holds, where it can list without asking the user again.
TEST_F(FingerprintFlowTest, AFailedAddRereadsTheListWhereItCan) {
  session_.info.newBioApi = 0;
  session_.info.pinSet = 1;
  ListOnRecord({{0, "index"}});
  GiveToken();
  prompts_.names = {std::string("Slow")};
  prompts_.promptResults = {-1};
  // The record has one entry and the key two, so the count of 2 below proves the reread, although
  // the prompt returned a failure.
  fido_.AddTemplate(1, "Slow");  // stored by the key all the same
  const PageUpdate update = Flow().Add(PageView::Unlocked);
  EXPECT_TRUE(update.refreshList);
  ASSERT_EQ(session_.info.fingerprintCount, 2);
  EXPECT_STREQ(session_.info.fingerprints[1].name, "Slow");
  EXPECT_EQ(session_.info.fingerprintEnrolled, 1);
  EXPECT_FALSE(session_.operationBusy.load());
}

TEST_F(FingerprintFlowTest, FirstFingerprintOfANewKeyWithoutPinIsListedLocally) {
  // The fake key holds no template here, so the row checked below is made by the flow itself, with
  // a default name and identifier 1.
  prompts_.promptResults = {0};
  const PageUpdate update = Flow().Add(PageView::Unlocked);
  EXPECT_TRUE(prompts_.fingerprintNumbers.empty()) << "no name is asked on a new key";
  ASSERT_EQ(prompts_.prompts.size(), 1u);
  EXPECT_FALSE(prompts_.prompts[0].pinSet);
  EXPECT_TRUE(prompts_.prompts[0].newBioApi);
  EXPECT_TRUE(update.refreshList);
  EXPECT_EQ(session_.info.fingerprintCount, 1);
  EXPECT_EQ(session_.info.fingerprintEnrolled, 1);
  EXPECT_EQ(EntryName(session_.info, 0), "FingerPrint00");
  EXPECT_EQ(session_.info.fingerprints[0].id, 1);
}

TEST_F(FingerprintFlowTest, TestKeepsReplacesOrForgetsTheToken) {
  session_.info.pinSet = 1;
  ListOnRecord({{1, "a"}});
  struct Case {
    int result;
    bool held;
  };
  // A prompt result of 1 drops the token, while -1 and 0 leave one held. Only Held() is checked,
  // not which bytes the token has.
  for (const Case c : {Case{-1, true}, Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.result);
    // Needed in every round, because the last case leaves no token behind.
    GiveToken();
    prompts_.promptResults = {c.result};
    Flow().Test();
    EXPECT_EQ(token_.Held(), c.held);
  }
  fido_.infoRetries = 0;
  Flow().Test();
  EXPECT_EQ(prompts_.notices.back().text, "Fingerprint has been locked!");
  // A busy page ignores the test.
  session_.operationBusy.store(true);
  const size_t prompts = prompts_.prompts.size();
  // With tries available again, the lock can no longer be what stops the test; only the busy flag
  // can.
  fido_.infoRetries = 8;
  Flow().Test();
  EXPECT_EQ(prompts_.prompts.size(), prompts);
}

TEST_F(FingerprintFlowTest, RenameSkipsSameOrEmptyAndRefusesTooLongNames) {
  session_.info.pinSet = 1;
  ListOnRecord({{1, "thumb"}});
  GiveToken();
  Flow().Rename(0, "thumb", PageView::Unlocked);
  Flow().Rename(0, "", PageView::Unlocked);
  EXPECT_TRUE(fido_.Calls().empty());

  // The limit counts bytes, not characters. The euro sign takes 3 bytes in UTF-8, so 11 + 7 * 3 =
  // 32 is accepted with only 18 characters, and one more letter makes 33.
  Flow().Rename(0, std::string(11, 'x') + "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
                PageView::Unlocked);  // 32 bytes: fits
  EXPECT_EQ(prompts_.notices.size(), 0u);
  Flow().Rename(0, std::string(12, 'x') + "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
                PageView::Unlocked);  // 33 bytes
  ASSERT_EQ(prompts_.notices.size(), 1u);
  EXPECT_EQ(prompts_.notices[0].title, "Change alias");
  EXPECT_EQ(prompts_.notices[0].text, "Change alias failed!");
  EXPECT_EQ(fido_.Calls().size(), 2u) << "the set-name and the list of the first rename only";

  // Here the name is acceptable and the key refuses it; the user sees the same text as for a name
  // that is too long.
  fido_.setNameResult = 0x35;
  Flow().Rename(0, "index", PageView::Unlocked);
  EXPECT_EQ(prompts_.notices.back().text, "Change alias failed!");
}

TEST_F(FingerprintFlowTest, DeleteAsksAndRefusesTheLastFingerprintWithoutPin) {
  ListOnRecord({{1, "thumb"}});
  // With no PIN on record, the single fingerprint is the only way left to verify the user. The
  // refusal comes after the question was accepted and before any call to the key.
  session_.info.newBioApi = 0;
  prompts_.answers = {true};
  Flow().Delete(0, PageView::Unlocked);
  ASSERT_EQ(prompts_.questions.size(), 1u);
  EXPECT_EQ(prompts_.questions[0].title, "Delete fingerprint");
  EXPECT_EQ(prompts_.questions[0].text, "\nDo you want to delete \"thumb\"?");
  EXPECT_TRUE(prompts_.questions[0].icon);
  EXPECT_EQ(prompts_.notices.back().text, "When PIN is not set, the last fingerprint cannot be deleted!");
  EXPECT_TRUE(fido_.Calls().empty());

  session_.info.pinSet = 1;
  GiveToken();
  prompts_.answers = {true};
  const PageUpdate update = Flow().Delete(0, PageView::Unlocked);
  EXPECT_TRUE(update.refreshList);
  EXPECT_EQ(session_.info.fingerprintCount, 0);
  EXPECT_EQ(session_.info.fingerprintEnrolled, 0);
  // Template 1, with the 3-byte token from GiveToken. The removal must be the first call, and the
  // emptied record also clears the enrolled mark.
  EXPECT_EQ(fido_.Calls().front(), "FpRemove 1 token 3");
}

// The key pulled at each wait of each operation in turn (and, apart,
// another key arriving in its place): after it the flow makes no key call,
// shows no dialog, leaves the record as the window left it, holds no token
// and asks the page for nothing.
TEST(FingerprintFlowKeyPullTest, AnOperationStopsQuietlyWhenItsKeyLeavesDuringAWait) {
  // One run's complete state. A pull changes the record, the scripts and the token, so each wait
  // is tried on a new World, and List can count up from the zero of a fresh record.
  struct World {
    FakeFidoAccess fido;
    CompanionSession session;
    ScriptedPrompts prompts;
    VerificationToken token;
    FingerprintFlow Flow() { return FingerprintFlow(fido, session, prompts, token); }
    void List(std::initializer_list<std::pair<uint8_t, const char*>> entries) {
      for (const auto& [id, name] : entries) {
        vireo::EnrollmentEntry& entry = session.info.fingerprints[session.info.fingerprintCount++];
        entry.id = id;
        std::snprintf(entry.name, sizeof entry.name, "%s", name);
        fido.AddTemplate(id, name);
      }
      session.info.fingerprintEnrolled = 1;
    }
  };
  // prepare scripts answers for the whole operation, as if no pull happened. The run can then get
  // as far as whichever wait is being tried.
  struct Scenario {
    const char* name;
    std::function<void(World&)> prepare;
    std::function<PageUpdate(World&)> run;
  };
  const Scenario scenarios[] = {
      {"continue, verified by PIN", [](World& w) { w.prompts.pins = {std::string("1234")}; },
       [](World& w) { return w.Flow().Continue(PageView::Locked); }},
      {"add after a finger's verification",
       [](World& w) {
         w.List({{1, "a"}});
         w.prompts.choices = {VerifyChoice::Fingerprint};
         w.prompts.answers = {true};
         // Two prompts in a row: the first result is for the verification by finger, the second
         // for the enrolment itself.
         w.prompts.promptResults = {0, 0};
       },
       [](World& w) { return w.Flow().Add(PageView::Unlocked); }},
      {"add on an older key",
       [](World& w) {
         w.session.info.newBioApi = 0;
         w.List({{1, "a"}});
         const uint8_t bytes[3] = {1, 2, 3};
         TokenBlock block;
         block.Assign(bytes, 3);
         // The token is already held, so the waits tried here are those of the add and not of a
         // verification.
         w.token.Set(block);
         w.prompts.names = {std::string("thumb")};
         w.prompts.promptResults = {0};
       },
       [](World& w) { return w.Flow().Add(PageView::Unlocked); }},
      {"test",
       [](World& w) {
         w.List({{1, "a"}});
         w.prompts.promptResults = {0};
       },
       [](World& w) { return w.Flow().Test(); }},
      {"rename",
       [](World& w) {
         w.List({{1, "a"}, {2, "b"}});
         w.prompts.choices = {VerifyChoice::Pin};
         w.prompts.pins = {std::string("1234")};
       },
       [](World& w) { return w.Flow().Rename(0, "new", PageView::Locked); }},
      {"delete",
       [](World& w) {
         w.List({{1, "a"}, {2, "b"}});
         // This answers the delete question; the verification that follows takes the PIN path.
         w.prompts.answers = {true};
         w.prompts.choices = {VerifyChoice::Pin};
         w.prompts.pins = {std::string("1234")};
       },
       [](World& w) { return w.Flow().Delete(1, PageView::Locked); }},
  };
  for (const Scenario& scenario : scenarios) {
    for (bool another : {false, true}) {
      int pulls = 0;
      // Moves the pull one wait later each time. Once the operation finishes before reaching wait
      // number `at`, it has no more waits to try and the loop ends; 20 is just an upper bound.
      for (int at = 1; at < 20; ++at) {
        SCOPED_TRACE(std::string(scenario.name) + (another ? ", another key arrives" : ", key pulled") +
                     " at wait " + std::to_string(at));
        World w;
        w.session.handle.store(5);
        w.session.info.pathLength = 4;
        w.session.info.pinSet = 1;
        w.session.info.fingerprintCapable = 1;
        w.session.info.newBioApi = 1;
        scenario.prepare(w);
        // The callback drops the token, so the Held() check below catches a flow that stores a new
        // one after its key has left.
        lumo::test::KeyPull pull(w.session, w.prompts, w.fido, at, another, [&w] { w.token.Forget(); });
        const PageUpdate update = scenario.run(w);
        if (!pull.Pulled()) break;
        ++pulls;
        // front() on an empty list is not reached: the text after << is evaluated only when the
        // expectation fails, and then the list has an entry.
        EXPECT_TRUE(pull.CallsAfter().empty()) << pull.CallsAfter().front();
        EXPECT_TRUE(pull.DialogsAfter().empty()) << pull.DialogsAfter().front();
        EXPECT_TRUE(pull.RecordAsLeft());
        EXPECT_FALSE(w.token.Held());
        EXPECT_FALSE(update.refreshList);
        EXPECT_FALSE(update.view.has_value());
        EXPECT_FALSE(update.focusList);
        EXPECT_FALSE(w.session.operationBusy.load());
      }
      // Without this, a scenario that ended before its first wait would pass with nothing checked.
      EXPECT_GE(pulls, 2) << scenario.name;
    }
  }
}

TEST(VerificationTokenTest, ForgottenAfterThirtySecondsWithoutActivity) {
  // Atomic because the token's own thread reads this clock while the test moves it. It is declared
  // before the token, and so outlives it.
  std::atomic<int64_t> seconds{0};
  const auto start = std::chrono::steady_clock::now();
  VerificationToken token([&] { return start + std::chrono::seconds(seconds.load()); });
  TokenBlock block;
  const uint8_t bytes[2] = {9, 9};
  block.Assign(bytes, 2);
  token.Set(block);
  // The token's thread is not started yet, so the expiry happens only where the test calls it and
  // both sides of the limit can be checked exactly.
  seconds = 29;
  token.ExpireIfIdle();
  EXPECT_TRUE(token.Held());
  token.MarkActivity();  // the 30 seconds start again
  // 58 s after the start but only 29 s after the activity at 29, so the token must stay.
  seconds = 58;
  token.ExpireIfIdle();
  EXPECT_TRUE(token.Held());

  // The thread sees the time pass.
  token.Start();
  // 59 - 29 = 30, so the limit itself already counts as expired.
  seconds = 59;
  // Measured on the real clock, as the injected one stands still; it keeps a thread that never
  // expires the token from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (token.Held() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(token.Held());
  // Copying from a forgotten token gives an empty block, with no byte of the old value in front.
  TokenBlock copy;
  token.CopyTo(copy);
  EXPECT_EQ(copy.length, 0u);
  EXPECT_EQ(copy.bytes[0], 0);
}

}  // namespace
