/*
 * Plays the report level of a key from a script. Writes are only counted, but an output report
 * leaves behind its channel id and, from an initialization packet, its nonce; later input reports
 * can copy these so that arbitrary script bytes pass as matching answers. While the script lasts,
 * each read takes a control byte and up to 64 data bytes, moves the virtual clock, may post a
 * cancel, and then gives data or an error.
 */
#include "fuzz/support/ScriptedHidDevice.h"

#include <algorithm>
#include <cstring>

#include "support/Result.h"

namespace vireo::fuzz {

ScriptedHidDevice::ScriptedHidDevice(InputReader& script, ChannelState& state, VirtualTimer& timer,
                                     uint32_t failingWrite)
    : script_(script), state_(state), timer_(timer), failingWrite_(failingWrite) {}

uint32_t ScriptedHidDevice::Write(const uint8_t* report) {
  Require(report != nullptr, "a null report written");
  ++writes_;
  return writes_ == failingWrite_ ? result::kOsDeviceNotConnected : result::kOk;
}

uint32_t ScriptedHidDevice::WriteOutputReport(const uint8_t* report) {
  const uint32_t rc = Write(report);
  const uint8_t* packet = report + 1;
  std::memcpy(lastChannel_, packet, sizeof lastChannel_);
  // Bit 7 marks an initialization packet. A continuation packet has its sequence number here and
  // payload at offset 7, so it must not replace the nonce. 0x91 is the CTAPHID cancel command 0x11
  // with that bit set.
  if ((packet[4] & 0x80) != 0) {
    if (packet[4] == 0x91) ++cancelReports_;
    std::memcpy(lastNonce_, packet + 7, sizeof lastNonce_);
  }
  return rc;
}

int ScriptedHidDevice::ReadInputReport(uint8_t* buffer, size_t capacity, int timeoutMs, uint32_t* osError) {
  Require(buffer != nullptr && capacity >= hid::kReportLength, "an input buffer shorter than a report");
  uint32_t ignored = 0;
  uint32_t& error = osError != nullptr ? *osError : ignored;
  error = result::kOk;
  if (script_.Empty()) {  // a key that says nothing more
    timer_.Pause(std::chrono::milliseconds(timeoutMs));
    error = result::kOsSemTimeout;
    return 0;
  }
  const uint8_t control = script_.Byte();
  std::vector<uint8_t> packet = script_.Bytes(64);
  packet.resize(64, 0);
  // Even a report that comes at once costs 1 ms, so an exchange that keeps reading still sees its
  // clock move towards a deadline.
  timer_.Pause(std::chrono::milliseconds(1));
  if (control & report_control::kPostCancel) {
    state_.cancelRequest.store(0xFFFFFFFF);
    ++cancelsPosted_;
  }
  if (control & report_control::kTimeOut) {
    timer_.Pause(std::chrono::milliseconds(timeoutMs));
    error = result::kOsSemTimeout;
    return 0;
  }
  if (control & report_control::kReadFailure) {
    error = result::kOsDeviceNotConnected;
    return -1;
  }
  if (control & report_control::kEchoChannel) std::memcpy(packet.data(), lastChannel_, sizeof lastChannel_);
  if (control & report_control::kEchoNonce) std::memcpy(packet.data() + 7, lastNonce_, sizeof lastNonce_);
  size_t length = 0;
  if (control & report_control::kNoReportId) {
    std::memcpy(buffer, packet.data(), 64);
    length = 64;
  } else {
    buffer[0] = 0x00;
    std::memcpy(buffer + 1, packet.data(), 64);
    length = hid::kReportLength;
  }
  // Only the returned count shrinks; the buffer already holds the full packet. Control 0x38 echoes
  // the channel, leaves out the report id and returns 30 instead of 64.
  if (control & report_control::kShortReport) length = 30;
  return static_cast<int>(length);
}

uint32_t ScriptedHidDevice::SetFeatureReport(const uint8_t* report) { return Write(report); }

uint32_t ScriptedHidDevice::GetFeatureReport(uint8_t* report) {
  Require(report != nullptr, "a null feature report buffer");
  static constexpr uint32_t kGetFailures[] = {result::kOsSemTimeout, result::kOsGenFailure, result::kOsCrc,
                                              result::kOsDeviceNotConnected};
  if (script_.Empty()) {  // a key that stopped answering
    timer_.Pause(std::chrono::milliseconds(1000));
    return result::kOsSemTimeout;
  }
  const uint8_t control = script_.Byte();
  std::vector<uint8_t> data = script_.Bytes(64);
  data.resize(64, 0);
  timer_.Pause(std::chrono::milliseconds(1));
  if (control & report_control::kPostCancel) {
    state_.cancelRequest.store(0xFFFFFFFF);
    ++cancelsPosted_;
  }
  // Control 0x22 gives (0x22 >> 4) & 3 = 2, which is kOsCrc. The caller's buffer stays unwritten,
  // though the script bytes are already used up.
  if (control & report_control::kGetFails) return kGetFailures[(control >> 4) & 3];
  std::memcpy(report + 1, data.data(), 64);
  return result::kOk;
}

}  // namespace vireo::fuzz
