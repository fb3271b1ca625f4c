// The TOTP page: the key's accounts as cards with live codes and countdown
// sectors, paging, search, copy, delete, add, and code fetches for touch
// and counter-based accounts. logic/TotpList decides; this page draws,
// relays input, runs the key calls on workers and keeps the two timers.
#pragma once
#include <QLineEdit>
#include <QTimer>
#include <array>
#include <memory>
#include <optional>

#include "companion/kit/CButtonEx.h"
#include "companion/kit/CXColorStatic.h"
#include "companion/kit/MyCDialogEx.h"
#include "companion/logic/TotpList.h"
#include "companion/ui/KeyCall.h"
#include "companion/ui/PageContext.h"

namespace lumo {

// One card: the coloured initial, the code, the issuer(name) line, and the
// countdown sector or the press/refresh picture.
class TotpCard : public QWidget {
  Q_OBJECT

 public:
  // The card as the page's template makes it (139 x 51 dialog units).
  static constexpr int kWidth = 208;
  static constexpr int kHeight = 83;
  static QRect SectorRect() { return QRect(180, 27, 14, 14); }

  TotpCard(int number, vireo::lumo::TotpList& list, QWidget* parent = nullptr);
  int Number() const { return number_; }
  // Repaints of the sector alone since creation (for the benchmark).
  int SectorRepaints() const { return sectorRepaints_; }
  int FullRepaints() const { return fullRepaints_; }

 signals:
  void clicked(int card);
  void doubleClicked(int card);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  int number_;
  vireo::lumo::TotpList& list_;
  QTimer pendingClick_;  // a click waits out the double-click interval
  bool endsDoubleClick_ = false;  // the next release ends a double click
  int sectorRepaints_ = 0;
  int fullRepaints_ = 0;
};

class CAddAcount;

class CTOTPProcess : public MyCDialogEx {
  Q_OBJECT

 public:
  static constexpr int kCountdownInterval = 50;  // ms, timer 1000

  CTOTPProcess(PageContext context, QWidget* parent = nullptr);
  ~CTOTPProcess() override;

  // Called by the main window. The timers run while the page is shown.
  void StartTimers();
  // -1 the key left, 0 it arrived, 1 and 2 the half-minute and minute
  // refreshes (normally issued by the one-second timer).
  void Refresh(int kind);
  void ApplyPendingRefresh();

  vireo::lumo::TotpList& List() { return list_; }
  TotpCard* Card(int card) const { return cards_[static_cast<size_t>(card - 1)]; }
  QLineEdit* SearchBox() const { return search_; }
  CButtonEx* AddButton() const { return add_; }
  CButtonEx* CopyButton() const { return copy_; }
  CButtonEx* DeleteButton() const { return delete_; }
  CButtonEx* PreviousButton() const { return previous_; }
  CButtonEx* NextButton() const { return next_; }
  CXColorStatic* EmptyText() const { return empty_; }
  // The banner shown now, or an empty text.
  QString BannerText() const;
  // A refresh or a fetch is on its way.
  bool WorkerRunning() const { return workers_ > 0; }
  // The countdown and one-second timers run (only while the page is shown).
  bool TimersRunning() const { return countdown_.isActive() && second_.isActive(); }

 public slots:
  void ClickCard(int card);
  void DoubleClickCard(int card);
  // Ctrl+C on a card: its code, when one is shown, to the clipboard.
  void CopyCardCode(int card);
  void CopyCode();
  void DeleteAccount();
  void AddAccount();
  void PreviousPage();
  void NextPage();
  // Timer 1000: the countdown sectors.
  void CountdownTick();
  // Timer 1001, a few ms after each second of the wall clock: the boundary
  // refreshes and the counter-based countdowns.
  void SecondTick();

 signals:
  // A listing came back (whatever its result).
  void refreshed(uint32_t result);
  // A double click's fetch came back.
  void codeFetched(uint32_t result);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UpdateTimers();
  void ArmSecondTick();
  // The boundary refreshes and countdown steps due since the last second
  // looked at.
  void CatchUpSeconds();
  void RunRefresh(vireo::lumo::RefreshKind kind);
  void WaitForOperation(vireo::lumo::RefreshKind kind);
  void UpdateAll();
  void LayOut();
  void ShowBanner(CButtonEx* banner, const QString& text, int afterMs, int forMs);
  void HideBanners();
  void SearchTyped(const QString& text);

  PageContext context_;
  vireo::lumo::TotpList list_;
  std::shared_ptr<ResultRelay> relay_;
  std::array<TotpCard*, vireo::lumo::kMaxCards> cards_{};
  CXColorStatic* searchIcon_;
  QLineEdit* search_;
  CButtonEx* add_;
  CButtonEx* copy_;
  CButtonEx* delete_;
  CButtonEx* previous_;
  CButtonEx* next_;
  CXColorStatic* empty_;
  CButtonEx* copiedBanner_;
  CButtonEx* pressBanner_;
  CButtonEx* hintBanner_;
  QTimer countdown_;
  QTimer second_;
  QTimer busyPoll_;
  std::optional<vireo::lumo::RefreshKind> waitingRefresh_;
  uint64_t lastSecond_ = 0;
  bool timersWanted_ = false;
  int workers_ = 0;
  bool laidOut_ = false;
};

}  // namespace lumo
