// The requests the exchange harnesses send (chosen by the input's first
// byte) and the response buffer sizes they offer (its second byte). The
// seed recorder sends the same requests to the virtual key.
#pragma once
#include <cstdint>
#include <vector>

namespace vireo::fuzz {

// The channel an "allocated" ApduMode request and the raw frames use.
inline constexpr uint32_t kScriptChannel = 0x0A0B0C0D;

struct CtaphidRequest {
  bool raw = false;        // RawFrameMode: `bytes` is a whole frame
  bool allocated = false;  // ApduMode: the key's channel is already kScriptChannel
  std::vector<uint8_t> bytes;
};

const std::vector<CtaphidRequest>& CtaphidRequests();

// Feature-report requests; an empty one is a poll.
const std::vector<std::vector<uint8_t>>& FeatureRequests();

// The buffer size offered for selector `s` (0: the largest work area).
uint32_t ResponseCapacity(uint8_t s);

}  // namespace vireo::fuzz
