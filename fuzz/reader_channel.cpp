// One command APDU through the reader channel (transport/CcidChannel.h)
// whose every reply comes from the input: replies in parts (61 xx), a wrong
// Le (6C xx), the short form or a chain of parts for an extended command,
// and the service's errors. Input: request, buffer size, then per transmit
// a scripted reply (status 0: the bytes; else the service's error).
// Whatever the card says, the reply fits the caller's buffer and the number
// of transmits stays bounded.
#include <memory>

#include "fuzz/support/ExchangeRequests.h"
#include "fuzz/support/FuzzInput.h"
#include "platform/Pcsc.h"
#include "support/Result.h"
#include "transport/CcidChannel.h"
#include "transport/DeviceRecord.h"

using namespace vireo;
using namespace vireo::fuzz;

namespace {

constexpr uint32_t kServiceErrors[] = {pcsc::code::kResetCard, pcsc::code::kRemovedCard, pcsc::code::kTimeout,
                                       pcsc::code::kNotTransacted};

class ScriptedCard final : public pcsc::ICard {
 public:
  ScriptedCard(InputReader& input, uint32_t& transmits) : input_(input), transmits_(transmits) {}
  uint32_t Transmit(const uint8_t*, uint32_t, uint8_t* response, uint32_t* responseLength) override {
    ++transmits_;
    ScriptedReply reply;
    if (!ReadReply(input_, reply)) return pcsc::code::kRemovedCard;
    if (reply.status != 0) return kServiceErrors[reply.status % std::size(kServiceErrors)];
    if (reply.bytes.size() > *responseLength) return pcsc::code::kInsufficientBuffer;
    std::copy(reply.bytes.begin(), reply.bytes.end(), response);
    *responseLength = static_cast<uint32_t>(reply.bytes.size());
    return 0;
  }
  pcsc::Protocol ActiveProtocol() const override { return pcsc::Protocol::T0; }

 private:
  InputReader& input_;
  uint32_t& transmits_;
};

std::vector<uint8_t> Request(uint8_t choice) {
  switch (choice % 5) {
    case 0: return {0x80, 0x14, 0x00, 0x00};                          // no data, no Le
    case 1: return {0x00, 0x84, 0x00, 0x00, 0x08};                    // Le
    case 2: return {0x80, 0xC5, 0x02, 0x00, 0x02, 0x01, 0x02};        // data
    case 3: return {0x80, 0xC5, 0x03, 0x00, 0x02, 0x01, 0x02, 0x00};  // data and Le
    default: {
      std::vector<uint8_t> extended = {0x80, 0xC5, 0x03, 0x00, 0x00, 0x02, 0x00};  // 512 bytes of data
      extended.resize(7 + 512, 0xA5);
      return extended;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader input(data, size);
  const std::vector<uint8_t> request = Request(input.Byte());
  const uint32_t capacity = ResponseCapacity(input.Byte());
  uint32_t transmits = 0;
  DeviceRecord record;
  record.card = std::make_unique<ScriptedCard>(input, transmits);

  CcidChannel channel;
  std::unique_ptr<uint8_t[]> response(new uint8_t[capacity]);
  uint32_t length = capacity;
  const bool extended = request.size() > 7 && request[4] == 0x00;
  const uint32_t rc =
      extended ? channel.TransmitInParts(record, request.data(), static_cast<uint32_t>(request.size()),
                                         response.get(), &length)
               : channel.Transmit(record, request.data(), static_cast<uint32_t>(request.size()), response.get(),
                                  &length);
  if (rc == result::kOk) Require(length <= capacity, "a response longer than the caller's buffer");
  // Per command: itself, one resend after 6C xx, and the GET RESPONSE rounds.
  const uint32_t perCommand = reader_limits::kMaxResponseParts + 2;
  const uint32_t commands = extended ? 3 : 1;  // 512 bytes: parts of 255, 255 and 2
  Require(transmits <= commands * perCommand, "more transmits than the parts allow");
  return 0;
}
