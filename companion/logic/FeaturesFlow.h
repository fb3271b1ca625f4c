// The features page's Apply: refuse to switch everything off, else hold the
// watchers off, switch, and report. The busy flag stays set until the
// result box has been closed (Finish), because the key leaves and comes back
// meanwhile and the watchers must not react to it half-way. Only a switch
// that went through tells the watchers that the key re-enumerated; after a
// failed one the key is where it was and its session goes on.
#pragma once
#include <chrono>
#include <string>

#include "companion/logic/CompanionSession.h"
#include "companion/logic/KeyAccess.h"

namespace vireo::lumo {

inline constexpr char kSetDeviceTitle[] = "Set Device";
inline constexpr char kAllFeaturesOffText[] = "All features can not be disabled!";
inline constexpr char kSetDeviceOkText[] = "Set device successfully!";
inline constexpr char kSetDeviceFailedText[] = "Setting device failed!";
inline constexpr char kFidoFeaturesLabel[] = "FIDO2 Features";
inline constexpr char kOtpFeaturesLabel[] = "HOTP and TOTP Features";
inline constexpr char kApplyLabel[] = "Apply";

struct Notice {
  std::string title;
  std::string text;
  bool error = false;  // error style (icon and colours); else information
};

class FeaturesFlow {
 public:
  // Wait between raising the busy flag and talking to the key, so that a
  // watcher pass already under way has finished with it.
  static constexpr std::chrono::milliseconds kSettleDelay{200};

  FeaturesFlow(IKeyAccess& keys, CompanionSession& session) : keys_(keys), session_(session) {}

  // Returns the box to show. When something was sent the busy flag is now
  // set and Finish() must follow once the box is closed.
  Notice Apply(KeyHandle handle, bool fidoOn, bool otpOn);
  void Finish();
  bool Sent() const { return sent_; }

 private:
  IKeyAccess& keys_;
  CompanionSession& session_;
  bool sent_ = false;
};

}  // namespace vireo::lumo
