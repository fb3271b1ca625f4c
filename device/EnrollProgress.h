// Reading an enrollment's progress as the programs show it: samples
// captured of 4, from the byte that FidoFpEnrollProgress gives while
// FidoFpEnroll runs on another thread. Keys of the standard protocol give
// the count itself; the older keys give their last keep-alive status byte,
// which says "waiting" (high nibble 0xE), "sample taken" (high nibble 0x8,
// counted once until the finger is lifted), "touch again" (0x04), or an end
// (low nibble 1; low nibble 0 after the fourth sample). Before the sensor
// speaks they send the transport's plain "processing" (0x01) or "waiting
// for the user" (0x02), which are neither.
#pragma once
#include <cstdint>
#include <optional>

namespace vireo {

class EnrollProgressReader {
 public:
  explicit EnrollProgressReader(bool newBioApi) : newBioApi_(newBioApi) {}

  struct Step {
    std::optional<int> captured;  // a new count to show (0: touch the sensor again)
    bool finished = false;        // nothing more will come; stop polling
  };

  // One progress byte, as polled.
  Step Feed(uint8_t progress);

 private:
  bool newBioApi_;
  bool finished_ = false;
  // Standard protocol: the last count shown.
  int last_ = 0;
  // Older keys: the number the next sample gets, and whether the finger of
  // the last one is still on the sensor.
  int next_ = 1;
  bool captured_ = false;
};

}  // namespace vireo
