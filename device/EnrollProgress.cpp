#include "device/EnrollProgress.h"

#include "ctap/BioEnrollment.h"

namespace vireo {
namespace {
constexpr uint8_t kStatusProcessing = 0x01;
constexpr uint8_t kStatusUserPresence = 0x02;
}  // namespace

EnrollProgressReader::Step EnrollProgressReader::Feed(uint8_t progress) {
  Step step;
  if (finished_) {
    step.finished = true;
    return step;
  }
  if (newBioApi_) {
    if (progress == 0) return step;
    if (progress > kFullEnrollmentSamples) {
      finished_ = step.finished = true;
      return step;
    }
    if (progress != last_) {
      last_ = progress;
      step.captured = progress;
    }
    return step;
  }
  const int high = progress >> 4;
  const int low = progress & 0x0F;
  // 0: no notice yet. 0x01 and 0x02 are the transports' own "processing"
  // and "waiting for the user", which these keys send before the sensor
  // says anything: not an end.
  if (progress == 0x00 || progress == kStatusProcessing || progress == kStatusUserPresence) return step;
  if (high == 0xE) return step;
  if (low == 1 || (low == 0 && next_ > kFullEnrollmentSamples)) {
    finished_ = step.finished = true;
    return step;
  }
  if (high == 0x8 && !captured_) {
    step.captured = next_++;
    captured_ = true;
  } else if (progress == 0x04) {
    step.captured = 0;
    captured_ = false;
  }
  if (next_ > kFullEnrollmentSamples) finished_ = step.finished = true;
  return step;
}

}  // namespace vireo
