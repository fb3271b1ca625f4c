// The state an exchange shares with the threads around it: the raw-frame
// switch, the status byte of the last keep-alive or processing notice, and
// the cancel request that another thread posts while an exchange waits.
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

  bool RawMode() const { return (rawFlag.load() & 1) != 0; }
  // Clears a pending cancel request; true when there was one.
  bool TakeCancel() { return cancelRequest.exchange(0) != 0; }
};

// The companion's process-wide instance.
ChannelState& ProcessChannelState();

}  // namespace vireo
