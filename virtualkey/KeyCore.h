// Internal: what the transport engines need from the key that owns them.
// Every call is made with the key's lock held.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "virtualkey/Apdu.h"
#include "virtualkey/CommandModule.h"
#include "virtualkey/Faults.h"

namespace vireo::vk {

using Clock = std::chrono::steady_clock;

// One command for the key's command thread.
struct CommandJob {
  bool ctap2 = false;            // request = command byte and CBOR; else an APDU
  ApduRoute route = ApduRoute::Internal;
  Bytes request;
  // Called with the key's lock held and only if the interface that asked is
  // still the same (not unplugged meanwhile). reply: APDU data + SW, or CTAP2
  // status byte + CBOR.
  std::function<void(const Bytes& reply)> onDone;
  // Filled in by the key: the power-up the job belongs to; internal jobs
  // (VirtualKey::RunApdu) are answered whatever happens to the bus.
  uint64_t u8PowerUp = 0;
  bool internal = false;
};

class KeyCore {
 public:
  virtual ~KeyCore() = default;
  // fd -1: to every connection of the interface (input reports).
  virtual void SendMessage(size_t interfaceIndex, int fd, char type, std::span<const uint8_t> body) = 0;
  virtual FaultPlan& Faults() = 0;
  virtual void Submit(CommandJob job) = 0;
  // Cancels the command that runs now (its wait for touch returns Cancelled).
  virtual void CancelRunningCommand() = 0;
  // A command is queued or running.
  virtual bool CommandPending() const = 0;
  virtual KeepAliveStatus RunningStatus() const = 0;
  // Pulls the key once the current packet has been handled.
  virtual void UnplugAfterThisPacket() = 0;
  virtual bool ModuleCancels(const CommandApdu& apdu) const = 0;
  virtual void RandomBytes(uint8_t* out, size_t length) = 0;
  virtual const FirmwareVersion& Firmware() const = 0;
  virtual std::chrono::milliseconds MessageTimeout() const = 0;
  virtual std::chrono::milliseconds KeepAliveInterval() const = 0;
};

// Feature-report and CTAPHID protocol handlers; one per plugged interface.
class TransportEngine {
 public:
  virtual ~TransportEngine() = default;
  // One vhid message from a connection ('W', 'S' or 'G' with a body of the right length).
  virtual void OnMessage(int fd, char type, std::span<const uint8_t> body) = 0;
  // Periodic work: keep-alives, message time-outs. Returns when it next wants to run.
  virtual Clock::time_point OnTick(Clock::time_point now) = 0;
  // A handler asked for a keep-alive now (status from KeyCore::RunningStatus).
  virtual void KeepAliveNow() {}
  // A reply waits for the host to fetch it (feature reports are read by the host's polls).
  virtual bool HoldsUndeliveredReply() const { return false; }
};

}  // namespace vireo::vk
