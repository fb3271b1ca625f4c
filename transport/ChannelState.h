// The state an exchange shares with the threads around it: the raw-frame
// switch, the status byte of the last keep-alive or processing notice, the
// cancel request that another thread posts while an exchange waits, and the
// longest wait of the running operation's exchanges.
// The tool keeps one per connected key (in its HidChannel); the companion
// keeps one for the whole process (device/Profile.h).
#pragma once
#include <atomic>
#include <cstdint>

namespace vireo {

struct ChannelState {
  std::atomic<uint8_t> rawFlag{0};
  std::atomic<uint8_t> lastStatus{0};
  std::atomic<uint32_t> cancelRequest{0};
  // How long an exchange of the running operation may be kept waiting in
  // all, in milliseconds; 0: the exchange's own minute. An operation that
  // waits for a person longer than that (an older key's enrolment of four
  // samples) raises it; it falls back when the operation ends.
  std::atomic<uint32_t> exchangeLimitMs{0};
  // Operations running on the key (the Driver counts them, see
  // BeginOperation). A cancel request belongs to the operation running when
  // it is posted.
  std::atomic<uint32_t> operations{0};
  std::atomic<uint32_t> generation{0};  // counts the times the key went from idle to busy

  bool RawMode() const { return (rawFlag.load() & 1) != 0; }
  // Clears a pending cancel request; true when there was one.
  bool TakeCancel() { return cancelRequest.exchange(0) != 0; }

  // An operation starts: the status of an earlier one's notices is not its own.
  void BeginOperation() {
    if (operations.fetch_add(1) == 0) {
      generation.fetch_add(1);
      lastStatus.store(0);
    }
  }
  // An operation ends: a cancel it did not consume and its longer wait go with it.
  void EndOperation() {
    if (operations.fetch_sub(1) == 1) {
      cancelRequest.store(0);
      exchangeLimitMs.store(0);
    }
  }
  // Posts a cancel request for the running operation; with none running it
  // is dropped (false), so that it cannot end a later, unrelated exchange.
  bool PostCancel(uint32_t value) {
    const uint32_t running = generation.load();
    if (operations.load() == 0) return false;
    cancelRequest.store(value);
    // An operation that ended meanwhile took its requests with it.
    if (operations.load() == 0 || generation.load() != running) {
      cancelRequest.store(0);
      return false;
    }
    return true;
  }
  // The overall limit of one exchange: the operation's, else `standardMs`.
  int ExchangeLimitMs(int standardMs) const {
    const uint32_t raised = exchangeLimitMs.load();
    return raised > static_cast<uint32_t>(standardMs) ? static_cast<int>(raised) : standardMs;
  }
};

// The companion's process-wide instance.
ChannelState& ProcessChannelState();

}  // namespace vireo
