#include "transport/FreshChannel.h"

#include <algorithm>
#include <array>

#include "support/Result.h"

namespace vireo {

uint16_t RawReply::Bcnt() const {
  if (bytes.size() < 7) return 0;
  return static_cast<uint16_t>((bytes[5] << 8) | bytes[6]);
}

bool RawReply::Complete() const {
  return bytes.size() >= 9 && size_t{7} + Bcnt() + 2 <= bytes.size();
}

bool RawReply::ChannelIs(const ChannelId& cid) const {
  return bytes.size() >= 4 && std::equal(cid.begin(), cid.end(), bytes.begin());
}

int RawReply::PayloadByte(uint32_t i) const {
  if (!Complete() || i >= Bcnt()) return -1;
  return bytes[7 + i];
}

uint32_t SendFrame(IDeviceIo& io, const ChannelId& cid, uint8_t command, const uint8_t* payload,
                   uint16_t payloadLength, RawReply& reply, uint32_t replyCapacity) {
  // Most frames are short: those are built on the stack, a longer one in a
  // vector; either is wiped once sent (a frame may carry PIN material).
  constexpr size_t kShortFrame = 7 + 128;
  std::array<uint8_t, kShortFrame> shortFrame;
  std::vector<uint8_t> longFrame;
  const size_t frameLength = 7u + payloadLength;
  uint8_t* frame = shortFrame.data();
  if (frameLength > shortFrame.size()) {
    longFrame.resize(frameLength);
    frame = longFrame.data();
  }
  std::copy(cid.begin(), cid.end(), frame);
  frame[4] = command;
  frame[5] = static_cast<uint8_t>(payloadLength >> 8);
  frame[6] = static_cast<uint8_t>(payloadLength);
  if (payloadLength != 0) std::copy(payload, payload + payloadLength, frame + 7);

  reply.bytes.assign(replyCapacity, 0);
  uint32_t length = replyCapacity;
  const uint32_t rc = io.Transmit(frame, static_cast<uint32_t>(frameLength), reply.bytes.data(), &length);
  SecureWipe(frame, frameLength);
  reply.bytes.resize(rc == result::kOk ? std::min(length, replyCapacity) : 0);
  return rc;
}

uint32_t OpenFreshChannel(IDeviceIo& io, ChannelId& cid, uint32_t badInitResult) {
  const ChannelId broadcast = {0xFF, 0xFF, 0xFF, 0xFF};
  RawReply reply;
  const uint32_t rc = SendFrame(io, broadcast, ctaphid::kInit, ctaphid::kFixedNonce.data(),
                                static_cast<uint16_t>(ctaphid::kFixedNonce.size()), reply);
  if (rc != result::kOk) return rc;
  static constexpr uint8_t kExpected[] = {0xFF, 0xFF, 0xFF, 0xFF, ctaphid::kInit, 0x00, 0x11};
  if (reply.bytes.size() < 19 || !std::equal(std::begin(kExpected), std::end(kExpected), reply.bytes.begin())) {
    return badInitResult;
  }
  std::copy(reply.bytes.begin() + 15, reply.bytes.begin() + 19, cid.begin());
  return result::kOk;
}

}  // namespace vireo
