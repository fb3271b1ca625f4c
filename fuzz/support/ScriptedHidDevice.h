// A HID interface whose input and feature reports come from a script, for
// the exchange harnesses, with a clock of its own (no real waiting). Each
// report the exchange reads takes a control byte and 64 report bytes from
// the script; the control byte can also post a cancel request on the
// channel state first, as another thread would.
//
// CTAPHID input report control bits:
//   0x01 post a cancel request        0x02 time-out (nothing read)
//   0x04 read failure                 0x08 short report
//   0x10 no report id in front        0x20 packet takes the channel id of the last report written
//   0x40 packet takes the nonce of the last initialization packet written
// Feature report control bits:
//   0x01 post a cancel request        0x02 the get fails with the code chosen by bits 4..5
#pragma once
#include <chrono>
#include <cstdint>
#include <vector>

#include "fuzz/support/FuzzInput.h"
#include "platform/HidPlatform.h"
#include "transport/ChannelState.h"
#include "transport/ExchangeTimer.h"

namespace vireo::fuzz {

namespace report_control {
inline constexpr uint8_t kPostCancel = 0x01;
inline constexpr uint8_t kTimeOut = 0x02;
inline constexpr uint8_t kReadFailure = 0x04;
inline constexpr uint8_t kShortReport = 0x08;
inline constexpr uint8_t kNoReportId = 0x10;
inline constexpr uint8_t kEchoChannel = 0x20;
inline constexpr uint8_t kEchoNonce = 0x40;
inline constexpr uint8_t kGetFails = 0x02;
}  // namespace report_control

// Time that moves only when an exchange pauses or waits for a report.
class VirtualTimer final : public ExchangeTimer {
 public:
  Clock::time_point Now() override { return start_ + elapsed_; }
  void Pause(std::chrono::milliseconds duration) override { elapsed_ += duration; }
  std::chrono::milliseconds Elapsed() const { return elapsed_; }

 private:
  Clock::time_point start_ = Clock::now();
  std::chrono::milliseconds elapsed_{0};
};

class ScriptedHidDevice final : public hid::IHidDevice {
 public:
  // `failingWrite`: the n-th write (output or set-feature report, from 1)
  // fails with the device-gone code; 0 for none.
  ScriptedHidDevice(InputReader& script, ChannelState& state, VirtualTimer& timer, uint32_t failingWrite);

  uint32_t WriteOutputReport(const uint8_t* report) override;
  int ReadInputReport(uint8_t* buffer, size_t capacity, int timeoutMs, uint32_t* osError) override;
  using hid::IHidDevice::ReadInputReport;
  uint32_t SetFeatureReport(const uint8_t* report) override;
  uint32_t GetFeatureReport(uint8_t* report) override;
  size_t InputReportLength() const override { return hid::kReportLength; }
  size_t OutputReportLength() const override { return hid::kReportLength; }

  uint32_t Writes() const { return writes_; }
  uint32_t CancelReports() const { return cancelReports_; }
  uint32_t CancelsPosted() const { return cancelsPosted_; }

 private:
  uint32_t Write(const uint8_t* report);

  InputReader& script_;
  ChannelState& state_;
  VirtualTimer& timer_;
  uint32_t failingWrite_;
  uint32_t writes_ = 0;
  uint32_t cancelReports_ = 0;
  uint32_t cancelsPosted_ = 0;
  uint8_t lastChannel_[4] = {};
  uint8_t lastNonce_[8] = {};
};

}  // namespace vireo::fuzz
