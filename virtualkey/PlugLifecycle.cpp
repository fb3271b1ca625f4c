/*
 * Tracks whether the key is on its bus and runs a re-enumeration in steps. Reenumerate only arms
 * leaveBy_; Tick later detaches the key, arms comeBackAt_, and plugs the key in again once the
 * delay has passed. Plug and Unplug cancel a pending come-back, so an explicit call overrides the
 * timer.
 */
#include "virtualkey/PlugLifecycle.h"

#include <algorithm>
#include <cstdio>

namespace vireo::vk {

PlugLifecycle::PlugLifecycle(Bus& bus, std::vector<InterfaceSpec> interfaces,
                             std::chrono::milliseconds reenumerationDelay)
    : bus_(bus), activeInterfaces_(std::move(interfaces)), reenumerationDelay_(reenumerationDelay) {}

bool PlugLifecycle::Plug(std::string* error) {
  comeBackAt_.reset();
  if (plugged_) return true;
  // A failed attach returns before the power-up number changes, and the key stays unplugged.
  if (!bus_.Attach(activeInterfaces_, error)) return false;
  plugged_ = true;
  ++u8PowerUp_;
  powerUpTime_ = Clock::now();
  return true;
}

void PlugLifecycle::Unplug() {
  comeBackAt_.reset();
  Leave();
}

void PlugLifecycle::Leave() {
  leaveBy_.reset();
  if (!plugged_) return;
  bus_.Detach();
  plugged_ = false;
  ++u8PowerUp_;
}

void PlugLifecycle::Repower() {
  if (!plugged_) return;
  ++u8PowerUp_;
  powerUpTime_ = Clock::now();
}

void PlugLifecycle::PowerOff() {
  if (plugged_) ++u8PowerUp_;
}

void PlugLifecycle::Reenumerate(std::vector<InterfaceSpec> interfaces) {
  activeInterfaces_ = std::move(interfaces);
  if (plugged_) leaveBy_ = Clock::now() + kReplyCollectionLimit;
}

PlugLifecycle::Clock::time_point PlugLifecycle::Tick(Clock::time_point now, Clock::duration idle, bool& cameBack) {
  cameBack = false;
  if (leaveBy_ && (now >= *leaveBy_ || !bus_.ReplyAwaitsHost())) {
    Leave();
    comeBackAt_ = now + reenumerationDelay_;
  }
  if (comeBackAt_ && now >= *comeBackAt_) {
    comeBackAt_.reset();
    std::string error;
    // Tried once: the timer is already cleared, so after a failure the key stays off until Plug is
    // called again.
    if (Plug(&error)) {
      cameBack = true;
    } else {
      std::fprintf(stderr, "vireo-virtual-key: cannot come back: %s\n", error.c_str());
    }
  }
  Clock::time_point next = now + idle;
  if (comeBackAt_) next = std::min(next, *comeBackAt_);
  if (leaveBy_) next = std::min(next, *leaveBy_);
  return next;
}

}  // namespace vireo::vk
