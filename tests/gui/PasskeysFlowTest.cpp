// The passkeys view's decisions without a display: verification by PIN,
// the list grouped by website, deletion after a confirmation, and what is
// said when the key refuses, against a scripted key and scripted dialogs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "companion/logic/PasskeysFlow.h"
#include "gui/FidoFakes.h"

using namespace vireo::lumo;
using lumo::test::FakeFidoAccess;
using lumo::test::ScriptedPrompts;

namespace {

// Holds everything a flow works on, apart from the gtest class, so that RefusalsAreSaid can build
// a new one for each case while the other tests inherit one. The passkeys cover three shapes of
// name: a display name that differs from the user name, one that equals it, and an empty one.
struct Rig {
  Rig() {
    session_.handle.store(5);
    session_.info.pathLength = 4;
    session_.info.pinSet = 1;
    fido_.AddPasskey("example.com", "alice", "Alice", "id-alice");
    fido_.AddPasskey("example.com", "bob", "bob", "id-bob");
    fido_.AddPasskey("example.org", "carol", "", "id-carol");
  }
  // Each call gives a new flow over the same members, so whatever must last from Open to Delete
  // has to lie in token_, model_ or session_.
  PasskeysFlow Flow() { return PasskeysFlow(fido_, session_, prompts_, token_, model_); }

  FakeFidoAccess fido_;
  CompanionSession session_;
  ScriptedPrompts prompts_;
  VerificationToken token_;
  PasskeysModel model_;
};

class PasskeysFlowTest : public ::testing::Test, protected Rig {};

TEST_F(PasskeysFlowTest, OpenAsksThePinOnceAndListsGroupedByWebsite) {
  // One PIN is queued for both openings in this test.
  prompts_.pins.push_back("1234");
  ASSERT_TRUE(Flow().Open());
  // The whole sequence is compared, so an extra, missing or reordered key call fails: the
  // credential form is asked for before the PIN is spent, and the listing uses the token.
  EXPECT_EQ(fido_.Calls(), (std::vector<std::string>{"CredentialForm", "GetCredentialToken 1234",
                                                     "ListCredentials token 32"}));
  EXPECT_EQ(prompts_.keyCalls, 3) << "every key call goes through the off-thread runner";
  EXPECT_TRUE(token_.Held());

  const std::vector<PasskeyRow> rows = PasskeyRows(model_.list);
  ASSERT_EQ(rows.size(), 5u);
  // Heading flag, credential index, text. The index counts passkeys, not rows: carol is in row 4
  // but is credential 2, and headings carry -1. A display name is added in brackets only where it
  // says more, so "bob"/"bob" and "carol"/"" show the user name alone.
  const std::vector<std::tuple<bool, int, std::string>> expected = {
      {true, -1, "example.com"}, {false, 0, "alice (Alice)"}, {false, 1, "bob"},
      {true, -1, "example.org"}, {false, 2, "carol"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].heading, std::get<0>(expected[i])) << i;
    EXPECT_EQ(rows[i].credential, std::get<1>(expected[i])) << i;
    EXPECT_EQ(rows[i].text, std::get<2>(expected[i])) << i;
  }
  EXPECT_EQ(rows[2].accessible, "Passkey of bob at example.com");
  EXPECT_EQ(PasskeyCountsText(model_.list), "3 passkeys saved, room for 22 more");

  // A second opening within the token's life asks nothing.
  ASSERT_TRUE(Flow().Open());
  EXPECT_EQ(prompts_.log.size(), 1u);
  EXPECT_EQ(fido_.Calls().back(), "ListCredentials token 32");
}

TEST_F(PasskeysFlowTest, DeleteRemovesExactlyTheConfirmedOne) {
  prompts_.pins.push_back("1234");
  ASSERT_TRUE(Flow().Open());

  // The argument of Delete is the credential index, so 1 is bob, although he stands in row 2 of
  // the grouped list.
  prompts_.answers.push_back(false);  // the user declines first
  EXPECT_FALSE(Flow().Delete(1));
  EXPECT_EQ(model_.list.credentials.size(), 3u);

  prompts_.answers.push_back(true);
  EXPECT_TRUE(Flow().Delete(1));
  ASSERT_EQ(prompts_.questions.size(), 2u);
  EXPECT_EQ(prompts_.questions[1].title, "Delete passkey");
  EXPECT_NE(prompts_.questions[1].text.find("bob at example.com"), std::string::npos);
  EXPECT_EQ(prompts_.questions[1].okLabel, "Delete");
  const std::vector<std::string> calls = fido_.Calls();
  // Each entry also carries the id and the token, so entries are matched by prefix; rfind from
  // position 0 can match only at the start.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("DeleteCredential", 0) == 0; }),
            1);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DeleteCredential id-bob token 32"), calls.end());
  ASSERT_EQ(model_.list.credentials.size(), 2u) << "the list is read again";
  EXPECT_EQ(model_.list.credentials[0].userName, "alice");
  // Indexes shift after a deletion: carol was 2 and is now 1, so an index taken before it must not
  // be used again.
  EXPECT_EQ(model_.list.credentials[1].userName, "carol");
  EXPECT_EQ(PasskeyCountsText(model_.list), "2 passkeys saved, room for 23 more");
  EXPECT_TRUE(prompts_.notices.empty());
}

TEST_F(PasskeysFlowTest, AnExpiredTokenIsAskedForAgainBeforeDeleting) {
  auto now = std::chrono::steady_clock::now();
  // The lambda holds `now` by reference, so moving the local variable moves the token's clock. It
  // is set before Open so that the token's whole life is measured on it.
  token_.SetClock([&] { return now; });
  prompts_.pins.push_back("1234");
  ASSERT_TRUE(Flow().Open());
  now += VerificationToken::kIdleLimit + std::chrono::seconds(1);
  token_.ExpireIfIdle();
  ASSERT_FALSE(token_.Held());

  prompts_.answers.push_back(true);
  prompts_.pins.push_back("1234");
  EXPECT_TRUE(Flow().Delete(0));
  // The confirmation comes before the PIN, so the user agrees to the deletion before being asked
  // to verify again.
  EXPECT_EQ(prompts_.log, (std::vector<std::string>{"AskPin", "Ask Delete passkey", "AskPin"}));
}

// What the user is told when the key cannot go on, and that nothing is
// deleted or listed then.
TEST_F(PasskeysFlowTest, RefusalsAreSaid) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    const char* says;
  };
  // Each case changes one thing in a rig that would otherwise open, so the notice can be traced to
  // that change.
  const std::vector<Case> cases = {
      {"no PIN", [](Rig& t) { t.session_.info.pinSet = 0; }, kPasskeysPinFirstText},
      {"PIN blocked", [](Rig& t) { t.session_.info.pinBlocked = 1; }, "PIN has been blocked!"},
      {"no credential management",
       [](Rig& t) { t.fido_.credentialForm = vireo::CredentialManagementForm::None; },
       kPasskeysUnsupportedText},
      {"wrong PIN", [](Rig& t) { t.fido_.tokenResult = 0x31; }, "PIN is invalid!"},
      {"listing fails", [](Rig& t) { t.fido_.listResult = 0x33; }, kPasskeysReadFailedText},
  };
  for (const Case& c : cases) {
    // A new rig per case keeps notices, calls and a held token from reaching the next one.
    Rig t;
    t.prompts_.pins.push_back("1234");
    c.arrange(t);
    EXPECT_FALSE(t.Flow().Open()) << c.name;
    // This also guards the index below. A failed ASSERT leaves the whole test, so later cases
    // would not run.
    ASSERT_EQ(t.prompts_.notices.size(), 1u) << c.name;
    EXPECT_EQ(t.prompts_.notices[0].text, c.says) << c.name;
    EXPECT_FALSE(t.model_.read) << c.name;
    const std::vector<std::string> calls = t.fido_.Calls();
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                             [](const std::string& call) { return call.rfind("DeleteCredential", 0) == 0; }))
        << c.name;
  }
}

TEST_F(PasskeysFlowTest, AFailedDeleteSaysSoAndShowsWhatTheKeyHolds) {
  prompts_.pins.push_back("1234");
  ASSERT_TRUE(Flow().Open());
  // Set after Open, so that the list is read normally and just the deletion meets the refusal.
  fido_.deleteResult = 0x27;  // refused on the key
  prompts_.answers.push_back(true);
  EXPECT_FALSE(Flow().Delete(2));
  ASSERT_EQ(prompts_.notices.size(), 1u);
  EXPECT_EQ(prompts_.notices[0].text, kDeletePasskeyFailedText);
  EXPECT_EQ(model_.list.credentials.size(), 3u);
}

TEST_F(PasskeysFlowTest, AKeyThatLeftDuringTheConfirmationIsLeftAlone) {
  prompts_.pins.push_back("1234");
  ASSERT_TRUE(Flow().Open());
  prompts_.answers.push_back(true);
  // Installed after Open, so that opening still sees handle 5 and the handle becomes 0 only during
  // the deletion.
  prompts_.afterWait = [&] { session_.handle.store(0); };
  EXPECT_FALSE(Flow().Delete(0));
  const std::vector<std::string> calls = fido_.Calls();
  EXPECT_EQ(std::find_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.rfind("DeleteCredential", 0) == 0; }),
            calls.end());
  // A key that has gone ends the deletion silently: Delete returns false, but no failure is
  // announced.
  EXPECT_TRUE(prompts_.notices.empty());
}

}  // namespace
