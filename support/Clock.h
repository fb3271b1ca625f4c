// The wall clock that time-based one-time passwords are computed from. One
// process-wide source, the system clock unless replaced, so that a test can
// stand at any second of a period.
#pragma once
#include <cstdint>
#include <functional>

namespace vireo {

// Seconds since the UNIX epoch.
uint64_t UnixSeconds();

// Replaces the clock for its lifetime (tests); the previous one comes back
// when it ends. Not for use while another thread reads the clock.
class ScopedUnixClock {
 public:
  explicit ScopedUnixClock(std::function<uint64_t()> clock);
  ~ScopedUnixClock();
  ScopedUnixClock(const ScopedUnixClock&) = delete;
  ScopedUnixClock& operator=(const ScopedUnixClock&) = delete;

 private:
  std::function<uint64_t()> previous_;
};

}  // namespace vireo
