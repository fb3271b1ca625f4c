#include "device/EnrollProgress.h"

#include "ctap/BioEnrollment.h"

namespace vireo {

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
