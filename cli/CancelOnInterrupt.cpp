/*
 * Takes over SIGINT for an object's lifetime: the constructor installs the handler and starts a
 * thread polling a process-wide flag every 20 ms, and the destructor ends both.
 */
#include "cli/CancelOnInterrupt.h"

#include <chrono>

namespace vireo::cli {
namespace {

std::atomic<bool> gInterrupted{false};
// A signal handler may touch an atomic only if it is lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void OnInterrupt(int) { gInterrupted.store(true); }

}  // namespace

CancelOnInterrupt::CancelOnInterrupt(IDeviceIo& io)
    : CancelOnInterrupt([&io] {
        static constexpr uint8_t kCancelAll[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        io.SetCancel(kCancelAll);
        io.FidoCancleSend();
      }) {}

CancelOnInterrupt::CancelOnInterrupt(std::function<void()> cancel) : cancel_(std::move(cancel)) {
  // Cleared before the handler goes in, so a new Ctrl-C is not wiped out.
  gInterrupted.store(false);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous_);
  watcher_ = std::thread([this] {
    while (!done_.load()) {
      if (gInterrupted.load() && !cancelled_.exchange(true)) cancel_();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

CancelOnInterrupt::~CancelOnInterrupt() {
  done_.store(true);
  // Joined first, so cancel_ cannot run once the members are gone.
  watcher_.join();
  sigaction(SIGINT, &previous_, nullptr);
}

bool CancelOnInterrupt::Interrupted() const { return gInterrupted.load(); }

}  // namespace vireo::cli
