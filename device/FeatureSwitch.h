// Switching the key's FIDO2 and one-time-password functions: every front
// end refuses to switch both off (the key would then offer nothing a user
// could switch back on from these programs), with one text.
#pragma once

namespace vireo {

inline constexpr char kAllFeaturesOffText[] = "All features can not be disabled!";

inline bool FeatureSwitchRefused(bool fidoOn, bool otpOn) { return !fidoOn && !otpOn; }

}  // namespace vireo
