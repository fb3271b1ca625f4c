// CPU time of one tick of the TOTP page's 50 ms countdown timer with 150
// accounts of which 30 are on screen: the page's own tick and the repaint
// it asks for, on Qt's offscreen platform. Within a second nothing changes;
// at a second's turn every visible sector, and only the sector, is drawn
// anew. A whole-page repaint is printed beside it for scale.
#include <time.h>

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "companion/kit/KitResources.h"
#include "companion/logic/CompanionSession.h"
#include "companion/logic/KeyAccess.h"
#include "companion/logic/OtpAccess.h"
#include "companion/ui/TotpPage.h"
#include "support/Clock.h"

namespace {

// Stands in for the key connection: every call succeeds, no key is ever listed and no handle is
// checked, so the invented handle 1 in main needs no device behind it.
class NoKeys final : public vireo::lumo::IKeyAccess {
 public:
  uint32_t ListKeys(std::vector<std::string>&) override { return 0; }
  uint32_t CheckPresent(const std::string&, bool& present) override {
    present = true;
    return 0;
  }
  uint32_t Connect(const std::string&, vireo::lumo::KeyHandle&) override { return 0; }
  uint32_t Disconnect(vireo::lumo::KeyHandle) override { return 0; }
  uint32_t ReadInfo(vireo::lumo::KeyHandle, vireo::FidoDevInfo&) override { return 0; }
  uint32_t SetFeatures(vireo::lumo::KeyHandle, bool, bool) override { return 0; }
};

// A key with 150 time-based accounts (every fifth with a 60 s period).
class ListingKey final : public vireo::lumo::IOtpAccess {
 public:
  // All calls but EnumAccounts answer 1, a failure, since the page needs only the listing to fill
  // its cards.
  uint32_t GenerateSeed(vireo::lumo::KeyHandle, char*, uint32_t*) override { return 1; }
  uint32_t WriteHotp(vireo::lumo::KeyHandle, const char*, uint32_t, uint8_t) override { return 1; }
  uint32_t DeleteHotp(vireo::lumo::KeyHandle) override { return 1; }
  uint32_t EnableAutoEnter(vireo::lumo::KeyHandle, uint8_t) override { return 1; }
  uint32_t SetNumericKeypad(vireo::lumo::KeyHandle, uint8_t) override { return 1; }
  // Rebuilds the same list on each call: the count restarts at 0 and each entry is reset before it
  // is filled, so nothing carries over from an earlier listing.
  uint32_t EnumAccounts(vireo::lumo::KeyHandle, vireo::OTPAccountList* list, uint32_t* count) override {
    list->count = 0;
    for (int i = 0; i < static_cast<int>(vireo::kMaxAccounts); ++i) {
      vireo::OTPAccount& a = list->accounts[list->count++];
      a = vireo::OTPAccount{};
      std::snprintf(a.issuer, sizeof a.issuer, "Service %03d", i);
      std::snprintf(a.name, sizeof a.name, "user%03d@example.com", i);
      // Spreads the codes over six digits without randomness: account 1 shows 007919, and account
      // 127 wraps from 1005713 to 005713.
      std::snprintf(a.code, sizeof a.code, "%06d", (i * 7919) % 1000000);
      a.isTotp = 1;
      a.algorithm = 1;
      a.period = i % 5 == 0 ? 60 : 30;
      a.digits = 6;
    }
    *count = static_cast<uint32_t>(list->count);
    return 0;
  }
  uint32_t AddAccount(vireo::lumo::KeyHandle, const char*, const char*, const char*, int32_t, int32_t, uint32_t,
                      int32_t, int32_t) override {
    return 1;
  }
  uint32_t DeleteAccount(vireo::lumo::KeyHandle, const char*, const char*) override { return 1; }
  uint32_t RefreshTotp(vireo::lumo::KeyHandle, const char*, const char*, uint32_t, char*, uint32_t) override {
    return 1;
  }
  uint32_t RefreshHotp(vireo::lumo::KeyHandle, const char*, const char*, char*, uint32_t) override { return 1; }
};

// Counts the CPU time of all threads in the process and leaves out time spent waiting, so a busy
// machine disturbs the figures less than a wall clock would.
double CpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Print sorts the samples in place and needs at least one. With an even number the median is the
// upper of the two middle values: of 50 samples, the one at index 25.
struct Figures {
  std::vector<double> samples;
  void Print(const char* what) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    std::printf("%-44s n=%4zu  mean %8.1f us  median %8.1f us  max %8.1f us\n", what, samples.size(),
                sum / static_cast<double>(samples.size()), samples[samples.size() / 2], samples.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Has to come before QApplication, which picks its platform plugin when constructed. A value
  // already in the environment wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  lumo::InitKitResources();
  uint64_t now = 1'700'000'010;
  // The lambda holds a reference to now, so raising the variable below moves the page's time. The
  // start is a multiple of 30, which puts the first measured second just past a boundary.
  vireo::ScopedUnixClock clock([&now] { return now; });

  NoKeys keys;
  vireo::lumo::CompanionSession session;
  session.info.pathLength = 1;
  session.info.totpSupported = 1;
  session.page = vireo::lumo::Page::Totp;
  session.handle = 1;
  lumo::PageContext context{session, keys, std::make_shared<ListingKey>(), nullptr};
  lumo::CTOTPProcess page(context);
  page.resize(1100, 660);
  page.show();
  // The accounts arrive through a worker, so events are pumped until it has finished and the list
  // is filled. Ticks timed earlier would measure an empty page.
  page.Refresh(0);
  while (page.WorkerRunning() || page.List().Accounts().count == 0) QApplication::processEvents();
  QApplication::processEvents();
  std::printf("accounts %d, cards per page %d, visible %d\n", page.List().Accounts().count,
              page.List().CardsPerPage(), page.List().Controls().visibleCards);

  // Cards are numbered from 1. Their counters run from creation, so only the difference of two
  // calls tells what the ticks painted.
  const auto repaints = [&] {
    int sector = 0, full = 0;
    for (int card = 1; card <= vireo::lumo::kMaxCards; ++card) {
      sector += page.Card(card)->SectorRepaints();
      full += page.Card(card)->FullRepaints();
    }
    return std::pair{sector, full};
  };

  Figures sameSecond, secondTurn, wholePage;
  // An untimed tick first brings the page up to the current second, keeping leftover painting out
  // of the samples and the counts.
  page.CountdownTick();
  QApplication::processEvents();
  const auto before = repaints();
  constexpr int kSeconds = 200;
  for (int second = 0; second < kSeconds; ++second) {
    ++now;
    // Skip the boundary seconds, whose refresh would list the accounts.
    if (now % 30 == 0) ++now;
    // Twenty ticks of 50 ms make one second. The clock stands still meanwhile, so tick 0 alone
    // sees a new second: 200 samples go to secondTurn and 3800 to sameSecond.
    for (int tick = 0; tick < 20; ++tick) {
      const double start = CpuMicroseconds();
      page.CountdownTick();
      // Inside the timed span, because the repaint a tick asks for is carried out by the event
      // loop.
      QApplication::processEvents();
      (tick == 0 ? secondTurn : sameSecond).samples.push_back(CpuMicroseconds() - start);
    }
  }
  // Read before the whole-page repaints below, which would otherwise be counted as the ticks'
  // work.
  const auto after = repaints();
  for (int i = 0; i < 50; ++i) {
    const double start = CpuMicroseconds();
    // Paints at once, without going through the event loop, so no processEvents is needed here.
    page.repaint();
    wholePage.samples.push_back(CpuMicroseconds() - start);
  }
  std::printf("one 50 ms tick, 150 accounts, 30 visible:\n");
  sameSecond.Print("  within a second (nothing to draw)");
  secondTurn.Print("  at a second's turn (30 sectors drawn)");
  wholePage.Print("  for scale: the whole page repainted");
  std::printf("repaints during the ticks: %d sector-only, %d whole cards (%d second turns x 30 cards)\n",
              after.first - before.first, after.second - before.second, kSeconds);
  return 0;
}
