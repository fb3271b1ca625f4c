// When the key is on its bus: plugging in (a new power-up), unplugging (power
// is gone), and the re-enumeration after a feature switch: the key leaves
// once the host has fetched the reply of the command that asked for it (or
// after kReplyCollectionLimit) and comes back after the re-enumeration delay
// with its new interface set.
//
// Every plug, unplug and change of power gets a new power-up number, so that
// a reply or a wait for touch that belongs to an earlier power-up can tell it
// is stale.
//
// Not thread-safe: the key calls it with its lock held. What plugging does to
// the outside world (socket files, the transports) is the Bus's business.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "virtualkey/KeyState.h"

namespace vireo::vk {

// How long a key that is about to re-enumerate waits for the host to fetch
// the reply of the command that asked for it.
inline constexpr std::chrono::seconds kReplyCollectionLimit{2};

class PlugLifecycle {
 public:
  using Clock = std::chrono::steady_clock;

  class Bus {
   public:
    virtual ~Bus() = default;
    // Shows the key with these interfaces. False with `error` when it cannot.
    virtual bool Attach(const std::vector<InterfaceSpec>& interfaces, std::string* error) = 0;
    // Takes the key off the bus: its interfaces go and power is lost.
    virtual void Detach() = 0;
    // A reply still waits for the host to fetch it (feature reports are read
    // by the host's polls), so a re-enumeration waits.
    virtual bool ReplyAwaitsHost() const = 0;
  };

  PlugLifecycle(Bus& bus, std::vector<InterfaceSpec> interfaces, std::chrono::milliseconds reenumerationDelay);

  // Plugs the key in unless it is plugged; forgets a pending come-back.
  bool Plug(std::string* error);
  // Unplugs the key; forgets a pending re-enumeration or come-back.
  void Unplug();
  bool IsPlugged() const { return plugged_; }
  uint64_t PowerUp() const { return u8PowerUp_; }
  Clock::time_point PowerUpTime() const { return powerUpTime_; }
  const std::vector<InterfaceSpec>& ActiveInterfaces() const { return activeInterfaces_; }

  // The bus powers the key again without taking it off (a reader's power-on
  // or reset of its card): a new power-up. Nothing when unplugged.
  void Repower();
  // The bus cuts the power but the key stays on it (a reader powering its card down).
  void PowerOff();

  // After the current reply has gone out, the key leaves and comes back with
  // `interfaces` (they also apply to the next Plug when it is unplugged now).
  void Reenumerate(std::vector<InterfaceSpec> interfaces);

  // Runs the re-enumeration timers. Returns when it wants to run next (at
  // most `idle` from now); `cameBack` tells that the key plugged itself in again.
  Clock::time_point Tick(Clock::time_point now, Clock::duration idle, bool& cameBack);

 private:
  void Leave();

  Bus& bus_;
  std::vector<InterfaceSpec> activeInterfaces_;
  std::chrono::milliseconds reenumerationDelay_;
  bool plugged_ = false;
  uint64_t u8PowerUp_ = 0;  // +1 at every plug, unplug, repower and power-off
  Clock::time_point powerUpTime_;
  // A re-enumeration waits until the host has fetched the command's reply or until this time.
  std::optional<Clock::time_point> leaveBy_;
  std::optional<Clock::time_point> comeBackAt_;
};

}  // namespace vireo::vk
