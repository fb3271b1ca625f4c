// The one-time-password pages' decisions, without a display: the TOTP
// list (paging, layout, refresh merging, countdowns, search, clicks), the
// HOTP page's save and the add-account dialog's checks and QR import.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "companion/logic/AddAccountFlow.h"
#include "companion/logic/HotpFlow.h"
#include "companion/logic/TotpList.h"
#include "support/Result.h"

using namespace vireo::lumo;
using vireo::OTPAccount;
using vireo::OTPAccountList;

namespace {

// The defaults describe a six-digit, 30-second TOTP account without touch and without a code. The
// tests fill the fields by position, so their order matters: {"vpn", "touch", "", 30, 1} is a
// touch account and {"bank", "hotp", "", 1, 0, 0} a counter account.
struct AccountSpec {
  const char* issuer;
  const char* name;
  const char* code = "";
  int period = 30;
  int touch = 0;
  int isTotp = 1;
  int digits = 6;
};

// The account starts zeroed and strncpy copies at most size - 1 bytes, so the last byte stays 0
// and even a cut text is terminated.
OTPAccount MakeAccount(const AccountSpec& spec) {
  OTPAccount account{};
  std::strncpy(account.issuer, spec.issuer, sizeof account.issuer - 1);
  std::strncpy(account.name, spec.name, sizeof account.name - 1);
  std::strncpy(account.code, spec.code, sizeof account.code - 1);
  account.isTotp = spec.isTotp;
  // Counter accounts get period 1 whatever the spec says, the same value SettingsFrom yields when
  // the type is switched to counter.
  account.period = spec.isTotp ? spec.period : 1;
  account.touch = spec.touch;
  account.digits = spec.digits;
  account.algorithm = 1;
  return account;
}

std::unique_ptr<OTPAccountList> MakeList(const std::vector<AccountSpec>& specs) {
  auto list = std::make_unique<OTPAccountList>();
  // Appending through count relies on a new list starting at 0.
  for (const AccountSpec& spec : specs) list->accounts[list->count++] = MakeAccount(spec);
  return list;
}

// n accounts named a00, a01, ... (already in sort order).
std::unique_ptr<OTPAccountList> Numbered(int n) {
  auto list = std::make_unique<OTPAccountList>();
  for (int i = 0; i < n; ++i) {
    char name[8];
    // The two-digit padding keeps text order equal to number order up to a99. Without it a10 would
    // sort before a2, and the tests that expect a given name on a given card would fail.
    std::snprintf(name, sizeof name, "a%02d", i);
    list->accounts[list->count++] = MakeAccount({"", name, "111111"});
  }
  return list;
}

// A list whose page holds `perPage` cards, with a key connected and `list`
// loaded.
TotpList Loaded(const OTPAccountList& list, int perPage) {
  TotpList totp;
  CardLayout layout;
  // Just the page size is set. The tests that use this helper check paging, selection and codes,
  // not card rectangles.
  layout.cardsPerPage = perPage;
  totp.ApplyLayout(layout);
  totp.SetConnected(true);
  // Callers often pass a temporary list that ends with their statement, so whatever totp shows
  // afterwards has to be its own copy.
  totp.Reload(list);
  return totp;
}

// Compares the name alone, byte for byte, and ignores the issuer. It returns null when nothing
// matches, and the tests dereference the result directly, so they ask for names they have put in.
// The pointer leads into the given list and is good only while that list is unchanged.
const OTPAccount* Named(const OTPAccountList& list, const char* name) {
  for (int i = 0; i < list.count; ++i) {
    if (std::strcmp(list.accounts[i].name, name) == 0) return &list.accounts[i];
  }
  return nullptr;
}

// Page numbers start at 0 and card numbers at 1. On page 1 with six per page, card 1 is account 1
// x 6 + 0, which is a06, and card 2 has no account and gives null.
TEST(TotpListTest, SevenAccountsAtSixPerPage) {
  TotpList list = Loaded(*Numbered(7), 6);
  PageControls controls = list.Controls();
  EXPECT_EQ(controls.visibleCards, 6);
  EXPECT_TRUE(controls.pagingShown);
  EXPECT_FALSE(controls.previousEnabled);
  EXPECT_TRUE(controls.nextEnabled);
  list.NextPage();
  controls = list.Controls();
  EXPECT_EQ(list.PageIndex(), 1);
  EXPECT_EQ(controls.visibleCards, 1);
  EXPECT_TRUE(controls.previousEnabled);
  EXPECT_FALSE(controls.nextEnabled);
  EXPECT_STREQ(list.CardAccount(1)->name, "a06");
  EXPECT_EQ(list.CardAccount(2), nullptr);
  list.NextPage();  // nothing follows
  EXPECT_EQ(list.PageIndex(), 1);
}

// Page 1 starts at account 6, and once the seventh account is gone nothing is left there, so the
// page index falls back to 0. Six accounts fit on one page, which hides the paging buttons, and
// the cleared selection hides copy and delete.
TEST(TotpListTest, DeletingTheOnlyCardOfTheLastPageStepsBack) {
  TotpList list = Loaded(*Numbered(7), 6);
  list.NextPage();
  list.Click(1);
  ASSERT_EQ(list.Selected(), 1);
  const auto selected = list.SelectedAccount();
  ASSERT_TRUE(selected);
  list.RemoveAccount(*selected);
  EXPECT_EQ(list.PageIndex(), 0);
  EXPECT_EQ(list.Selected(), 0);
  const PageControls controls = list.Controls();
  EXPECT_EQ(controls.visibleCards, 6);
  EXPECT_FALSE(controls.pagingShown);
  EXPECT_FALSE(controls.copyDeleteShown);
}

TEST(TotpListTest, DeletingTheLastAccountShowsNoAccounts) {
  TotpList list = Loaded(*MakeList({{"x", "only", "123456"}}), 6);
  list.Click(1);
  list.RemoveAccount(*list.SelectedAccount());
  EXPECT_STREQ(list.Controls().emptyText, kNoAccountsText);
  EXPECT_FALSE(list.Controls().copyDeleteShown);
}

TEST(TotpListTest, LayoutHoldsThirtyCardsAtMost) {
  struct Case {
    int width, height, columns, rows;
  };
  const int w = 208, h = 83;
  // The cases set aside 40 pixels of width and 120 of height before counting whole cards. For 330
  // x 530 that leaves 290 / 208 = 1 column and 410 / 83 = 4 rows. At 1180 x 795 the height would
  // take 675 / 83 = 8 rows, but the limit is 6.
  const Case cases[] = {
      {5 * w + 40, 6 * h + 120, 5, 6},     // exactly fits 5 x 6
      {1180, 795, 5, 6},                   // the largest window: still 30
      {330, 530, 1, 4},                    // the window's first size
      {2 * w + 40, 3 * h + 120 - 1, 2, 2}, // a pixel short of a third row
  };
  for (const Case& c : cases) {
    const CardLayout layout = ComputeCardLayout(c.width, c.height, w, h);
    EXPECT_EQ(layout.columns, c.columns) << c.width << "x" << c.height;
    EXPECT_EQ(layout.rows, c.rows) << c.width << "x" << c.height;
    EXPECT_EQ(layout.cardsPerPage, c.columns * c.rows);
  }
  // Card 7 of a 5 x 6 page (second row, second column).
  const CardLayout layout = ComputeCardLayout(1180, 795, w, h);
  // Leftover space is shared among one more gap than there are cards: (1180 - 1040 - 30) / 6 = 18
  // across and (795 - 498 - 140) / 7 = 22 down. Card 7 is therefore at x 18 + 226 + 15 = 259 and y
  // 22 + 105 + 80 = 207.
  const int gap = (1180 - w * 5 - 30) / 6;
  const int vgap = (795 - h * 6 - 140) / 7;
  EXPECT_EQ(layout.cards[6], (CardRect{gap + (w + gap) + 15, vgap + (h + vgap) + 80, w, h}));
  // The last column must still end inside the window: 937 + 208 = 1145.
  EXPECT_LT(layout.cards[29].x + w, 1180);
}

TEST(TotpListTest, ChangeOfCardsPerPageGoesBackToTheFirstPageOfTheWholeList) {
  TotpList list = Loaded(*Numbered(40), 6);
  // Matches a00 to a09, ten accounts on two pages, so the list is in search mode, on page 1 and
  // has a selected card when the layout changes. All three have to be reset.
  list.Search("A0");
  list.NextPage();
  list.Click(2);
  CardLayout layout;
  layout.cardsPerPage = 30;
  // The return value tells whether the page size changed, which is also the condition for the
  // reset. Repeating the same layout returns false.
  EXPECT_TRUE(list.ApplyLayout(layout));
  EXPECT_EQ(list.Mode(), ListMode::Whole);
  EXPECT_EQ(list.PageIndex(), 0);
  EXPECT_EQ(list.Selected(), 0);
  EXPECT_EQ(list.Controls().visibleCards, 30);
  EXPECT_FALSE(list.ApplyLayout(layout));  // same size: nothing changes
}

TEST(TotpListTest, BoundaryRefreshesByTheSecond) {
  struct Case {
    uint64_t last, now;
    std::optional<RefreshKind> due;
  };
  // A boundary is due if it lies after last and no later than now, so the step from 1048 to 1051
  // still finds 1050, and 1050 to 1050 covers nothing. A last of 0 means no earlier tick: now is
  // then tested alone, or the first tick would find a boundary somewhere in the huge span.
  const Case cases[] = {
      {1000, 1001, std::nullopt},
      {1019, 1020, RefreshKind::Minute},      // 1020 = 17 x 60
      {1049, 1050, RefreshKind::HalfMinute},  // 1050 mod 60 = 30
      {1048, 1051, RefreshKind::HalfMinute},  // a late timer does not miss it
      {1018, 1021, RefreshKind::Minute},
      {0, 1050, RefreshKind::HalfMinute},     // the first tick
      {0, 1051, std::nullopt},
      {1050, 1050, std::nullopt},             // a second tick within the boundary's second
      {1020, 1020, std::nullopt},
      {1051, 1050, RefreshKind::HalfMinute},  // a clock that went back looks at now alone
  };
  for (const Case& c : cases) EXPECT_EQ(DueRefresh(c.last, c.now), c.due) << c.last << ".." << c.now;
}

TEST(TotpListTest, SecondTickFollowsTheWallClock) {
  // From any point of a second to a few ms after the next one turns.
  struct Case {
    int msIntoSecond, wait;
  };
  // The timer aims at 5 ms past a full second. From 500 the wait is 1000 + 5 - 500 = 505, and from
  // 4 it is a whole second more, 1001, instead of a 1 ms hop. Values outside 0 to 999 are clamped
  // first: -3 counts as 0 and 1200 as 999.
  const Case cases[] = {{0, 1005}, {4, 1001}, {5, 1000}, {500, 505}, {995, 10}, {999, 6}, {-3, 1005}, {1200, 6}};
  for (const Case& c : cases) EXPECT_EQ(MsToNextSecondTick(c.msIntoSecond), c.wait) << c.msIntoSecond;
  EXPECT_EQ(kSecondTickPhaseMs, 5);
}

// At a half minute a 60-second code is still in its period, so that merge replaces just the
// 30-second account's code. The full-minute merge takes both. Neither touches the counter account,
// even though the fresh list offers a code for it, because such a code has to be fetched by the
// user.
TEST(TotpListTest, HalfMinuteRefreshOnlyForThirtySecondAccounts) {
  TotpList list = Loaded(*MakeList({{"a", "thirty", "111111", 30},
                                    {"b", "sixty", "222222", 60},
                                    {"c", "counter", "", 1, 0, 0}}),
                         6);
  const auto fresh = MakeList({{"a", "thirty", "333333", 30},
                               {"b", "sixty", "444444", 60},
                               {"c", "counter", "555555", 1, 0, 0}});
  list.Merge(*fresh, RefreshKind::HalfMinute);
  EXPECT_STREQ(Named(list.Accounts(), "thirty")->code, "333333");
  EXPECT_STREQ(Named(list.Accounts(), "sixty")->code, "222222");
  EXPECT_STREQ(Named(list.Accounts(), "counter")->code, "");
  const auto later = MakeList({{"a", "thirty", "666666", 30},
                               {"b", "sixty", "777777", 60},
                               {"c", "counter", "888888", 1, 0, 0}});
  list.Merge(*later, RefreshKind::Minute);
  EXPECT_STREQ(Named(list.Accounts(), "thirty")->code, "666666");
  EXPECT_STREQ(Named(list.Accounts(), "sixty")->code, "777777");
  EXPECT_STREQ(Named(list.Accounts(), "counter")->code, "");
}

TEST(TotpListTest, RefreshedCodesReachTheSearchResultsToo) {
  TotpList list = Loaded(*MakeList({{"GitHub", "me", "111111"}, {"other", "x", "222222"}}), 6);
  list.Search("git");
  ASSERT_EQ(list.Shown().count, 1);
  // The code shown on a card in search mode must change too, so a merge has to reach the search
  // results as well as the whole list.
  list.Merge(*MakeList({{"GitHub", "me", "999999"}}), RefreshKind::HalfMinute);
  EXPECT_STREQ(list.CardAccount(1)->code, "999999");
}

// Follows codeShown through its values: 1 while the code is visible, 2 once the countdown has run
// out, and 0 after the next Tick has reported the card as changed. CountDownCounterCodes and Tick
// share the work, and the card is redrawn as stars only after both have run.
TEST(TotpListTest, CounterCodeCountsDownFromFiveThenHides) {
  TotpList list = Loaded(*MakeList({{"bank", "hotp", "", 1, 0, 0}}), 6);
  const auto plan = list.DoubleClick(1);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->counterBased);
  EXPECT_FALSE(plan->showPressBanner);
  list.StoreFetchedCode(*plan, "755224", 1000);
  EXPECT_EQ(DisplayCode(*list.CardAccount(1)), "755 224");
  // No second plan while a code is visible. Another fetch would use up a further counter value on
  // the key.
  EXPECT_FALSE(list.DoubleClick(1));  // nothing while the code is shown
  for (int tick = 0; tick < kCounterCodeShownTicks; ++tick) {
    list.CountDownCounterCodes();
    EXPECT_EQ(list.CardAccount(1)->codeShown, 1) << tick;
    // Bits in cardChanged count from 0 while cards count from 1, so bit 0 is card 1.
    EXPECT_FALSE(list.Tick(1000 + tick).cardChanged.test(0));
  }
  EXPECT_EQ(list.CardAccount(1)->showCountdown, 0);
  list.CountDownCounterCodes();  // finds it at 0: marked for hiding
  EXPECT_EQ(list.CardAccount(1)->codeShown, 2);
  // Tick turns the mark 2 into 0 and reports the card once, which is what makes the caller redraw
  // it.
  const CountdownTick tick = list.Tick(1006);
  EXPECT_TRUE(tick.cardChanged.test(0));
  EXPECT_EQ(list.CardAccount(1)->codeShown, 0);
  EXPECT_EQ(DisplayCode(*list.CardAccount(1)), "*** ***");
}

TEST(TotpListTest, TouchCodeFetchedWithFourSecondsLeftSurvivesTheBoundary) {
  TotpList list = Loaded(*MakeList({{"vpn", "touch", "", 30, 1}}), 6);
  EXPECT_TRUE(NeedsPress(*list.CardAccount(1)));
  // The plan is a value that can be stored against more than once. The second fetch further down
  // uses it again without another double click.
  const auto plan = list.DoubleClick(1);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->counterBased);
  EXPECT_TRUE(plan->showPressBanner);
  EXPECT_EQ(plan->period, 30u);
  // 1016 mod 30 is 26, so the boundary at 1020 is 4 s away. A code fetched this late is marked
  // with nextCodeFetched, and the first merge spends the mark instead of the code. Without it the
  // code would vanish four seconds after the user pressed the key.
  list.StoreFetchedCode(*plan, "287082", 1016);  // 4 s left in the period
  EXPECT_EQ(list.CardAccount(1)->nextCodeFetched, 1);
  // The key lists touch accounts without a code.
  const auto listing = MakeList({{"vpn", "touch", "", 30, 1}});
  list.Merge(*listing, RefreshKind::HalfMinute);  // at 1020
  EXPECT_STREQ(list.CardAccount(1)->code, "287082");
  EXPECT_EQ(list.CardAccount(1)->nextCodeFetched, 0);
  // The mark is spent by now, so a listing without a code clears the card.
  list.Merge(*listing, RefreshKind::HalfMinute);  // at 1050: the code has run out
  EXPECT_STREQ(list.CardAccount(1)->code, "");
  // Fetched with time to spare, it goes at the next boundary.
  list.StoreFetchedCode(*plan, "111111", 1051);
  // 1051 mod 30 is 1, which leaves 29 s. The code gets no mark and the very next merge removes it.
  EXPECT_EQ(list.CardAccount(1)->nextCodeFetched, 0);
  list.Merge(*listing, RefreshKind::HalfMinute);
  EXPECT_STREQ(list.CardAccount(1)->code, "");
}

TEST(TotpListTest, SearchIgnoresCaseAndReportsNoHit) {
  TotpList list = Loaded(*MakeList({{"github", "alice", "123456"}, {"mail", "bob", "654321"}}), 6);
  list.Search("GITHUB");
  EXPECT_EQ(list.Mode(), ListMode::Search);
  ASSERT_EQ(list.Shown().count, 1);
  EXPECT_STREQ(list.CardAccount(1)->name, "alice");
  // A null emptyText means there are cards to show and no message is drawn.
  EXPECT_EQ(list.Controls().emptyText, nullptr);
  list.Search("b(B");  // issuer "(" name ")" is what is searched
  EXPECT_EQ(list.Shown().count, 0);
  // The second account is searched as "mail(bob)", so a query can span the bracket between issuer
  // and name.
  list.Search("l(BOB)");
  EXPECT_EQ(list.Shown().count, 1);
  list.Search("nothing");
  EXPECT_STREQ(list.Controls().emptyText, kNoAccountsFoundText);
  // An empty query ends the search and brings the whole list back; it is not treated as a search
  // that matches everything.
  list.Search("");
  EXPECT_EQ(list.Mode(), ListMode::Whole);
  EXPECT_EQ(list.Shown().count, 2);
}

// "alpha" and "Alpha" count as the same issuer, so their names decide and Y comes before z. The
// account without an issuer comes last here, where a plain comparison would have put the empty
// string first.
TEST(TotpListTest, SortedByIssuerThenNameWithoutRegardToCase) {
  TotpList list = Loaded(*MakeList({{"beta", "x"}, {"Alpha", "z"}, {"alpha", "Y"}, {"", "zed"}}), 6);
  std::vector<std::string> order;
  for (int i = 0; i < list.Accounts().count; ++i) order.push_back(list.Accounts().accounts[i].name);
  EXPECT_EQ(order, (std::vector<std::string>{"Y", "z", "x", "zed"}));
}

TEST(TotpListTest, CodesAndLinesAsDrawn) {
  struct Case {
    AccountSpec spec;
    std::string code;
  };
  // A six-digit code is split into two groups of three and an eight-digit one is left whole. The
  // stars for a missing code follow the account's digits in the same way, so a card keeps its
  // shape when the code appears.
  const Case cases[] = {
      {{"i", "n", "123456"}, "123 456"},
      {{"i", "n", "12345678", 30, 0, 1, 8}, "12345678"},
      {{"i", "n", "", 30, 1}, "*** ***"},
      {{"i", "n", "", 30, 1, 1, 8}, "********"},
      {{"i", "n", "", 1, 0, 0, 8}, "********"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayCode(MakeAccount(c.spec)), c.code) << c.spec.code;
  // The line is cut at 16 bytes: "Example(" takes 8 and leaves 8 for "alice@ex".
  EXPECT_EQ(CardLine(MakeAccount({"Example", "alice@example.com"})), "Example(alice@ex");
  // Never half a character: "ä" is two bytes and would straddle byte 16.
  EXPECT_EQ(CardLine(MakeAccount({"Bäckerei", "jürgen"})), "Bäckerei(j\xC3\xBCrge");
  // Fourteen letters and the bracket fill 15 bytes. The two-byte character would end at byte 17,
  // so it is dropped whole and the line stays at 15.
  EXPECT_EQ(CardLine(MakeAccount({"abcdefghijklmn", "\xC3\xA4"})), "abcdefghijklmn(");
  // Without an issuer the initial comes from the name. An ASCII letter is raised to upper case,
  // while the two-byte character in the next check is returned whole and unchanged.
  EXPECT_EQ(AccountInitial(MakeAccount({"", "zed"})), "Z");
  EXPECT_EQ(AccountInitial(MakeAccount({"\xC3\xA4pfel", "x"})), "\xC3\xA4");
  EXPECT_EQ(InitialColour(0), 0x7896E9u);
  EXPECT_EQ(InitialColour(1), 0xF47B07u);
}

TEST(TotpListTest, ClicksSelectCopyAndHint) {
  TotpList list = Loaded(*MakeList({{"a", "time", "123456"}, {"b", "touch", "", 30, 1}, {"c", "counter", "", 1, 0, 0}}),
                         6);
  struct Case {
    int card;
    bool copies;
    const char* banner;
  };
  // The rows run in order on one list, and each depends on the selection left by the row before.
  // They come in pairs: the first click on a card selects it, the second finds it already
  // selected. On the cards without a code, that second click sets the copy value and still shows
  // the double-click hint.
  const Case cases[] = {
      {1, false, nullptr},                      // selects
      {1, true, kBannerCopied},                 // again: copies
      {2, false, kBannerDoubleClickPress},      // touch without a code
      {2, true, kBannerDoubleClickPress},
      {3, false, kBannerDoubleClickRefresh},
      {3, true, kBannerDoubleClickRefresh},
  };
  for (const Case& c : cases) {
    const ClickOutcome outcome = list.Click(c.card);
    EXPECT_EQ(list.Selected(), c.card);
    EXPECT_EQ(outcome.copy.has_value(), c.copies) << c.card;
    // This compares pointers, not text, so Click has to return the banner constant itself. Null
    // stands for no banner.
    EXPECT_EQ(outcome.banner, c.banner) << c.card;
  }
  // Card 3 is still selected from the last row. CopySelected gives nothing for an account without
  // a code, and the caller must check for that.
  EXPECT_FALSE(list.CopySelected());  // the counter account has no code
  list.Click(1);
  EXPECT_EQ(list.CopySelected(), std::optional<std::string>("123456"));
  EXPECT_TRUE(list.Controls().copyDeleteShown);
  // A fetched counter code is copied by the first click.
  list.StoreFetchedCode(*list.DoubleClick(3), "000111", 5);
  const ClickOutcome outcome = list.Click(3);
  EXPECT_EQ(outcome.copy, std::optional<std::string>("000111"));
  EXPECT_EQ(outcome.banner, kBannerCopied);
}

// A sector counts as changed when what is due differs from what was last recorded with
// MarkSectorDrawn, so the caller has to report what it drew. A circle takes one period: 12 degrees
// a second for 30 seconds and 6 for 60.
TEST(TotpListTest, OnlyChangedSectorsAreDrawnAgain) {
  TotpList list = Loaded(*MakeList({{"a", "thirty", "123456", 30},
                                    {"b", "sixty", "123456", 60},
                                    {"c", "touch", "", 30, 1},
                                    {"d", "counter", "", 1, 0, 0}}),
                         6);
  CountdownTick tick = list.Tick(1000);
  EXPECT_EQ(tick.sectorChanged.count(), 2u);  // touch without a code and counter: no sector
  // 1005 mod 30 is 15, which makes 180 degrees, and 1005 mod 60 is 45, which makes 270.
  EXPECT_EQ(list.SectorDue(1, 1005).elapsedDegrees, (1005 % 30) * 12);
  EXPECT_EQ(list.SectorDue(2, 1005).elapsedDegrees, (1005 % 60) * 6);
  EXPECT_FALSE(list.SectorDue(3, 1005).shown);
  // Cards without a sector are recorded as well, so that a sector which is not shown also counts
  // as drawn.
  for (int card = 1; card <= 4; ++card) list.MarkSectorDrawn(card, list.SectorDue(card, 1000));
  EXPECT_TRUE(list.Tick(1000).sectorChanged.none());  // the same second: nothing to draw
  // One second on, card 1 has moved by 12 degrees and card 2 by 6, and both are due again.
  EXPECT_EQ(list.Tick(1001).sectorChanged.count(), 2u);
  list.Click(1);  // the selected card's sector has the other background
  for (int card = 1; card <= 4; ++card) list.MarkSectorDrawn(card, list.SectorDue(card, 1001));
  EXPECT_TRUE(list.Tick(1001).sectorChanged.none());
}

// A minute refresh covers the 30-second accounts as well, so it replaces a waiting half-minute one
// and is not narrowed by a later one. TakePending empties the slot, and the second call finds
// nothing.
TEST(TotpListTest, PendingRefreshesKeepTheWiderOne) {
  TotpList list;
  list.Defer(RefreshKind::HalfMinute);
  list.Defer(RefreshKind::Minute);
  list.Defer(RefreshKind::HalfMinute);
  EXPECT_EQ(list.TakePending(), RefreshKind::Minute);
  EXPECT_FALSE(list.TakePending());
}

TEST(TotpListTest, AddedAccountIsShownAmongTheSearchResults) {
  TotpList list = Loaded(*MakeList({{"a", "one", "111111"}}), 6);
  // Adding switches to search mode with the new account as the single result, while the whole list
  // grows to two. Issuer and name together identify an account, so a second add with the same pair
  // replaces the code and leaves the count alone.
  list.PutAdded(MakeAccount({"b", "two", "222222"}));
  EXPECT_EQ(list.Mode(), ListMode::Search);
  EXPECT_EQ(list.Shown().count, 1);
  EXPECT_EQ(list.Accounts().count, 2);
  list.PutAdded(MakeAccount({"b", "two", "333333"}));  // the same account replaced
  EXPECT_EQ(list.Accounts().count, 2);
  EXPECT_STREQ(Named(list.Accounts(), "two")->code, "333333");
  // The arguments are name first and then issuer, the reverse of AccountSpec.
  EXPECT_TRUE(list.ContainsAccount("two", "b"));
  EXPECT_FALSE(list.ContainsAccount("two", "B"));  // byte for byte
}

TEST(TotpListTest, ForgetEmptiesEverything) {
  TotpList list = Loaded(*Numbered(8), 6);
  list.Search("a0");
  list.Defer(RefreshKind::Minute);
  list.Forget();
  // Forget leaves the connection state to this separate call. An empty list with no key shows
  // neither the add button nor the message about having no accounts, since nothing is known about
  // a key that is not there.
  list.SetConnected(false);
  EXPECT_EQ(list.Accounts().count, 0);
  EXPECT_EQ(list.Mode(), ListMode::Whole);
  EXPECT_FALSE(list.Pending());
  const PageControls controls = list.Controls();
  EXPECT_FALSE(controls.addShown);
  EXPECT_FALSE(controls.pagingShown);
  EXPECT_EQ(controls.emptyText, nullptr);
}

// ---- HOTP page -----------------------------------------------------------

// Records the calls and answers with set results.
class RecordingOtp final : public IOtpAccess {
 public:
  uint32_t writeResult = 0;
  uint32_t enterResult = 0;
  uint32_t addResult = 0;
  std::vector<std::string> calls;
  std::string writtenSecret;
  uint8_t writtenDigits = 0;
  // Starts at a value that is neither on nor off, so a test can tell that EnableAutoEnter was not
  // called.
  uint8_t enter = 0xFF;

  uint32_t GenerateSeed(KeyHandle, char*, uint32_t*) override { return 1; }
  uint32_t WriteHotp(KeyHandle, const char* secret, uint32_t length, uint8_t digits) override {
    // Both the name and its place in calls matter, because the tests compare the whole sequence.
    calls.push_back("write");
    // The bytes are copied by the given length, as the caller's buffer is not ours to keep.
    writtenSecret.assign(secret, length);
    writtenDigits = digits;
    return writeResult;
  }
  uint32_t DeleteHotp(KeyHandle) override { return 0; }
  uint32_t EnableAutoEnter(KeyHandle, uint8_t on) override {
    calls.push_back("enter");
    enter = on;
    return enterResult;
  }
  uint32_t SetNumericKeypad(KeyHandle, uint8_t) override { return 0; }
  uint32_t EnumAccounts(KeyHandle, OTPAccountList*, uint32_t*) override { return 0; }
  uint32_t AddAccount(KeyHandle, const char*, const char*, const char*, int32_t, int32_t, uint32_t, int32_t,
                      int32_t) override {
    calls.push_back("add");
    return addResult;
  }
  uint32_t DeleteAccount(KeyHandle, const char*, const char*) override { return 0; }
  uint32_t RefreshTotp(KeyHandle, const char*, const char*, uint32_t, char* code, uint32_t) override {
    calls.push_back("code");
    // Writes six digits and a terminator without looking at the size argument, so the caller's
    // buffer has to hold at least seven bytes.
    std::strcpy(code, "424242");
    return 0;
  }
  uint32_t RefreshHotp(KeyHandle, const char*, const char*, char*, uint32_t) override { return 0; }
};

// Reads up to the first zero byte, so it works only on secrets stored with a terminator. Comparing
// through it also checks that PrepareBase32Secret and ImportFromScan leave one.
std::string Text(const vireo::SecretBytes& bytes) { return reinterpret_cast<const char*>(bytes.data()); }

TEST(HotpFlowTest, SecretTextIsUpperCasedAndLosesItsPadding) {
  struct Case {
    const char* typed;
    bool ok;
    const char* secret;
  };
  // Lower case is accepted and raised, and trailing "=" is dropped. Base32 uses A to Z and 2 to 7,
  // which rules out the 1 in "ABC1" and the space in the placeholder. An "=" followed by more
  // letters is refused, not cut off.
  const Case cases[] = {
      {"jbakq3syrdoz7pza==", true, "JBFHX9CSUMMI2IFV"},
      {"GEZDGNBV", true, "GEZDGNBV"},
      {"Base32 encoded", false, ""},  // the placeholder itself
      {"", false, ""},
      {"ABC1", false, ""},
      {"AB=C", false, ""},
  };
  for (const Case& c : cases) {
    vireo::SecretBytes secret;
    EXPECT_EQ(PrepareBase32Secret(c.typed, secret), c.ok) << c.typed;
    // The output is compared just on success; what it holds after a refusal is not part of the
    // contract checked here.
    if (c.ok) {
      EXPECT_EQ(Text(secret), c.secret);
    }
  }
}

// An unusable secret stops the save before the slot is looked at, and a configured slot turns a
// write into a question.
TEST(HotpFlowTest, OverwriteIsAskedOnlyWhenConfigured) {
  vireo::FidoDevInfo info{};
  EXPECT_EQ(PlanHotpSave(false, info), HotpSaveStep::Nothing);
  EXPECT_EQ(PlanHotpSave(true, info), HotpSaveStep::Write);
  info.hotpConfigured = 1;
  EXPECT_EQ(PlanHotpSave(true, info), HotpSaveStep::AskOverwrite);
}

TEST(HotpFlowTest, FailedWriteStillSendsTheEnterChoice) {
  RecordingOtp otp;
  // A result built on kStatusWordBase is an answer from the key itself. The key was reached and
  // said no, so the box can state that the slot is unchanged.
  otp.writeResult = 0x6A80 + vireo::result::kStatusWordBase;
  vireo::SecretBytes secret;
  ASSERT_TRUE(PrepareBase32Secret("gezdgnbv", secret));
  vireo::FidoDevInfo info{};
  // A false Enter choice is still sent, as 0. Leaving it out would keep whatever the key had
  // before.
  const HotpSaveResult result = WriteHotpSecret(otp, 1, secret, 8, false);
  EXPECT_EQ(otp.calls, (std::vector<std::string>{"write", "enter"}));
  EXPECT_EQ(otp.writtenDigits, 8);
  EXPECT_EQ(otp.writtenSecret, "GEZDGNBV");
  EXPECT_EQ(otp.enter, 0);
  EXPECT_EQ(result.write, otp.writeResult);
  const vireo::lumo::Notice notice = AfterHotpWrite(result, "", info);
  EXPECT_EQ(notice.text, std::string(kWriteSecretFailedText) + "\n" + kSlotUnchangedText);
  EXPECT_TRUE(notice.error);
  EXPECT_EQ(info.hotpConfigured, 0);
  // A default result has both codes at 0, meaning success, and the same info then changes from not
  // configured to configured.
  EXPECT_EQ(AfterHotpWrite(HotpSaveResult{}, "", info).text, kWriteSecretOkText);
  EXPECT_EQ(info.hotpConfigured, 1);
}

// Whatever fails after the secret may have reached the key, the box says
// what the slot holds, and shows a generated seed that is or may be there.
TEST(HotpFlowTest, TheBoxSaysWhatTheSlotHolds) {
  constexpr char kSeed[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const uint32_t refused = vireo::result::kStatusWordBase + 0x6A80;
  const uint32_t gone = vireo::result::kOsDeviceNotConnected;
  struct Case {
    HotpSaveResult result;
    const char* seed;
    std::string text;
    bool error;
    uint8_t configured;  // from 0
  };
  // The write result decides what is known about the slot. A refusal or a bad argument leaves it
  // unchanged, while a lost connection or an unexpected reply leaves it unknown. Unknown is
  // recorded as configured, so that the next save asks before overwriting. The seed is added when
  // something failed and the key has or may have it, and an empty seed adds no lines.
  const Case cases[] = {
      {{0, 0}, kSeed, kWriteSecretOkText, false, 1},
      // The key pulled between the write and the Enter option.
      {{0, gone}, kSeed, std::string(kWriteSecretOkText) + "\n" + kEnterNotSetText + "\n" + kSeedInKeyText + "\n" + kSeed,
       true, 1},
      {{0, gone}, "", std::string(kWriteSecretOkText) + "\n" + kEnterNotSetText, true, 1},
      {{refused, 0}, kSeed, std::string(kWriteSecretFailedText) + "\n" + kSlotUnchangedText, true, 0},
      {{vireo::result::kBadArgument, 0}, "", std::string(kWriteSecretFailedText) + "\n" + kSlotUnchangedText, true,
       0},
      // The key gone during the write: it may have stored the secret.
      {{gone, gone}, kSeed,
       std::string(kWriteSecretFailedText) + "\n" + kSlotUnknownText + "\n" + kSeedMaybeInKeyText + "\n" + kSeed,
       true, 1},
      {{vireo::result::kUnexpectedReply, 0}, "", std::string(kWriteSecretFailedText) + "\n" + kSlotUnknownText, true,
       1},
  };
  for (const Case& c : cases) {
    // Adds the expected text to a failure message, because the rows have no names.
    SCOPED_TRACE(c.text);
    // Fresh for each row, so configured shows what this one outcome did.
    vireo::FidoDevInfo info{};
    const vireo::lumo::Notice notice = AfterHotpWrite(c.result, c.seed, info);
    EXPECT_EQ(notice.title, kWriteSecretTitle);
    EXPECT_EQ(notice.text, c.text);
    EXPECT_EQ(notice.error, c.error);
    EXPECT_EQ(info.hotpConfigured, c.configured);
  }
}

TEST(HotpFlowTest, DeleteAndKeypadOutcomes) {
  vireo::FidoDevInfo info{};
  info.hotpConfigured = 1;
  // A failed delete returns no notice and leaves the slot marked as configured. The success that
  // follows returns one and clears the mark.
  EXPECT_FALSE(AfterHotpDelete(1, info));
  EXPECT_EQ(info.hotpConfigured, 1);
  EXPECT_EQ(AfterHotpDelete(0, info)->text, kDeleteConfigOkText);
  EXPECT_EQ(info.hotpConfigured, 0);
  // When the key refuses, the box goes back to unchecked although the user ticked it, and info
  // keeps the old 0. The control then shows what the key really does.
  KeypadOutcome refused = AfterKeypadSet(2, true, info);
  EXPECT_FALSE(refused.checked);
  EXPECT_EQ(refused.notice.text, kKeypadFailedText);
  EXPECT_EQ(info.numericKeypad, 0);
  KeypadOutcome set = AfterKeypadSet(0, true, info);
  EXPECT_TRUE(set.checked);
  EXPECT_EQ(info.numericKeypad, 1);
}

// ---- add-account dialog ----------------------------------------------------

TEST(AddAccountFlowTest, SecretChecks) {
  struct Case {
    const char* typed;
    bool ok;
  };
  // A single Base32 character carries five bits, less than one byte, so "A" is no secret although
  // its letter is valid. "==" has nothing left once the padding is gone, and 1 and 8 are outside
  // the alphabet.
  const Case cases[] = {
      {"jbakq3syrdoz7pza", true}, {"JBSWY3DP====", true}, {"A", false},
      {"JBSWY1DP", false},        {"JBSWY8DP", false},    {"==", false},
  };
  for (const Case& c : cases) {
    vireo::SecretBytes secret;
    EXPECT_EQ(PrepareAccountSecret(c.typed, secret), c.ok) << c.typed;
  }
  // The arguments are the name, whether the secret is usable and whether the account is already
  // there. An empty name does nothing at all, without a message.
  EXPECT_EQ(PlanAdd("", true, false), AddStep::Nothing);
  EXPECT_EQ(PlanAdd("n", false, false), AddStep::InvalidSecret);
  EXPECT_EQ(PlanAdd("n", true, true), AddStep::AskOverwrite);
  EXPECT_EQ(PlanAdd("n", true, false), AddStep::Add);
}

// The lists hold positions and the settings hold values: algorithm 2, period 60 and 8 digits are
// each position 1. Going there and back must return the same settings. For a counter account the
// period list is disabled and the value is 1, not the 30 or 60 of the list.
TEST(AddAccountFlowTest, AdvancedListsFollowTheType) {
  AdvancedLists lists = ListsFor(AdvancedSettings{});
  EXPECT_EQ(lists.type, 1);
  EXPECT_TRUE(lists.periodEnabled);
  ChooseType(lists, 0);
  EXPECT_FALSE(lists.periodEnabled);
  EXPECT_EQ(SettingsFrom(lists), (AdvancedSettings{0, 1, 1, 6}));
  lists = ListsFor(AdvancedSettings{1, 2, 60, 8});
  EXPECT_EQ(lists.algorithm, 1);
  EXPECT_EQ(lists.period, 1);
  EXPECT_EQ(lists.digits, 1);
  EXPECT_EQ(SettingsFrom(lists), (AdvancedSettings{1, 2, 60, 8}));
  EXPECT_FALSE(ListsFor(AdvancedSettings{0, 1, 1, 6}).periodEnabled);
}

TEST(AddAccountFlowTest, TouchAccountGetsNoCodeAfterTheAdd) {
  RecordingOtp otp;
  vireo::SecretBytes secret;
  ASSERT_TRUE(PrepareAccountSecret("jbakq3syrdoz7pza", secret));
  OTPAccount account{};
  // With touch required, asking for a code would wait for a press, so the call ends after the add
  // and the account has an empty code.
  EXPECT_EQ(AddAccountToKey(otp, 1, "n", "i", secret, AdvancedSettings{}, true, account), 0u);
  EXPECT_EQ(otp.calls, (std::vector<std::string>{"add"}));
  EXPECT_STREQ(account.code, "");
  EXPECT_EQ(account.touch, 1);
  otp.calls.clear();
  EXPECT_EQ(AddAccountToKey(otp, 1, "n", "i", secret, AdvancedSettings{}, false, account), 0u);
  EXPECT_EQ(otp.calls, (std::vector<std::string>{"add", "code"}));
  EXPECT_STREQ(account.code, "424242");
  // After a refused add there is no account to ask about, so no code request may follow.
  otp.addResult = 0x1001;
  otp.calls.clear();
  EXPECT_NE(AddAccountToKey(otp, 1, "n", "i", secret, AdvancedSettings{}, false, account), 0u);
  EXPECT_EQ(otp.calls, (std::vector<std::string>{"add"}));
}

vireo::QrScanResult Scan(std::vector<std::string> texts) {
  vireo::QrScanResult scan;
  scan.outcome = texts.empty() ? vireo::QrScanOutcome::NoneFound : vireo::QrScanOutcome::Found;
  for (const std::string& text : texts) {
    // One byte more than the text is copied, so the terminator goes along, as Text and the import
    // expect.
    vireo::SecretBytes bytes(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
    scan.texts.push_back(std::move(bytes));
  }
  return scan;
}

// "%20" is decoded to a space, and the issuer before the colon is split off the label. SHA256
// becomes algorithm 2.
TEST(AddAccountFlowTest, QrImportTakesEveryParameter) {
  const QrImport import = ImportFromScan(Scan(
      {"otpauth://totp/Example%20Co:alice@example.com?secret=jbakq3syrdoz7pza&issuer=Example%20Co&algorithm=SHA256"
       "&digits=8&period=60"}));
  ASSERT_TRUE(import.ok) << import.message;
  EXPECT_EQ(import.issuer, "Example Co");
  EXPECT_EQ(import.name, "alice@example.com");
  EXPECT_EQ(Text(import.secret), "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(import.settings, (AdvancedSettings{1, 2, 60, 8}));

  // A label without a colon is the name alone. Missing parameters fall back to algorithm 1 and 6
  // digits, and a counter account gets period 1.
  const QrImport hotp = ImportFromScan(Scan({"otpauth://hotp/plain?secret=GEZDGNBV"}));
  ASSERT_TRUE(hotp.ok) << hotp.message;
  EXPECT_EQ(hotp.name, "plain");
  EXPECT_EQ(hotp.settings, (AdvancedSettings{0, 1, 1, 6}));
}

TEST(AddAccountFlowTest, QrImportRefusesWhatTheKeyCannotHold) {
  struct Case {
    std::vector<std::string> texts;
    bool refusedByParser;  // else the no-code message
  };
  // There are two kinds of refusal. An otpauth address with unsupported values or no secret is
  // reported with the parser's reason, whereas an empty scan and a foreign address both count as
  // no code found.
  const Case cases[] = {
      {{"otpauth://totp/x?secret=GEZDGNBV&algorithm=SHA512"}, true},
      {{"otpauth://totp/x?secret=GEZDGNBV&digits=7"}, true},
      {{"otpauth://totp/x?issuer=nobody"}, true},
      {{}, false},
      {{"https://example.com"}, false},
  };
  for (const Case& c : cases) {
    const QrImport import = ImportFromScan(Scan(c.texts));
    EXPECT_FALSE(import.ok);
    if (c.refusedByParser) {
      // rfind with position 0 can match only at the start, so this tests for the prefix and leaves
      // the reason after it free.
      EXPECT_EQ(import.message.rfind(kQrRefusedPrefix, 0), 0u) << import.message;
    } else {
      EXPECT_EQ(import.message, kNoQrCodeText);
    }
  }
  // Two valid codes are refused together. Taking the first would add an account the user may not
  // have meant.
  EXPECT_EQ(ImportFromScan(Scan({"otpauth://totp/a?secret=GEZDGNBV", "otpauth://totp/b?secret=GEZDGNBV"})).message,
            kSeveralQrCodesText);
}

}  // namespace
