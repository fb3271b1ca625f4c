#include "transport/ExchangeTimer.h"

#include <thread>

namespace vireo {
namespace {

class RealTimer final : public ExchangeTimer {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void Pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

ExchangeTimer& RealExchangeTimer() {
  static RealTimer timer;
  return timer;
}

}  // namespace vireo
