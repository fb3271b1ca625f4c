// The TOTP page's decisions, without a display: the program's account list
// and the search results, which one is shown, paging, the card layout,
// which cards and buttons show, how refreshes merge fresh codes into what is
// shown, the counter-based codes' countdown, what a click or a double click
// does, and which countdown sectors need drawing anew. Times are UNIX
// seconds handed in by the caller (support/Clock.h), so tests stand at any
// second. The page widget draws what this says and relays input to it.
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/KeyRecords.h"

namespace vireo::lumo {

inline constexpr char kNoAccountsText[] = "No accounts";
inline constexpr char kNoAccountsFoundText[] = "No accounts found";
inline constexpr char kSearchPlaceholder[] = "search";
inline constexpr char kBannerCopied[] = "Copied";
inline constexpr char kBannerPressForCode[] = "Press the button for code";
inline constexpr char kBannerDoubleClickPress[] = "Double click to press the button";
inline constexpr char kBannerDoubleClickRefresh[] = "Double click to refresh OTP";
inline constexpr char kBannerTimeOut[] = "Time out";
inline constexpr char kTipAddAccount[] = "Add account";
inline constexpr char kTipCopy[] = "Copy OTP";
inline constexpr char kTipDelete[] = "Delete account";
inline constexpr char kDeleteAccountQuestion[] = "You will delete this account,continue?";

inline constexpr int kMaxCards = 30;
inline constexpr int kMaxCardColumns = 5;
inline constexpr int kMaxCardRows = 6;
inline constexpr int kSearchMaxLength = 64;
// A counter-based code stays on its card for this many ticks of the
// one-second timer after it was fetched.
inline constexpr int kCounterCodeShownTicks = 5;
// Bytes of the issuer(name) line under the code.
inline constexpr size_t kCardLineBytes = 16;

enum class RefreshKind : int {
  Forget = -1,     // the key left
  Reload = 0,      // the key arrived
  HalfMinute = 1,  // new codes for the 30-second accounts
  Minute = 2,      // new codes for every time-based account
};

enum class ListMode : int { Whole = 1, Search = 2 };

struct CardRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CardRect&) const = default;
};

// Where the cards go in a page of the given size.
struct CardLayout {
  int columns = 0;
  int rows = 0;
  int cardsPerPage = 0;
  std::array<CardRect, kMaxCards> cards{};  // cards beyond the page are out of sight
};
CardLayout ComputeCardLayout(int pageWidth, int pageHeight, int cardWidth, int cardHeight);

// What the page's buttons and texts show.
struct PageControls {
  int visibleCards = 0;
  bool pagingShown = false;  // "«" and "»"
  bool previousEnabled = false;
  bool nextEnabled = false;
  bool addShown = false;
  bool copyDeleteShown = false;
  const char* emptyText = nullptr;  // "No accounts", "No accounts found" or none
};

// The countdown sector of a card, as last drawn or as due now.
struct Sector {
  bool shown = false;
  int elapsedDegrees = 0;  // from 270 degrees clockwise, in the card's background
  bool selected = false;   // the background is the selected card's
  bool operator==(const Sector&) const = default;
};

// What a tick of the 50 ms timer asks of the widget.
struct CountdownTick {
  std::bitset<kMaxCards> sectorChanged;  // repaint only the sector
  std::bitset<kMaxCards> cardChanged;    // repaint the whole card
};

// A click's effect beyond the selection, which the list keeps itself.
struct ClickOutcome {
  std::optional<std::string> copy;  // text for the clipboard
  const char* banner = nullptr;     // shown for 1.5 s
  bool bannerAfterCopy = false;     // after the short pause that follows a copy
};

// A double click's code fetch, run on a worker.
struct FetchPlan {
  std::string name;
  std::string issuer;
  bool counterBased = false;
  uint32_t period = 0;
  bool showPressBanner = false;  // the key waits for its button
};

// Account identity as the key knows it.
struct AccountId {
  std::string name;
  std::string issuer;
};

// Text helpers for the cards.
// Six digits as "123 456", others as they are; the placeholder when no code
// is known ("*** ***", or "********" for eight digits).
std::string DisplayCode(const OTPAccount& account);
// issuer "(" name ")", the card's tooltip and what search looks in.
std::string AccountTitle(const OTPAccount& account);
// The title cut to 16 bytes, never inside a UTF-8 character.
std::string CardLine(const OTPAccount& account);
// The first character (UTF-8) of the issuer, or of the name without one.
std::string AccountInitial(const OTPAccount& account);
// Background colour of the initial's square at a position of the shown list
// (0xRRGGBB).
uint32_t InitialColour(int position);
// ASCII upper case; other bytes are kept.
std::string UpperAscii(std::string_view text);
bool IsCounterBased(const OTPAccount& account);
// A touch account whose code the key has not been asked for.
bool NeedsPress(const OTPAccount& account);

// The refresh due in the seconds after `last` up to `now` (both included
// only at `now`): Minute when one of them is a multiple of 60, HalfMinute
// when one is a multiple of 30, else none. A timer that fires late never
// misses a boundary, and one that fires twice in a second refreshes once.
std::optional<RefreshKind> DueRefresh(uint64_t last, uint64_t now);

// The one-second timer runs this long after each second of the wall clock
// turns, so that codes change at the boundary.
inline constexpr int kSecondTickPhaseMs = 5;
// From `msIntoSecond` (0 to 999) of the wall clock to the next tick.
int MsToNextSecondTick(int msIntoSecond);

class TotpList {
 public:
  TotpList();

  // ---- the lists -----------------------------------------------------
  const OTPAccountList& Accounts() const { return *accounts_; }
  const OTPAccountList& SearchResults() const { return *results_; }
  const OTPAccountList& Shown() const { return mode_ == ListMode::Whole ? *accounts_ : *results_; }
  ListMode Mode() const { return mode_; }
  int PageIndex() const { return page_[ModeIndex()]; }
  int CardsPerPage() const { return cardsPerPage_; }
  int Selected() const { return selected_; }  // card 1 to 30, 0 for none
  bool Connected() const { return connected_; }
  // The account shown on card `card` (1-based), or null.
  const OTPAccount* CardAccount(int card) const;
  // Its position in the shown list, or -1.
  int CardPosition(int card) const;
  bool ContainsAccount(std::string_view name, std::string_view issuer) const;

  // ---- layout and visibility -------------------------------------------
  // Lays the cards out; a change of cards per page goes back to the first
  // page of the whole list without a selection. True when it changed.
  bool ApplyLayout(const CardLayout& layout);
  PageControls Controls() const;
  void SetConnected(bool connected);

  // ---- refreshes ---------------------------------------------------------
  // Kind 0 with the key's listing: the list becomes it, sorted.
  void Reload(const OTPAccountList& fetched);
  // Kinds 1 and 2: fresh codes for the accounts of the list (and of the
  // search results) that the kind concerns, except codes fetched on purpose.
  void Merge(const OTPAccountList& fetched, RefreshKind kind);
  // Kind -1: everything goes.
  void Forget();
  // A refresh of kind 1 or 2 that arrives while the page is hidden waits;
  // a waiting 2 wins over a new 1.
  void Defer(RefreshKind kind);
  std::optional<RefreshKind> TakePending();
  std::optional<RefreshKind> Pending() const { return pending_; }

  // ---- timers --------------------------------------------------------
  // The one-second timer's countdown of fetched counter-based codes (the
  // list and, in search mode, the results).
  void CountDownCounterCodes();
  // The 50 ms timer: which sectors and cards must be drawn anew at `now`.
  CountdownTick Tick(uint64_t now);
  // The sector that card `card` shows at `now`; the widget draws it and so
  // records it as drawn.
  Sector SectorDue(int card, uint64_t now) const;
  void MarkSectorDrawn(int card, const Sector& sector);

  // ---- input ---------------------------------------------------------
  ClickOutcome Click(int card);
  std::optional<FetchPlan> DoubleClick(int card) const;
  // A worker's code arrived for this account at `fetchTime` (the time of
  // its arrival, which the key's code query also takes).
  void StoreFetchedCode(const FetchPlan& plan, const char* code, uint64_t fetchTime);
  // The copy button: the code to copy, if any.
  std::optional<std::string> CopySelected() const;
  std::optional<AccountId> SelectedAccount() const;
  // After a successful delete.
  void RemoveAccount(const AccountId& account);
  // After the add dialog reported success: into the search results (which
  // become shown) and the list, replacing the same account or appended.
  void PutAdded(const OTPAccount& account);
  void PreviousPage();
  void NextPage();
  // The search box's text changed (by the user).
  void Search(std::string_view typed);

 private:
  int ModeIndex() const { return mode_ == ListMode::Whole ? 0 : 1; }
  OTPAccountList& ShownList() { return mode_ == ListMode::Whole ? *accounts_ : *results_; }
  void ClampPage();
  void ForgetDrawnSectors() { drawn_.fill(Sector{}); }

  std::unique_ptr<OTPAccountList> accounts_;
  std::unique_ptr<OTPAccountList> results_;
  ListMode mode_ = ListMode::Whole;
  std::array<int, 2> page_{0, 0};
  int cardsPerPage_ = 3;
  int selected_ = 0;
  bool connected_ = false;
  bool listed_ = false;  // a listing of the key has come in
  std::optional<RefreshKind> pending_;
  std::array<Sector, kMaxCards> drawn_{};
};

}  // namespace vireo::lumo
