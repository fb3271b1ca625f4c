/*
 * Shows the key's accounts as a grid of cards. Clicks, typing and timer ticks go to list_, which
 * holds the accounts, the selection and the current page, and UpdateAll then copies the list's
 * state back to the widgets. To list accounts or fetch a code, the page first takes the session's
 * operation, lets a worker call the key, and releases the operation in the result handler, which
 * also updates the list. Two timers follow the clock while the page is shown: one moves the
 * countdown sectors, the other counts whole seconds and finds out when a refresh is due.
 */
#include "companion/ui/TotpPage.h"

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>
#include <chrono>

#include "companion/kit/KitResources.h"
#include "companion/kit/MessageBoxes.h"
#include "companion/logic/MainWindowLogic.h"
#include "companion/ui/AddAccountDialog.h"
#include "companion/ui/TotpCardKeys.h"
#include "support/Clock.h"
#include "support/Result.h"

namespace lumo {

namespace vl = vireo::lumo;

namespace {

QString Text(const char* text) { return QString::fromUtf8(text); }
QString Text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Takes red from the high byte: 0x102030 becomes (16, 32, 48).
QColor FromRgb(uint32_t rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

const QColor kSelectedBackground(0xF0, 0xF0, 0xF0);
const QColor kSectorGrey(0xC8, 0xC8, 0xC8);

// A one-time code's worker result.
struct FetchResult {
  // Zero is success; any other value leaves the shown code as it was.
  uint32_t result = 0;
  std::array<char, vireo::kAccountCodeField> code{};
};

struct ListingResult {
  uint32_t result = 0;
  // Shared, so handing the listing from the worker to the page moves a pointer and not the
  // accounts.
  std::shared_ptr<vireo::OTPAccountList> list;
};

// Only the low 16 bits count as the timeout's mark; DoubleClickCard masks the fetch result in the
// same way before comparing.
constexpr uint32_t kTouchTimeoutLow = vireo::result::kWaitTimedOut & 0xFFFF;

}  // namespace

// ---- card -------------------------------------------------------------------

TotpCard::TotpCard(int number, vl::TotpList& list, QWidget* parent)
    : QWidget(parent), number_(number), list_(list) {
  resize(kWidth, kHeight);
  setCursor(Qt::PointingHandCursor);
  pendingClick_.setSingleShot(true);
  // A plain click is reported from here, once the double-click interval has run out with no second
  // click.
  connect(&pendingClick_, &QTimer::timeout, this, [this] { emit clicked(number_); });
}

void TotpCard::paintEvent(QPaintEvent* event) {
  const uint64_t now = vireo::UnixSeconds();
  const vireo::OTPAccount* account = list_.CardAccount(number_);
  const bool selected = list_.Selected() == number_;
  const QColor background = selected ? kSelectedBackground : QColor(Qt::white);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Worked out once per paint, so that the sector drawn below and the one reported to
  // MarkSectorDrawn are the same even if the second changes meanwhile.
  const vl::Sector sector = list_.SectorDue(number_, now);
  // The countdown's own repaint: the sector and nothing else.
  if (SectorRect().contains(event->rect()) && account != nullptr) {
    // The paint is clipped to the sector's square here, so the texts and pictures around it keep
    // their pixels. A request reaching beyond the square takes the full branch.
    ++sectorRepaints_;
  } else {
    ++fullRepaints_;
    painter.fillRect(rect(), background);
    painter.setPen(QColor(0xE4, 0xE4, 0xE4));
    // A one-pixel pen draws the right and bottom edges one pixel outside the rectangle, hence the
    // -1; without it those two edges would fall outside the card.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    if (account == nullptr) return;
    const QRect square(20, 20, 35, 35);
    painter.fillRect(square, FromRgb(vl::InitialColour(list_.CardPosition(number_))));
    QFont initialFont(QStringLiteral("Consolas"));
    initialFont.setStyleHint(QFont::Monospace);
    initialFont.setPixelSize(22);
    painter.setFont(initialFont);
    painter.setPen(Qt::white);
    painter.drawText(square, Qt::AlignCenter, Text(vl::AccountInitial(*account)).toUpper());

    QFont codeFont(QStringLiteral("Consolas"));
    codeFont.setStyleHint(QFont::Monospace);
    codeFont.setPixelSize(18);
    codeFont.setBold(true);
    painter.setFont(codeFont);
    painter.setPen(QColor(0x80, 0x80, 0x80));
    painter.drawText(QRect(65, 14, 112, 28), Qt::AlignLeft | Qt::AlignVCenter, Text(vl::DisplayCode(*account)));
    QFont lineFont(QStringLiteral("Arial"));
    lineFont.setStyleHint(QFont::SansSerif);
    lineFont.setPixelSize(12);
    painter.setFont(lineFont);
    painter.setPen(QColor(0x82, 0x82, 0x82));
    painter.drawText(QRect(65, 44, kWidth - 70, 20), Qt::AlignLeft | Qt::AlignVCenter,
                     Text(vl::CardLine(*account)));
    const QRect picture(177, 24, 20, 20);
    // Counter-based accounts are tested first, so one that also needs a press gets the refresh
    // picture.
    if (vl::IsCounterBased(*account)) {
      CImageOperation::DrawBitmapFitted(painter, picture, selected ? Art::RefreshCodeSelected : Art::RefreshCode);
    } else if (vl::NeedsPress(*account)) {
      CImageOperation::DrawBitmapFitted(painter, picture, selected ? Art::PressButtonSelected : Art::PressButton);
    }
  }
  if (sector.shown) {
    const QRect pie = SectorRect();
    painter.setPen(Qt::NoPen);
    // Wipes the previous pie. In a sector-only repaint nothing else has cleared this square.
    painter.fillRect(pie, background);
    painter.setBrush(kSectorGrey);
    // The part still to run, clockwise from where the elapsed part ends;
    // the elapsed part (from the top, clockwise) stays in the background.
    const int remaining = 360 - sector.elapsedDegrees;
    // Qt counts in sixteenths of a degree, from three o'clock, with negative spans running
    // clockwise. With 90 degrees elapsed the pie starts at (90 - 90) * 16 = 0 and spans -270 * 16,
    // from three o'clock round to the top.
    if (remaining > 0) painter.drawPie(pie, (90 - sector.elapsedDegrees) * 16, -remaining * 16);
  }
  // Tells the list what is now on screen, which is its ground for reporting later sector changes.
  list_.MarkSectorDrawn(number_, sector);
}

// A double click arrives as press, release, press, double click, release.
// The first release's click waits out the double-click interval, and the
// release that ends a double click is no click: a double click acts once.
void TotpCard::mousePressEvent(QMouseEvent* event) {
  // A flag left over from a double click whose release never came must not swallow this press's
  // click.
  if (event->button() == Qt::LeftButton) endsDoubleClick_ = false;
  QWidget::mousePressEvent(event);
}

void TotpCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    if (endsDoubleClick_) {
      endsDoubleClick_ = false;
    } else if (rect().contains(event->position().toPoint())) {
      // A click the interval has not joined to this one is a click of its own.
      if (pendingClick_.isActive()) {
        // Two quick clicks that Qt did not join are both reported: the waiting one at once, and
        // the new one when the restarted interval ends.
        pendingClick_.stop();
        emit clicked(number_);
      }
      pendingClick_.start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    }
  }
  QWidget::mouseReleaseEvent(event);
}

void TotpCard::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The first click of the pair is still waiting and must not be reported as well.
    pendingClick_.stop();
    endsDoubleClick_ = true;
    emit doubleClicked(number_);
  }
  // The base class is left out on purpose: its default handler passes the event to
  // mousePressEvent, which would clear endsDoubleClick_ again.
  event->accept();
}

// ---- page -------------------------------------------------------------------

CTOTPProcess::CTOTPProcess(PageContext context, QWidget* parent)
    : MyCDialogEx(parent),
      context_(std::move(context)),
      relay_(std::make_shared<ResultRelay>(this)),
      searchIcon_(new CXColorStatic(this)),
      search_(new QLineEdit(this)),
      add_(new CButtonEx(QStringLiteral("+"), this)),
      copy_(new CButtonEx(QStringLiteral("Copy"), this)),
      delete_(new CButtonEx(QStringLiteral("Delete"), this)),
      previous_(new CButtonEx(QStringLiteral("\u00AB"), this)),
      next_(new CButtonEx(QStringLiteral("\u00BB"), this)),
      empty_(new CXColorStatic(this)),
      copiedBanner_(new CButtonEx(Text(vl::kBannerCopied), this)),
      pressBanner_(new CButtonEx(Text(vl::kBannerPressForCode), this)),
      hintBanner_(new CButtonEx(Text(vl::kBannerDoubleClickPress), this)) {
  SetSwallowEnter(true);  // Enter and Esc do nothing on this page
  setStyleSheet(QStringLiteral("QToolTip { color: #FFFFFF; background-color: #797979; border: none; max-width: %1px; }")
                    .arg(kToolTipMaxWidth));
  // All cards are made once and stay hidden until UpdateAll shows them. Card numbers start at 1
  // while cards_ is indexed from 0.
  for (int i = 0; i < vl::kMaxCards; ++i) {
    auto* card = new TotpCard(i + 1, list_, this);
    card->hide();
    connect(card, &TotpCard::clicked, this, &CTOTPProcess::ClickCard);
    connect(card, &TotpCard::doubleClicked, this, &CTOTPProcess::DoubleClickCard);
    cards_[static_cast<size_t>(i)] = card;
  }
  searchIcon_->SetPicture(Art::SearchIcon);
  search_->setMaxLength(vl::kSearchMaxLength);
  search_->setText(Text(vl::kSearchPlaceholder));
  search_->installEventFilter(this);
  // textEdited fires for the user's typing only, so setting the placeholder by setText does not
  // start a search for it.
  connect(search_, &QLineEdit::textEdited, this, &CTOTPProcess::SearchTyped);

  for (CButtonEx* button : {add_, copy_, delete_, previous_, next_}) {
    button->SetStyle(2);
    button->SetFontSize(15);
  }
  add_->setToolTip(Text(vl::kTipAddAccount));
  copy_->setToolTip(Text(vl::kTipCopy));
  delete_->setToolTip(Text(vl::kTipDelete));
  for (CButtonEx* banner : {copiedBanner_, pressBanner_, hintBanner_}) {
    banner->SetStyle(8);
    banner->SetFontSize(13);
    banner->setFocusPolicy(Qt::NoFocus);  // a notice, not a control
    banner->hide();
  }
  empty_->SetTextColor(0xB4B4B4);
  empty_->SetFontSize(15);
  empty_->SetAlignment(Qt::AlignHCenter | Qt::AlignVCenter, false);
  connect(add_, &QPushButton::clicked, this, &CTOTPProcess::AddAccount);
  connect(copy_, &QPushButton::clicked, this, &CTOTPProcess::CopyCode);
  connect(delete_, &QPushButton::clicked, this, &CTOTPProcess::DeleteAccount);
  connect(previous_, &QPushButton::clicked, this, &CTOTPProcess::PreviousPage);
  connect(next_, &QPushButton::clicked, this, &CTOTPProcess::NextPage);

  countdown_.setInterval(kCountdownInterval);
  // Re-armed at every tick for a few ms after the wall clock's next second.
  second_.setSingleShot(true);
  second_.setTimerType(Qt::PreciseTimer);
  busyPoll_.setInterval(20);
  connect(&countdown_, &QTimer::timeout, this, &CTOTPProcess::CountdownTick);
  connect(&second_, &QTimer::timeout, this, &CTOTPProcess::SecondTick);
  connect(&busyPoll_, &QTimer::timeout, this, [this] {
    // While the operation is still taken the timer simply keeps running and looks again at its
    // next tick.
    if (context_.session.operationBusy.load() || !waitingRefresh_) return;
    busyPoll_.stop();
    const vl::RefreshKind kind = *waitingRefresh_;
    // The slot is emptied before the refresh runs, because RunRefresh may find the operation taken
    // again and put the kind back through WaitForOperation, which also restarts the poll.
    waitingRefresh_.reset();
    RunRefresh(kind);
  });
  // Belongs to the page as its child. It has to come after the cards and buttons, which its
  // constructor reads.
  new TotpCardKeys(this);
  LayOut();
  UpdateAll();
}

// The result handlers given to RunOnWorker hold a plain pointer to this page, so the relay is
// detached first, while the page is still whole.
CTOTPProcess::~CTOTPProcess() { relay_->Detach(); }

void CTOTPProcess::StartTimers() {
  timersWanted_ = true;
  UpdateTimers();
}

// The timers run only while the page is shown: the seconds that pass while
// it is hidden are caught up when it comes back (CatchUpSeconds), so a
// hidden page costs nothing.
void CTOTPProcess::UpdateTimers() {
  if (timersWanted_ && isVisible()) {
    // Starting a running QTimer begins its interval anew, so a timer already under way is left
    // alone.
    if (!countdown_.isActive()) countdown_.start();
    if (!second_.isActive()) ArmSecondTick();
  } else {
    countdown_.stop();
    second_.stop();
  }
}

void CTOTPProcess::ArmSecondTick() {
  using namespace std::chrono;
  const auto sinceEpoch = system_clock::now().time_since_epoch();
  // Only the part of the second already gone matters: a clock at 1000250 ms gives 250. Measuring
  // it anew for each tick keeps lateness from adding up.
  const auto msIntoSecond = static_cast<int>(duration_cast<milliseconds>(sinceEpoch).count() % 1000);
  second_.start(vl::MsToNextSecondTick(msIntoSecond));
}

void CTOTPProcess::showEvent(QShowEvent* event) {
  MyCDialogEx::showEvent(event);
  UpdateTimers();
}

void CTOTPProcess::hideEvent(QHideEvent* event) {
  MyCDialogEx::hideEvent(event);
  UpdateTimers();
}

void CTOTPProcess::Refresh(int kind) {
  const auto refreshKind = static_cast<vl::RefreshKind>(kind);
  if (refreshKind == vl::RefreshKind::Forget) {
    list_.Forget();
    // A listing still on its way checks Connected() when it arrives, so from here on its accounts
    // are dropped.
    list_.SetConnected(false);
    waitingRefresh_.reset();
    busyPoll_.stop();
    search_->setText(search_->hasFocus() ? QString() : Text(vl::kSearchPlaceholder));
    CloseOpenDialog();
    context_.session.ReleaseOperation();
    HideBanners();
    UpdateAll();
    return;
  }
  if ((refreshKind == vl::RefreshKind::HalfMinute || refreshKind == vl::RefreshKind::Minute) &&
      context_.session.page != vl::Page::Totp) {
    // With another page in front, the periodic refreshes are only noted; ApplyPendingRefresh runs
    // them later. A reload is never put off this way.
    list_.Defer(refreshKind);
    return;
  }
  RunRefresh(refreshKind);
}

void CTOTPProcess::ApplyPendingRefresh() {
  // A boundary passed while the page was hidden waits as pending, too.
  CatchUpSeconds();
  if (const auto pending = list_.TakePending()) RunRefresh(*pending);
}

// Keeps a refresh that found the operation taken and lets busyPoll_ try it again. An empty slot
// takes any kind. In a filled one, kind 0 always gets in, and another kind only if its number is
// higher than the waiting one's and no Reload is waiting.
void CTOTPProcess::WaitForOperation(vl::RefreshKind kind) {
  // One waiting refresh at a time; a reload or a minute refresh covers a
  // half-minute one.
  if (!waitingRefresh_ || static_cast<int>(kind) == 0 ||
      (static_cast<int>(kind) > static_cast<int>(*waitingRefresh_) && *waitingRefresh_ != vl::RefreshKind::Reload)) {
    waitingRefresh_ = kind;
  }
  if (!busyPoll_.isActive()) busyPoll_.start();
}

void CTOTPProcess::RunRefresh(vl::RefreshKind kind) {
  if (kind == vl::RefreshKind::Reload) {
    // A reload is the one kind that reads the connection anew, and it shows the result before the
    // listing arrives. The other kinds rely on what the last reload found.
    list_.SetConnected(context_.session.info.pathLength != 0);
    UpdateAll();
  }
  if (!list_.Connected()) return;
  // A key without the account store has nothing to list.
  if (context_.session.info.totpSupported != 1) return;
  // Taken here and released in the result handler, so it stays held for as long as the worker
  // talks to the key.
  if (!context_.session.TryTakeOperation()) {
    WaitForOperation(kind);
    return;
  }
  const vl::KeyHandle handle = context_.session.handle.load();
  // The worker gets its own copies of otp and the handle and does not touch the page.
  auto otp = context_.otp;
  ++workers_;
  RunOnWorker(
      relay_,
      [otp, handle] {
        ListingResult listing;
        listing.list = std::make_shared<vireo::OTPAccountList>();
        uint32_t count = 0;
        listing.result = otp->EnumAccounts(handle, listing.list.get(), &count);
        return listing;
      },
      [this, kind](ListingResult listing) {
        --workers_;
        // Released on failure too, or every later command would find the operation taken.
        context_.session.ReleaseOperation();
        // A key that left meanwhile took its accounts with it.
        if (listing.result == 0 && list_.Connected()) {
          if (kind == vl::RefreshKind::Reload) {
            list_.Reload(*listing.list);
          } else {
            // Periodic refreshes merge into the present list, where a reload replaces it. After a
            // failed listing neither happens and the old accounts stay.
            list_.Merge(*listing.list, kind);
          }
        }
        UpdateAll();
        emit refreshed(listing.result);
      });
}

QString CTOTPProcess::BannerText() const {
  for (CButtonEx* banner : {copiedBanner_, pressBanner_, hintBanner_}) {
    // Asks whether the banner would show within the page, so the answer also holds while the page
    // itself is hidden.
    if (banner->isVisibleTo(this)) return banner->text();
  }
  return {};
}

// Shows `banner` after `afterMs` and hides it `forMs` later; with 0 for the latter it stays until
// something else hides it. At most one of the three banners is up at a time.
void CTOTPProcess::ShowBanner(CButtonEx* banner, const QString& text, int afterMs, int forMs) {
  // Each showing numbers itself, so that a hide meant for an earlier one
  // leaves a later one alone.
  const int showing = banner->property("showing").toInt() + 1;
  // If showing 4 is due to end in a second and showing 5 begins now, the timer of 4 finds the
  // number 5 and does nothing.
  banner->setProperty("showing", showing);
  const auto show = [this, banner, text, forMs, showing] {
    if (banner->property("showing").toInt() != showing) return;
    for (CButtonEx* other : {copiedBanner_, pressBanner_, hintBanner_}) {
      if (other != banner) other->hide();
    }
    banner->setText(text);
    // A text 100 wide gives a banner of 124, placed at (600 - 124) / 2 = 238 on a page of 600; one
    // 40 wide gets the minimum of 80.
    const int width = std::max(80, banner->fontMetrics().horizontalAdvance(text) + 24);
    banner->setGeometry((this->width() - width) / 2, 52, width, 30);
    banner->show();
    banner->raise();
    if (forMs > 0) {
      // With the banner as the timer's context, Qt drops the call if the banner is destroyed
      // first.
      QTimer::singleShot(forMs, banner, [banner, showing] {
        if (banner->property("showing").toInt() == showing) banner->hide();
      });
    }
  };
  if (afterMs > 0) {
    QTimer::singleShot(afterMs, banner, show);
  } else {
    show();
  }
}

void CTOTPProcess::HideBanners() {
  for (CButtonEx* banner : {copiedBanner_, pressBanner_, hintBanner_}) {
    // Counting up without showing anything cancels the delayed shows and hides still pending.
    banner->setProperty("showing", banner->property("showing").toInt() + 1);
    banner->hide();
  }
  // A timeout leaves its own text on this banner for a moment, so the usual one is put back.
  pressBanner_->setText(Text(vl::kBannerPressForCode));
}

// The one way from the list's state to the widgets, to be called after each change to the list
// that affects more than a countdown.
void CTOTPProcess::UpdateAll() {
  const vl::PageControls controls = list_.Controls();
  for (int card = 1; card <= vl::kMaxCards; ++card) {
    TotpCard* widget = Card(card);
    const bool visible = card <= controls.visibleCards;
    if (visible) {
      const vireo::OTPAccount* account = list_.CardAccount(card);
      widget->setToolTip(account != nullptr ? Text(vl::AccountTitle(*account)) : QString());
      widget->update();
    }
    widget->setVisible(visible);
  }
  add_->setVisible(controls.addShown);
  previous_->setVisible(controls.pagingShown);
  next_->setVisible(controls.pagingShown);
  previous_->setEnabled(controls.previousEnabled);
  next_->setEnabled(controls.nextEnabled);
  copy_->setVisible(controls.copyDeleteShown);
  delete_->setVisible(controls.copyDeleteShown);
  empty_->SetText(controls.emptyText != nullptr ? Text(controls.emptyText) : QString());
  empty_->setVisible(controls.emptyText != nullptr);
}

void CTOTPProcess::LayOut() {
  const int w = width();
  const int h = height();
  const vl::CardLayout layout = vl::ComputeCardLayout(w, h, TotpCard::kWidth, TotpCard::kHeight);
  if (list_.ApplyLayout(layout) && !search_->hasFocus()) search_->setText(Text(vl::kSearchPlaceholder));
  for (int i = 0; i < vl::kMaxCards; ++i) {
    const vl::CardRect& r = layout.cards[static_cast<size_t>(i)];
    cards_[static_cast<size_t>(i)]->setGeometry(r.x, r.y, r.width, r.height);
  }
  // On a page 600 wide the box is 360 wide and starts at 120, with the icon at 98 and the add
  // button at 484.
  const int boxWidth = w * 60 / 100;
  const int boxX = (w - boxWidth) / 2;
  search_->setGeometry(boxX, 30, boxWidth, 22);
  searchIcon_->setGeometry(boxX - 22, 31, 20, 20);
  add_->setGeometry(boxX + boxWidth + 4, 28, 26, 26);
  // The lower buttons sit around the middle with gaps of 10. At a width of 600: copy 185 to 245,
  // previous 255 to 295, next 305 to 345, delete 355 to 415.
  previous_->setGeometry(w / 2 - 45, h - 40, 40, 30);
  next_->setGeometry(w / 2 + 5, h - 40, 40, 30);
  copy_->setGeometry(w / 2 - 115, h - 40, 60, 30);
  delete_->setGeometry(w / 2 + 55, h - 40, 60, 30);
  empty_->setGeometry((w - 180) / 2, 250, 180, 20);
  for (CButtonEx* banner : {copiedBanner_, pressBanner_, hintBanner_}) {
    // Only the position changes here; the width was fitted to the text in ShowBanner.
    const QRect g = banner->geometry();
    banner->setGeometry((w - g.width()) / 2, 52, g.width(), 30);
  }
  UpdateAll();
}

void CTOTPProcess::resizeEvent(QResizeEvent* event) {
  LayOut();
  MyCDialogEx::resizeEvent(event);
}

bool CTOTPProcess::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_) {
    if (event->type() == QEvent::FocusIn) {
      // Getting the focus empties the box and so shows the whole list.
      search_->clear();
      // clear() does not emit textEdited, so the search for nothing has to be started by hand.
      SearchTyped(QString());
    } else if (event->type() == QEvent::FocusOut) {
      // The placeholder is real text in the box, not a filter: no search runs here, and the list
      // stays as last filtered.
      search_->setText(Text(vl::kSearchPlaceholder));
    }
  }
  return MyCDialogEx::eventFilter(watched, event);
}

void CTOTPProcess::SearchTyped(const QString& text) {
  if (context_.session.operationBusy.load()) return;
  const QByteArray typed = text.toUtf8();
  // The view points into `typed`, which therefore has to live until the search returns.
  list_.Search(std::string_view(typed.constData(), static_cast<size_t>(typed.size())));
  UpdateAll();
}

void CTOTPProcess::CountdownTick() {
  if (!isVisible()) return;
  const vl::CountdownTick tick = list_.Tick(vireo::UnixSeconds());
  for (int card = 1; card <= vl::kMaxCards; ++card) {
    const auto bit = static_cast<size_t>(card - 1);
    // A full repaint includes the sector, so it goes first. The smaller update below is what leads
    // paintEvent into its sector-only branch.
    if (tick.cardChanged.test(bit)) {
      Card(card)->update();
    } else if (tick.sectorChanged.test(bit)) {
      Card(card)->update(TotpCard::SectorRect());
    }
  }
}

void CTOTPProcess::SecondTick() {
  CatchUpSeconds();
  // If the page was hidden meanwhile no new tick is armed; UpdateTimers does that when it is shown
  // again.
  if (second_.isActive() || !timersWanted_ || !isVisible()) return;
  ArmSecondTick();
}

void CTOTPProcess::CatchUpSeconds() {
  const uint64_t now = vireo::UnixSeconds();
  const uint64_t last = lastSecond_;
  const std::optional<vl::RefreshKind> due = vl::DueRefresh(last, now);
  // `last` keeps the old value for the steps below, while the member already counts this span as
  // handled.
  lastSecond_ = now;
  if (due) Refresh(static_cast<int>(*due));
  // One step of the counter-based codes' countdown per second gone by; a
  // first tick, or a clock that went back, counts one.
  uint64_t steps = 1;
  // From 100 to 100 no step is due, from 100 to 103 three are, and from 100 back to 90 one is. The
  // upper limit keeps the loop short after a long time hidden.
  if (last != 0 && now == last) steps = 0;
  if (last != 0 && now > last) steps = std::min<uint64_t>(now - last, vl::kCounterCodeShownTicks + 1);
  for (uint64_t i = 0; i < steps; ++i) list_.CountDownCounterCodes();
}

void CTOTPProcess::ClickCard(int card) {
  const vl::ClickOutcome outcome = list_.Click(card);
  if (outcome.copy) QApplication::clipboard()->setText(Text(*outcome.copy));
  if (outcome.banner != nullptr) {
    // Compares addresses and not letters, so the list has to hand out this very constant for the
    // copied banner to be chosen. After a copy the banner waits 200 ms, then stays 1500.
    ShowBanner(outcome.banner == vl::kBannerCopied ? copiedBanner_ : hintBanner_, Text(outcome.banner),
               outcome.bannerAfterCopy ? 200 : 0, 1500);
  }
  UpdateAll();
}

void CTOTPProcess::DoubleClickCard(int card) {
  const std::optional<vl::FetchPlan> plan = list_.DoubleClick(card);
  if (!plan) return;
  // Without an end time, since the wait for the button is open-ended; the result handler below
  // takes it down.
  if (plan->showPressBanner) ShowBanner(pressBanner_, Text(vl::kBannerPressForCode), 0, 0);
  if (!context_.session.TryTakeOperation()) {
    // Another account command runs: no fetch, only the banner's end.
    HideBanners();
    return;
  }
  const vl::KeyHandle handle = context_.session.handle.load();
  auto otp = context_.otp;
  ++workers_;
  // The plan is copied into both closures. The worker passes c_str() pointers from its own copy,
  // which stay valid whatever happens to the list meanwhile.
  RunOnWorker(
      relay_,
      [otp, handle, plan = *plan] {
        FetchResult fetched;
        fetched.result =
            plan.counterBased
                ? otp->RefreshHotp(handle, plan.name.c_str(), plan.issuer.c_str(), fetched.code.data(),
                                   static_cast<uint32_t>(fetched.code.size()))
                : otp->RefreshTotp(handle, plan.name.c_str(), plan.issuer.c_str(), plan.period,
                                   fetched.code.data(), static_cast<uint32_t>(fetched.code.size()));
        return fetched;
      },
      [this, plan = *plan](FetchResult fetched) {
        --workers_;
        context_.session.ReleaseOperation();
        if (fetched.result == 0) {
          // The code belongs to the period of its arrival (the key may have
          // waited long for its button), not of the double click.
          list_.StoreFetchedCode(plan, fetched.code.data(), vireo::UnixSeconds());
          UpdateAll();
        }
        if (fetched.result != 0 && (fetched.result & 0xFFFF) == kTouchTimeoutLow) {
          ShowBanner(pressBanner_, Text(vl::kBannerTimeOut), 0, 1000);
          // Set for the same 1000 ms as the banner's showing, so the usual text returns as the
          // timeout notice goes.
          QTimer::singleShot(1000, pressBanner_, [this] { pressBanner_->setText(Text(vl::kBannerPressForCode)); });
        } else if (pressBanner_->isVisible()) {
          // Success and other errors both end the waiting notice here; listeners learn the error
          // from codeFetched.
          HideBanners();
        }
        emit codeFetched(fetched.result);
      });
}

void CTOTPProcess::CopyCardCode(int card) {
  const vireo::OTPAccount* account = list_.CardAccount(card);
  if (account == nullptr || account->code[0] == 0) return;  // nothing shown, nothing copied
  // Nothing is sent to the key, but the copy still needs the operation: while another command
  // runs, Ctrl+C does nothing and no banner claims a copy.
  if (!context_.session.TryTakeOperation()) return;
  ShowBanner(copiedBanner_, Text(vl::kBannerCopied), 0, 1500);
  // The code may fill its field without a closing zero, hence the bounded length.
  QApplication::clipboard()->setText(
      QString::fromLatin1(account->code, static_cast<qsizetype>(strnlen(account->code, sizeof account->code))));
  context_.session.ReleaseOperation();
}

void CTOTPProcess::CopyCode() {
  if (!context_.session.TryTakeOperation()) return;
  // Empty when the list has no code to give, and then the clipboard keeps its content.
  if (const std::optional<std::string> code = list_.CopySelected()) {
    ShowBanner(copiedBanner_, Text(vl::kBannerCopied), 0, 1500);
    QApplication::clipboard()->setText(Text(*code));
  }
  context_.session.ReleaseOperation();
}

void CTOTPProcess::DeleteAccount() {
  // A copy of the identity, because timers go on while the question is open and a refresh may
  // change the list.
  const std::optional<vl::AccountId> account = list_.SelectedAccount();
  if (!account) return;
  const vl::KeyHandle handle = context_.session.handle.load();
  CPostMsg question(this);
  question.SetText(Text(vl::kDeleteAccountQuestion));
  if (RunModal(question) != QDialog::Accepted) return;
  // The account asked about is on the key that was open then.
  if (!context_.session.IsOpenKey(handle)) return;
  // Taken only after the answer, so an open question does not hold up refreshes.
  if (!context_.session.TryTakeOperation()) return;
  auto otp = context_.otp;
  // Capturing by reference works because the result comes back from this very call, while the
  // locals are still alive.
  const uint32_t result = CallOffWindowThread(
      [&] { return otp->DeleteAccount(handle, account->name.c_str(), account->issuer.c_str()); });
  context_.session.ReleaseOperation();
  // The card goes only when the key reports success.
  if (result == 0) list_.RemoveAccount(*account);
  UpdateAll();
}

void CTOTPProcess::AddAccount() {
  if (!list_.Connected()) return;
  // Held for as long as the dialog is open, so a refresh falling due meanwhile waits in
  // waitingRefresh_ and runs after the release.
  if (!context_.session.TryTakeOperation()) return;
  CAddAcount dialog(context_, list_, this);
  RunModal(dialog);
  context_.session.ReleaseOperation();
  // Read after the dialog has closed but while it still exists on the stack; on any other result
  // the list stays as it was.
  if (dialog.Result() == 0) list_.PutAdded(dialog.Account());
  UpdateAll();
}

void CTOTPProcess::PreviousPage() {
  // Paging works on the accounts already listed and asks nothing of the key, so it needs no
  // operation.
  list_.PreviousPage();
  UpdateAll();
}

void CTOTPProcess::NextPage() {
  list_.NextPage();
  UpdateAll();
}

}  // namespace lumo
