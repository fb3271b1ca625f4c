// One feature-report exchange (transport/FeatureExchange.h) whose response
// reports come from the input, with cancel requests posted between them.
// Input: request, buffer size, failing set, then the reports
// (fuzz/support/ScriptedHidDevice.h).
#include <memory>

#include "fuzz/support/ExchangeRequests.h"
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/ScriptedHidDevice.h"
#include "support/Result.h"
#include "transport/FeatureExchange.h"

using namespace vireo;
using namespace vireo::fuzz;

// The three selector bytes must be taken before the exchange runs, because the device goes on
// reading from the same input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader input(data, size);
  const std::vector<std::vector<uint8_t>>& requests = FeatureRequests();
  const std::vector<uint8_t>& request = requests[input.Byte() % requests.size()];
  const uint32_t capacity = ResponseCapacity(input.Byte());
  const uint32_t failingWrite = input.Byte() % 8;

  ChannelState state;
  // The device and the link share this timer and the channel state, so the elapsed time checked at
  // the end belongs to this exchange.
  VirtualTimer timer;
  ScriptedHidDevice device(input, state, timer, failingWrite);
  const FeatureLink link{device, state, true, &timer};

  // Exactly capacity bytes, so that the address sanitizer catches a write past them. A capacity of
  // 0 is valid too.
  std::unique_ptr<uint8_t[]> response(new uint8_t[capacity]);
  uint32_t length = capacity;
  const uint32_t rc = FeatureExchange(link, request.empty() ? nullptr : request.data(),
                                      static_cast<uint32_t>(request.size()), response.get(), &length);

  if (rc == result::kOk) {
    Require(length <= capacity, "a response longer than the caller's buffer");
  } else {
    // A failure must be one of these six results. The length it leaves is not checked.
    Require(rc == result::kOsSemTimeout || rc == result::kCancelled || rc == result::kMalformedChunk ||
                rc == result::kBufferTooSmall || rc == result::kOsCrc || rc == result::kOsDeviceNotConnected,
            "a result the exchange does not give");
  }
  using namespace feature_limits;
  // Rounded up: kChunkData bytes make one chunk and one byte more makes two. An empty request
  // still counts as one, since a poll is sent as well.
  const uint32_t chunks = request.empty() ? 1 : static_cast<uint32_t>((request.size() + kChunkData - 1) / kChunkData);
  // Each chunk may go out once and then be sent again up to kMaxResends times.
  Require(device.Writes() <= (kMaxResends + 1) * chunks, "more requests sent than the re-sends allow");
  Require(timer.Elapsed().count() <= kOverallDeadlineMs + kResendPauseMs + 1000,
          "an exchange that waited past its deadline");
  return 0;
}
