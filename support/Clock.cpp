#include "support/Clock.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace vireo {
namespace {

std::mutex gClockMutex;
std::function<uint64_t()> gClock;  // empty: the system clock

}  // namespace

uint64_t UnixSeconds() {
  {
    std::lock_guard lock(gClockMutex);
    if (gClock) return gClock();
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

ScopedUnixClock::ScopedUnixClock(std::function<uint64_t()> clock) {
  std::lock_guard lock(gClockMutex);
  previous_ = std::exchange(gClock, std::move(clock));
}

ScopedUnixClock::~ScopedUnixClock() {
  std::lock_guard lock(gClockMutex);
  gClock = std::move(previous_);
}

}  // namespace vireo
