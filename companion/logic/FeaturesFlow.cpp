#include "companion/logic/FeaturesFlow.h"

#include <thread>

namespace vireo::lumo {

Notice FeaturesFlow::Apply(KeyHandle handle, bool fidoOn, bool otpOn) {
  sent_ = false;
  if (!fidoOn && !otpOn) return Notice{kSetDeviceTitle, kAllFeaturesOffText, true};
  session_.deviceBusy.store(1);
  sent_ = true;
  std::this_thread::sleep_for(kSettleDelay);
  const uint32_t result = keys_.SetFeatures(handle, fidoOn, otpOn);
  if (result == 0) session_.keyReenumerated.store(true);
  return Notice{kSetDeviceTitle, result == 0 ? kSetDeviceOkText : kSetDeviceFailedText, false};
}

void FeaturesFlow::Finish() {
  if (sent_) session_.deviceBusy.store(0);
  sent_ = false;
}

}  // namespace vireo::lumo
