/*
 * Keeps the account list and the search results as two separate copies and answers the page's
 * questions from whichever one the mode shows. Listings enter through Reload, fresh codes through
 * Merge, and single codes through DoubleClick's plan followed by StoreFetchedCode; name and issuer
 * together tie an account to its copy in either list. Cards are numbered from 1 and turned into
 * list positions through the current page, so changes that shorten a list end in ClampPage.
 * Counter-based codes pass through codeShown 0, 1 and 2, moved on by StoreFetchedCode,
 * CountDownCounterCodes and Tick in turn. There is no locking here, so calls must not overlap.
 */
#include "companion/logic/TotpList.h"

#include <algorithm>
#include <cstring>

#include "mgmt/AccountStore.h"

namespace vireo::lumo {

namespace {

char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The sort key: issuer followed by name, compared without regard to case.
bool SortsBefore(const OTPAccount& a, const OTPAccount& b) {
  // Issuer and name are joined without a separator, so "ab" + "c" and "a" + "bc" give the same
  // key; the stable sort then keeps such accounts in their incoming order.
  const std::string left = UpperAscii(std::string(a.issuer) + a.name);
  const std::string right = UpperAscii(std::string(b.issuer) + b.name);
  return left < right;
}

void SortList(OTPAccountList& list) {
  std::stable_sort(list.accounts, list.accounts + list.count, SortsBefore);
}

// Identity is exact and case-sensitive, unlike sorting and searching: "Bob" and "bob" under one
// issuer are two accounts.
bool SameAccount(const OTPAccount& account, std::string_view name, std::string_view issuer) {
  return name == account.name && issuer == account.issuer;
}

OTPAccount* Find(OTPAccountList& list, std::string_view name, std::string_view issuer) {
  for (int i = 0; i < list.count; ++i) {
    if (SameAccount(list.accounts[i], name, issuer)) return &list.accounts[i];
  }
  return nullptr;
}

void CopyCode(OTPAccount& account, const char* code) {
  // Clearing the whole field first leaves no tail of a longer old code, and copying at most size -
  // 1 bytes keeps the last one zero. A null code ends up as the empty code.
  std::memset(account.code, 0, sizeof account.code);
  if (code != nullptr) std::strncpy(account.code, code, sizeof account.code - 1);
}

// Replacing overwrites the whole record, its display fields included. A new account goes at the
// end, so the caller sorts afterwards; a full list is left as it is.
void ReplaceOrAppend(OTPAccountList& list, const OTPAccount& account) {
  if (OTPAccount* same = Find(list, account.name, account.issuer)) {
    *same = account;
  } else if (list.count < static_cast<int32_t>(kMaxAccounts)) {
    list.accounts[list.count++] = account;
  }
}

void Remove(OTPAccountList& list, std::string_view name, std::string_view issuer) {
  // The survivors close up in their old order, so a sorted list stays sorted, and duplicates of
  // the account go too.
  OTPAccount* end = std::remove_if(list.accounts, list.accounts + list.count,
                                   [&](const OTPAccount& a) { return SameAccount(a, name, issuer); });
  list.count = static_cast<int32_t>(end - list.accounts);
}

// The key's listing as the page keeps it: at most the list's room, every
// display field cleared.
void CopyListing(const OTPAccountList& from, OTPAccountList& to) {
  // The clamp comes before the loop because the count is used as an array bound: a negative one
  // gives an empty list.
  to.count = std::clamp<int32_t>(from.count, 0, static_cast<int32_t>(kMaxAccounts));
  for (int i = 0; i < to.count; ++i) {
    to.accounts[i] = from.accounts[i];
    to.accounts[i].nextCodeFetched = 0;
    to.accounts[i].codeShown = 0;
    to.accounts[i].showCountdown = 0;
  }
}

}  // namespace

// ---- text helpers ----------------------------------------------------------

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperChar(c);
  return upper;
}

bool IsCounterBased(const OTPAccount& account) { return account.isTotp == 0; }

bool NeedsPress(const OTPAccount& account) { return account.touch != 0 && account.code[0] == '\0'; }

std::string DisplayCode(const OTPAccount& account) {
  const size_t length = strnlen(account.code, sizeof account.code);
  if (length == 0) {
    // An unset or negative digit count is treated as six digits, grouped the way a real six-digit
    // code is.
    if (account.digits == 6 || account.digits <= 0) return "*** ***";
    // The cap keeps the placeholder no longer than the longest code the field can hold.
    return std::string(static_cast<size_t>(std::min<int32_t>(account.digits, kAccountCodeField - 1)), '*');
  }
  const std::string code(account.code, length);
  if (length == 6) return code.substr(0, 3) + " " + code.substr(3);
  return code;
}

std::string AccountTitle(const OTPAccount& account) {
  const std::string_view issuer(account.issuer, strnlen(account.issuer, sizeof account.issuer));
  const std::string_view name(account.name, strnlen(account.name, sizeof account.name));
  std::string title;
  title.reserve(issuer.size() + name.size() + 2);
  title.append(issuer).append("(").append(name).append(")");
  return title;
}

std::string CardLine(const OTPAccount& account) {
  std::string line = AccountTitle(account);
  if (line.size() <= kCardLineBytes) return line;
  // The line is longer than the limit here, so line[cut] is a valid byte, the first one to be
  // dropped. If a two-byte character fills bytes 15 and 16, byte 16 is a continuation byte and the
  // cut moves back to 15.
  size_t cut = kCardLineBytes;
  // Back to the start of the character that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  return line;
}

std::string AccountInitial(const OTPAccount& account) {
  const char* source = account.issuer[0] != '\0' ? account.issuer : account.name;
  const size_t available = strnlen(source, kAccountNameField);
  if (available == 0) return {};
  // The UTF-8 lead byte gives the character's length, for example 0xC3 gives 2. The length is
  // later held to the bytes available, so a truncated character doesn't read past the text.
  const auto lead = static_cast<unsigned char>(source[0]);
  size_t length = 1;
  if (lead >= 0xF0) length = 4;
  else if (lead >= 0xE0) length = 3;
  else if (lead >= 0xC0) length = 2;
  return UpperAscii(std::string_view(source, std::min(length, available)));
}

uint32_t InitialColour(int position) { return position % 2 == 0 ? 0x7896E9 : 0xF47B07; }

std::optional<RefreshKind> DueRefresh(uint64_t last, uint64_t now) {
  // A second tick within the same second has nothing new to look at: the
  // boundary's refresh ran at the first one.
  if (last != 0 && last == now) return std::nullopt;
  // A first tick, or a clock that went back, looks at `now` alone; a late
  // timer looks at every second it skipped (a minute at most matters).
  uint64_t first = (last == 0 || last > now) ? now : last + 1;
  // Sixty consecutive seconds are sure to hold a multiple of 60, so a longer gap needs no longer
  // look; this bounds the loop after a long sleep.
  if (now - first >= 60) first = now - 59;
  bool halfMinute = false;
  // Minute outranks HalfMinute, so a half minute is only remembered while the search goes on. From
  // last = 89 to now = 120 the loop notes 90 and then returns Minute at 120; from 85 to 91 it
  // finds only 90 and gives HalfMinute.
  for (uint64_t t = first; t <= now; ++t) {
    if (t % 60 == 0) return RefreshKind::Minute;
    if (t % 30 == 0) halfMinute = true;
  }
  if (halfMinute) return RefreshKind::HalfMinute;
  return std::nullopt;
}

int MsToNextSecondTick(int msIntoSecond) {
  msIntoSecond = std::clamp(msIntoSecond, 0, 999);
  // At 5 ms into the second this gives 1000, a full second to the next tick; at 250 ms it gives
  // 755.
  return 1000 - msIntoSecond + kSecondTickPhaseMs;
}

CardLayout ComputeCardLayout(int pageWidth, int pageHeight, int cardWidth, int cardHeight) {
  CardLayout layout;
  cardWidth = std::max(cardWidth, 1);
  cardHeight = std::max(cardHeight, 1);
  // With a 1000 x 700 page and 300 x 150 cards, 960 / 300 gives 3 columns and 580 / 150 gives 3
  // rows, so 9 cards. At least one card is laid out however small the page is.
  layout.columns = std::clamp((pageWidth - 40) / cardWidth, 1, kMaxCardColumns);
  layout.rows = std::clamp((pageHeight - 120) / cardHeight, 1, kMaxCardRows);
  layout.cardsPerPage = layout.columns * layout.rows;
  // The space left over is shared among the columns and both edges: in the same example 70 / 4 =
  // 17 across and 110 / 4 = 27 down. Card index 4, in the second column and row, then lands at x =
  // 17 + 317 + 15 = 349 and y = 27 + 177 + 80 = 284.
  const int gap = (pageWidth - cardWidth * layout.columns - 30) / (layout.columns + 1);
  const int vgap = (pageHeight - cardHeight * layout.rows - 140) / (layout.rows + 1);
  for (int i = 0; i < kMaxCards; ++i) {
    CardRect& card = layout.cards[static_cast<size_t>(i)];
    card.width = cardWidth;
    card.height = cardHeight;
    if (i < layout.cardsPerPage) {
      card.x = gap + (i % layout.columns) * (cardWidth + gap) + 15;
      card.y = vgap + (i / layout.columns) * (cardHeight + vgap) + 80;
    } else {
      // Twice the card's size to the left and above puts the whole card outside the page.
      card.x = -2 * cardWidth;
      card.y = -2 * cardHeight;
    }
  }
  return layout;
}

// ---- the list --------------------------------------------------------------

TotpList::TotpList()
    : accounts_(std::make_unique<OTPAccountList>()), results_(std::make_unique<OTPAccountList>()) {}

const OTPAccount* TotpList::CardAccount(int card) const {
  const int position = CardPosition(card);
  return position < 0 ? nullptr : &Shown().accounts[position];
}

int TotpList::CardPosition(int card) const {
  // Selection 0 is refused here too, so callers may pass selected_ without checking it first.
  if (card < 1 || card > cardsPerPage_) return -1;
  // With 9 cards per page, card 2 of page index 1 is position 9 + 2 - 1 = 10.
  const int position = PageIndex() * cardsPerPage_ + card - 1;
  return position < Shown().count ? position : -1;
}

bool TotpList::ContainsAccount(std::string_view name, std::string_view issuer) const {
  for (int i = 0; i < accounts_->count; ++i) {
    if (SameAccount(accounts_->accounts[i], name, issuer)) return true;
  }
  return false;
}

bool TotpList::ApplyLayout(const CardLayout& layout) {
  const int cards = std::clamp(layout.cardsPerPage, 1, kMaxCards);
  // A resize that keeps the number of cards leaves page, mode and selection alone.
  if (cards == cardsPerPage_) return false;
  cardsPerPage_ = cards;
  page_ = {0, 0};
  selected_ = 0;
  mode_ = ListMode::Whole;
  ForgetDrawnSectors();
  return true;
}

void TotpList::ClampPage() {
  // Only the shown mode's page is corrected. With 9 accounts left and 9 per page, page index 1
  // would be empty, so it falls back to 0.
  int& page = page_[ModeIndex()];
  while (page > 0 && Shown().count - page * cardsPerPage_ <= 0) --page;
  // A selection only ever names a card that shows an account.
  if (selected_ != 0 && CardPosition(selected_) < 0) selected_ = 0;
}

PageControls TotpList::Controls() const {
  PageControls controls;
  const int count = Shown().count;
  const int page = PageIndex();
  // With 20 accounts, 9 per page and page index 2, 20 - 18 leaves 2 cards.
  controls.visibleCards = std::clamp(count - page * cardsPerPage_, 0, cardsPerPage_);
  controls.addShown = connected_;
  controls.pagingShown = connected_ && count > cardsPerPage_;
  controls.previousEnabled = page > 0;
  controls.nextEnabled = count > (page + 1) * cardsPerPage_;
  controls.copyDeleteShown = selected_ != 0;
  // An empty whole list is announced only once a listing has arrived, so the text doesn't appear
  // while the key is still being read.
  if (mode_ == ListMode::Search && count == 0) {
    controls.emptyText = kNoAccountsFoundText;
  } else if (mode_ == ListMode::Whole && connected_ && listed_ && count == 0) {
    controls.emptyText = kNoAccountsText;
  }
  return controls;
}

void TotpList::SetConnected(bool connected) {
  connected_ = connected;
  if (!connected) selected_ = 0;
}

void TotpList::Reload(const OTPAccountList& fetched) {
  CopyListing(fetched, *accounts_);
  SortList(*accounts_);
  listed_ = true;
  ClampPage();
}

void TotpList::Merge(const OTPAccountList& fetched, RefreshKind kind) {
  const int count = std::clamp<int32_t>(fetched.count, 0, static_cast<int32_t>(kMaxAccounts));
  for (int i = 0; i < count; ++i) {
    const OTPAccount& fresh = fetched.accounts[i];
    // The results are copies, so a fresh code has to be written to both lists. Fetched accounts
    // found in neither are ignored; only Reload brings in new ones.
    for (OTPAccountList* list : {accounts_.get(), results_.get()}) {
      OTPAccount* account = Find(*list, fresh.name, fresh.issuer);
      if (account == nullptr) continue;
      if (kind == RefreshKind::HalfMinute && account->period != 30) continue;
      if (kind == RefreshKind::Minute && account->period == 1) continue;
      // A code fetched on purpose is kept once: it is already the next
      // period's, or a counter-based code still being shown.
      if (account->nextCodeFetched != 0 || account->codeShown != 0) {
        // Clearing the flag lets the next merge replace the code. codeShown is left alone, so a
        // counter-based code outlasts merges until Tick takes it down.
        account->nextCodeFetched = 0;
        continue;
      }
      // Blanking a touch account's code makes NeedsPress true again, so its card returns to the
      // placeholder and a double click can fetch anew.
      CopyCode(*account, account->touch != 0 ? "" : fresh.code);
    }
  }
}

void TotpList::Forget() {
  accounts_->count = 0;
  results_->count = 0;
  page_ = {0, 0};
  selected_ = 0;
  mode_ = ListMode::Whole;
  // Without this, the emptied list would count as a listing with no accounts.
  listed_ = false;
  pending_.reset();
  ForgetDrawnSectors();
}

void TotpList::Defer(RefreshKind kind) {
  // The comparison relies on the enum's order. Minute may replace HalfMinute because Merge also
  // updates the 30-second accounts for it.
  if (!pending_ || static_cast<int>(kind) > static_cast<int>(*pending_)) pending_ = kind;
}

std::optional<RefreshKind> TotpList::TakePending() {
  const std::optional<RefreshKind> pending = pending_;
  pending_.reset();
  return pending;
}

void TotpList::CountDownCounterCodes() {
  const auto countDown = [](OTPAccountList& list) {
    for (int i = 0; i < list.count; ++i) {
      OTPAccount& account = list.accounts[i];
      // Only state 1 counts down. From 5, five ticks bring showCountdown to 0 and the sixth sets
      // state 2, which leaves the clearing and repainting to Tick.
      if (!IsCounterBased(account) || account.codeShown != 1) continue;
      if (account.showCountdown > 0) {
        --account.showCountdown;
      } else {
        account.codeShown = 2;
      }
    }
  };
  countDown(*accounts_);
  if (mode_ == ListMode::Search) countDown(*results_);
}

Sector TotpList::SectorDue(int card, uint64_t now) const {
  Sector sector;
  const OTPAccount* account = CardAccount(card);
  if (account == nullptr || IsCounterBased(*account) || NeedsPress(*account)) return sector;
  const uint64_t period = account->period > 0 ? static_cast<uint64_t>(account->period) : 30;
  sector.shown = true;
  // Multiplying before dividing keeps the integer precision: 10 seconds into a 30-second period
  // gives 10 * 360 / 30 = 120 degrees. The value changes at most once a second, so most fast ticks
  // find nothing to redraw.
  sector.elapsedDegrees = static_cast<int>((now % period) * 360 / period);
  sector.selected = card == selected_;
  return sector;
}

void TotpList::MarkSectorDrawn(int card, const Sector& sector) {
  if (card >= 1 && card <= kMaxCards) drawn_[static_cast<size_t>(card - 1)] = sector;
}

CountdownTick TotpList::Tick(uint64_t now) {
  CountdownTick tick;
  const int visible = Controls().visibleCards;
  OTPAccountList& shown = ShownList();
  for (int card = 1; card <= visible; ++card) {
    const int position = CardPosition(card);
    if (position < 0) break;
    OTPAccount& account = shown.accounts[position];
    if (IsCounterBased(account)) {
      // State 2 is cleared only for cards in view; an expired code on another page or in the other
      // list waits until its card is shown.
      if (account.codeShown == 2) {
        account.codeShown = 0;
        CopyCode(account, "");
        tick.cardChanged.set(static_cast<size_t>(card - 1));
      }
      continue;
    }
    // The difference is reported but not recorded, so the bit comes back on each tick until the
    // widget calls MarkSectorDrawn.
    if (SectorDue(card, now) != drawn_[static_cast<size_t>(card - 1)]) {
      tick.sectorChanged.set(static_cast<size_t>(card - 1));
    }
  }
  return tick;
}

ClickOutcome TotpList::Click(int card) {
  ClickOutcome outcome;
  const OTPAccount* account = CardAccount(card);
  if (account == nullptr) return outcome;
  const bool counter = IsCounterBased(*account);
  const char* pressBanner = counter          ? kBannerDoubleClickRefresh
                            : NeedsPress(*account) ? kBannerDoubleClickPress
                                                   : nullptr;
  // A fetched counter-based code is on show only briefly, so one click both selects and copies it.
  if (account->codeShown == 1) {
    selected_ = card;
    outcome.copy = account->code;
    outcome.banner = kBannerCopied;
    outcome.bannerAfterCopy = true;
    return outcome;
  }
  // The first click on another card only selects it; copying takes a click on the card already
  // selected.
  if (selected_ != card) {
    selected_ = card;
    outcome.banner = pressBanner;
    return outcome;
  }
  outcome.copy = account->code;
  outcome.banner = pressBanner != nullptr ? pressBanner : kBannerCopied;
  outcome.bannerAfterCopy = true;
  return outcome;
}

std::optional<FetchPlan> TotpList::DoubleClick(int card) const {
  const OTPAccount* account = CardAccount(card);
  // While a counter-based code is on show, a double click asks for no further one.
  if (account == nullptr || account->codeShown == 1) return std::nullopt;
  FetchPlan plan;
  // The plan carries the identity and not a position, because the list may be reloaded or sorted
  // before the worker's code arrives.
  plan.name = account->name;
  plan.issuer = account->issuer;
  if (IsCounterBased(*account)) {
    plan.counterBased = true;
    plan.showPressBanner = account->touch != 0;
    return plan;
  }
  if (!NeedsPress(*account)) return std::nullopt;
  plan.period = account->period > 0 ? static_cast<uint32_t>(account->period) : 30;
  plan.showPressBanner = true;
  return plan;
}

void TotpList::StoreFetchedCode(const FetchPlan& plan, const char* code, uint64_t fetchTime) {
  for (OTPAccountList* list : {accounts_.get(), results_.get()}) {
    OTPAccount* account = Find(*list, plan.name, plan.issuer);
    if (account == nullptr) continue;
    CopyCode(*account, code);
    if (plan.counterBased) {
      account->codeShown = 1;
      account->showCountdown = kCounterCodeShownTicks;
    } else if (plan.period > 0 && plan.period - fetchTime % plan.period <= account::kNextPeriodMargin) {
      // The remainder runs from 1 to the period: at 28 seconds into a 30-second period it is 2.
      // Within the margin the code is taken as the next period's, and the flag makes the coming
      // Merge keep it.
      account->nextCodeFetched = 1;
    }
  }
}

std::optional<std::string> TotpList::CopySelected() const {
  const OTPAccount* account = CardAccount(selected_);
  if (account == nullptr || NeedsPress(*account) || account->code[0] == '\0') return std::nullopt;
  return std::string(account->code);
}

std::optional<AccountId> TotpList::SelectedAccount() const {
  const OTPAccount* account = CardAccount(selected_);
  if (account == nullptr) return std::nullopt;
  return AccountId{account->name, account->issuer};
}

void TotpList::RemoveAccount(const AccountId& account) {
  Remove(*accounts_, account.name, account.issuer);
  Remove(*results_, account.name, account.issuer);
  selected_ = 0;
  // Deleting the only account on the last page would leave that page empty, so the page steps
  // back.
  ClampPage();
}

void TotpList::PutAdded(const OTPAccount& account) {
  OTPAccount added = account;
  added.nextCodeFetched = 0;
  added.codeShown = 0;
  added.showCountdown = 0;
  // The mode changes first so that ClampPage below works on the results, where the added account
  // is shown.
  mode_ = ListMode::Search;
  ReplaceOrAppend(*results_, added);
  ReplaceOrAppend(*accounts_, added);
  SortList(*results_);
  SortList(*accounts_);
  ClampPage();
}

void TotpList::PreviousPage() {
  int& page = page_[ModeIndex()];
  if (page == 0) return;
  --page;
  // The selection is a card number, which would name a different account on the new page.
  selected_ = 0;
}

void TotpList::NextPage() {
  int& page = page_[ModeIndex()];
  // With 18 accounts and 9 per page, page index 1 is the last: 18 <= 18 stops here.
  if (Shown().count <= (page + 1) * cardsPerPage_) return;
  ++page;
  selected_ = 0;
}

void TotpList::Search(std::string_view typed) {
  if (typed.size() > static_cast<size_t>(kSearchMaxLength)) typed = typed.substr(0, kSearchMaxLength);
  // Clearing an already empty search keeps the current page and selection.
  if (typed.empty() && mode_ == ListMode::Whole) return;
  page_ = {0, 0};
  results_->count = 0;
  mode_ = typed.empty() ? ListMode::Whole : ListMode::Search;
  if (mode_ == ListMode::Search) {
    const std::string wanted = UpperAscii(typed);
    for (int i = 0; i < accounts_->count; ++i) {
      // The match runs over "issuer(name)" in upper case, so "hub(b" finds "GitHub(bob)". Hits are
      // copied in list order, which leaves the results sorted without another sort.
      if (UpperAscii(AccountTitle(accounts_->accounts[i])).find(wanted) != std::string::npos) {
        results_->accounts[results_->count++] = accounts_->accounts[i];
      }
    }
    if (results_->count == 0) selected_ = 0;
  }
  ClampPage();
}

}  // namespace vireo::lumo
