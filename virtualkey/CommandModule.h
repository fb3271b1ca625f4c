// Extension points of the virtual key.
//
// A command module implements one command set of the key (the vendor
// management commands, the CTAP2 authenticator, ...). The key offers every
// command to its modules in the order they were added; the first module that
// returns a reply answers it. What no module answers gets the key's built-in
// answer:
//   APDU: GET CHALLENGE (00 84 00 00 Le, Le 1..255), the CTAP2 pass-through
//         80 C5 03 00 (data = one CTAP2 message, routed to HandleCtap2; reply
//         data = status byte and CBOR), else 6E 00 for a class other than
//         00/80, 6D 00 for an unknown instruction; a command whose length
//         matches no ISO 7816-4 case gets 67 00 before any module sees it.
//   CTAP2: status 0x01 (CTAP1_ERR_INVALID_COMMAND).
// Handlers run on the key's single command thread, one command at a time (a
// real key does one thing at a time), so a module needs no locking of its own
// for KeyState and PowerCycleState.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "virtualkey/Apdu.h"
#include "virtualkey/KeyState.h"
#include "virtualkey/Preset.h"

namespace vireo::vk {

// How a command reached the key.
enum class ApduRoute {
  FeatureReport,     // feature-report chunks (kind-1 interface)
  CtaphidVendor,     // CTAPHID vendor command 0xC1
  CtaphidSerial,     // CTAPHID command 0x89, the second way to ask for the serial number
  Internal,          // from another handler (e.g. the CTAP2 pass-through) or a test
  Reader,            // a smart-card reader (the key played as a card, ReaderCard.h)
};

enum class KeepAliveStatus : uint8_t { Processing = 1, UserPresenceNeeded = 2 };

enum class TouchResult { Touched, TimedOut, Cancelled };

// What the fingerprint sensor read while a command waited for a finger.
struct FingerReading {
  enum class Kind { Matching, Wrong, TimedOut, Cancelled };
  Kind kind = Kind::TimedOut;
  // For a matching finger: the template it matches, or -1 for whichever
  // template the command looks for (the first enrolled one).
  int templateId = -1;
};

struct Ctap2Reply {
  uint8_t u1Status = 0;  // CTAP2 status byte, 0 = success
  Bytes cbor;            // the reply map; empty for a bare status
};

namespace ctap2 {
inline constexpr uint8_t kInvalidCommand = 0x01;      // CTAP1_ERR_INVALID_COMMAND
inline constexpr uint8_t kInvalidLength = 0x03;       // CTAP1_ERR_INVALID_LENGTH
inline constexpr uint8_t kKeepAliveCancel = 0x2D;     // CTAP2_ERR_KEEPALIVE_CANCEL
inline constexpr uint8_t kUserActionTimeout = 0x2F;   // CTAP2_ERR_USER_ACTION_TIMEOUT
}  // namespace ctap2

// What a handler may use while it runs.
class KeyContext {
 public:
  virtual ~KeyContext() = default;

  // Persistent state; saved to the state file after the command when it changed.
  virtual KeyState& State() = 0;
  // Cleared at every power-up.
  virtual PowerCycleState& PowerCycle() = 0;
  virtual const KeyPreset& Preset() const = 0;
  // The serial number the key reports (the preset's unless overridden).
  virtual const std::string& Serial() const = 0;

  virtual ApduRoute Route() const = 0;

  virtual std::chrono::steady_clock::time_point PowerUpTime() const = 0;
  std::chrono::milliseconds SincePowerUp() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 PowerUpTime());
  }

  // Sends one keep-alive now (CTAPHID) or sets the status byte of the
  // processing notices (feature reports). The key also sends keep-alives on
  // its own about every 100 ms while a command runs.
  virtual void SendKeepAlive(KeepAliveStatus status) = 0;

  // Waits for the user to touch the key, sending keep-alives with status 2
  // meanwhile. Returns Cancelled when the host cancels (CTAPHID_CANCEL, or a
  // cancel APDU that a module recognises) or the key is unplugged.
  virtual TouchResult WaitForTouch(std::chrono::milliseconds timeout) = 0;

  // Waits for a finger on the sensor (see VirtualKey::PlaceFinger), sending
  // keep-alives with `waitingStatus` meanwhile and `statusAfter` once it has
  // read one (or given up). A finger placed before the wait is read at once;
  // with TouchMode::Auto and none placed, a matching finger is read at once.
  virtual FingerReading WaitForFinger(std::chrono::milliseconds timeout, uint8_t waitingStatus,
                                      uint8_t statusAfter) = 0;

  // True once the host has cancelled the running command.
  virtual bool CancelRequested() const = 0;

  // After the reply to this command has gone out, the key leaves the bus and
  // comes back with these interfaces (a new power-up). The set is kept in
  // KeyState::interfaces so that it survives a restart.
  virtual void RequestReenumeration(std::vector<InterfaceSpec> interfaces) = 0;

  // Cryptographically strong random bytes.
  virtual void RandomBytes(uint8_t* out, size_t length) = 0;

  // Runs a CTAP2 message through the modules (what the pass-through APDU does).
  virtual Ctap2Reply DispatchCtap2(uint8_t u1Command, std::span<const uint8_t> cbor) = 0;
};

class ICommandModule {
 public:
  virtual ~ICommandModule() = default;
  virtual std::string_view Name() const = 0;

  // A parsed APDU; nothing = not this module's command.
  virtual std::optional<ResponseApdu> HandleApdu(const CommandApdu& /*apdu*/, KeyContext& /*ctx*/) {
    return std::nullopt;
  }

  // One CTAP2 message: command byte and the CBOR that follows it; nothing = not this module's.
  virtual std::optional<Ctap2Reply> HandleCtap2(uint8_t /*u1Command*/, std::span<const uint8_t> /*cbor*/,
                                                KeyContext& /*ctx*/) {
    return std::nullopt;
  }

  // Feature-report keys have no cancel packet: the host cancels a wait with an
  // APDU sent while the command still runs. Called on the transport thread
  // for every complete APDU that arrives while the key is busy; true cancels
  // the running wait. The APDU itself is still answered afterwards, in order.
  virtual bool IsCancelApdu(const CommandApdu& /*apdu*/) const { return false; }

  // Called at every power-up, after PowerCycleState was cleared.
  virtual void OnPowerUp(KeyContext& /*ctx*/) {}
};

}  // namespace vireo::vk
