// A key as the commands see it (IDeviceIo) whose every reply comes from a
// script: the fuzz input, or replies recorded from the virtual key. It also
// holds the commands to the rules of the device layer: every exchange runs
// inside the operation lock, frames go only in raw-frame mode on a CTAPHID
// key and APDUs only outside it, and lock and raw mode are given back when
// the operation ends (checked by the caller through LockDepth / RawMode).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/FuzzInput.h"
#include "transport/DeviceIo.h"

namespace vireo::fuzz {

// More exchanges than any operation needs: a command that loops on a
// hostile reply shows up here instead of running on.
inline constexpr size_t kMaxExchangesPerOperation = 64;

// The transport results a scripted failure gives (ScriptedReply::status).
uint32_t ScriptedFailure(uint8_t status);

// A device path of each kind, as listing would give it.
std::string ScriptedPath(DeviceKind kind);

class ScriptedDeviceIo final : public IDeviceIo {
 public:
  ScriptedDeviceIo(DeviceKind kind, InputReader& script);

  const DeviceInfoSource& Source() const override { return source_; }
  uint32_t Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                    uint32_t* responseLength) override;
  uint32_t SetRawMode(uint8_t on) override;
  uint32_t GetStatus(uint8_t* status, uint32_t* count) override;
  uint32_t SetCancel(const uint8_t bytes[4]) override;
  uint32_t FidoCancleSend() override;
  // On a feature-report key the next reply of the script; 2 on other kinds.
  uint32_t TransmitAside(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                         uint32_t* responseLength) override;
  uint32_t SetExchangeLimit(uint32_t ms) override;
  void LockOperation() override { ++lockDepth_; }
  void UnlockOperation() override;

  int LockDepth() const { return lockDepth_; }
  // The longest exchange limit an operation asked for, and the cancels it sent.
  uint32_t LongestExchangeLimit() const { return longestLimit_; }
  size_t CancelsSent() const { return cancelsSent_; }
  bool RawMode() const { return rawMode_; }
  size_t Exchanges() const { return exchanges_; }

 private:
  uint32_t Deliver(uint8_t* response, uint32_t* responseLength);

  DeviceInfoSource source_;
  InputReader& script_;
  int lockDepth_ = 0;
  bool rawMode_ = false;
  size_t exchanges_ = 0;
  uint32_t longestLimit_ = 0;
  size_t cancelsSent_ = 0;
};

// Passes every call to a real key and writes each reply in the scripted
// form, so that a run against the virtual key becomes a seed that a
// ScriptedDeviceIo plays back.
class RecordingDeviceIo final : public IDeviceIo {
 public:
  explicit RecordingDeviceIo(IDeviceIo& key) : key_(key) {}

  const DeviceInfoSource& Source() const override { return key_.Source(); }
  uint32_t Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                    uint32_t* responseLength) override;
  uint32_t SetRawMode(uint8_t on) override { return key_.SetRawMode(on); }
  uint32_t GetStatus(uint8_t* status, uint32_t* count) override { return key_.GetStatus(status, count); }
  uint32_t SetCancel(const uint8_t bytes[4]) override { return key_.SetCancel(bytes); }
  uint32_t FidoCancleSend() override { return key_.FidoCancleSend(); }
  uint32_t SetExchangeLimit(uint32_t ms) override { return key_.SetExchangeLimit(ms); }
  uint32_t TransmitAside(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                         uint32_t* responseLength) override;
  void LockOperation() override { key_.LockOperation(); }
  void UnlockOperation() override { key_.UnlockOperation(); }

  // The replies so far, one record each (fuzz/support/FuzzInput.h).
  const std::vector<uint8_t>& Script() const { return script_; }

 private:
  uint32_t Record(uint32_t rc, const uint8_t* response, const uint32_t* responseLength);

  IDeviceIo& key_;
  std::vector<uint8_t> script_;
};

}  // namespace vireo::fuzz
