#include "companion/logic/FeaturesFlow.h"

#include <thread>

namespace vireo::lumo {

Notice FeaturesFlow::Apply(KeyHandle handle, bool fidoOn, bool otpOn) {
  sent_ = false;
  if (!fidoOn && !otpOn) return Notice{kSetDeviceTitle, kAllFeaturesOffText, true};
  deviceBusy_.store(1);
  sent_ = true;
  std::this_thread::sleep_for(kSettleDelay);
  const uint32_t result = keys_.SetFeatures(handle, fidoOn, otpOn);
  return Notice{kSetDeviceTitle, result == 0 ? kSetDeviceOkText : kSetDeviceFailedText, false};
}

void FeaturesFlow::Finish() {
  if (sent_) deviceBusy_.store(0);
  sent_ = false;
}

}  // namespace vireo::lumo
