// The clock and the pauses of an exchange's waiting rules (busy keys,
// skipped packets, processing notices, re-sends, overall deadlines). The
// exchanges take it through their link, so that a harness or a test can run
// every rule on a clock of its own instead of waiting in real time.
#pragma once
#include <chrono>

namespace vireo {

class ExchangeTimer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ExchangeTimer() = default;
  virtual Clock::time_point Now() = 0;
  virtual void Pause(std::chrono::milliseconds duration) = 0;
};

// The steady clock and real sleeps; what every exchange uses unless told otherwise.
ExchangeTimer& RealExchangeTimer();

}  // namespace vireo
