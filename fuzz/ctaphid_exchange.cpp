// One CTAPHID exchange (transport/CtaphidExchange.h) over a HID interface
// whose input reports come from the input, with cancel requests posted
// between them. Input: request, buffer size, failing write, then the
// reports (fuzz/support/ScriptedHidDevice.h).
#include <memory>

#include "fuzz/support/ExchangeRequests.h"
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/ScriptedHidDevice.h"
#include "support/Result.h"
#include "transport/CtaphidExchange.h"
#include "transport/FreshChannel.h"

using namespace vireo;
using namespace vireo::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader input(data, size);
  const std::vector<CtaphidRequest>& requests = CtaphidRequests();
  const CtaphidRequest& request = requests[input.Byte() % requests.size()];
  const uint32_t capacity = ResponseCapacity(input.Byte());
  const uint32_t failingWrite = input.Byte() % 8;

  ChannelState state;
  state.rawFlag.store(request.raw ? 1 : 0);
  VirtualTimer timer;
  ScriptedHidDevice device(input, state, timer, failingWrite);
  uint32_t channelId = request.allocated ? kScriptChannel : ctaphid::kBroadcastCid;
  const CtaphidLink link{device, channelId, state, true, &timer};

  // Exactly `capacity` bytes, so that a write past them is caught.
  std::unique_ptr<uint8_t[]> response(new uint8_t[capacity]);
  uint32_t length = capacity;
  const uint32_t rc = CtaphidExchange(link, request.bytes.data(), static_cast<uint32_t>(request.bytes.size()),
                                      response.get(), &length);

  if (rc == result::kOk) {
    Require(length <= capacity, "a reply longer than the caller's buffer");
    if (request.raw) {
      Require(length >= 9 && response[length - 2] == 0x90 && response[length - 1] == 0x00,
              "a raw reply without its header and 90 00");
    }
  } else {
    Require(length == capacity, "a failed exchange that changed the reply length");
    Require(rc == result::kTransportFailure || rc == result::kBufferTooSmall || rc == result::kOsDeviceNotConnected,
            "a result the exchange does not give");
  }
  // Each posted cancel request goes out once, at most.
  Require(device.CancelReports() <= device.CancelsPosted(), "more cancel reports than cancel requests");
  Require(channelId != 0, "channel id 0 taken from a reply");
  using ctaphid_limits::kMaxBusyRetries;
  Require(device.Writes() <= (kMaxBusyRetries + 1) * 71u + device.CancelReports(),
          "more reports written than the re-sends allow");
  Require(timer.Elapsed().count() <= ctaphid_limits::kOverallDeadlineMs + ctaphid_limits::kReadTimeoutMs +
                                         ctaphid_limits::kLongestBusyPauseMs,
          "an exchange that waited past its deadline");
  return 0;
}
