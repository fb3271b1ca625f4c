/*
 * Carries CTAP2 commands to the key, either wrapped in a pass-through APDU or in CTAPHID frames.
 * The APDU can go out directly through Transmit or inside a vendor frame, and both ways end in
 * SplitApduReply, which parts the data from the status word. Success means only that a well-formed
 * reply came; the caller must still judge the status word.
 */
#include "ctap/CtapCarrier.h"

#include <algorithm>

#include "support/Result.h"

namespace vireo {

// The length is cast to fit the chosen form, so senders call LcFits first. In the extended form
// 300 bytes (0x012C) give the length field 00 01 2C.
std::vector<uint8_t> BuildPassThroughApdu(const uint8_t* command, uint32_t length, LcForm form) {
  std::vector<uint8_t> apdu = {0x80, 0xC5, 0x03, 0x00};
  if (form == LcForm::Short) {
    apdu.push_back(static_cast<uint8_t>(length));
  } else {
    apdu.push_back(0x00);
    apdu.push_back(static_cast<uint8_t>(length >> 8));
    apdu.push_back(static_cast<uint8_t>(length));
  }
  if (length != 0) apdu.insert(apdu.end(), command, command + length);
  return apdu;
}

namespace {

uint32_t SplitApduReply(const uint8_t* data, uint32_t length, ApduReply& reply) {
  reply.data.clear();
  reply.sw = 0;
  if (data == nullptr || length < 2) return result::kUnexpectedReply;
  // The status word is the last two bytes, high byte first: 90 00 becomes 0x9000. A reply of
  // exactly two bytes leaves the data empty.
  reply.sw = static_cast<uint16_t>((data[length - 2] << 8) | data[length - 1]);
  reply.data.assign(data, data + (length - 2));
  return result::kOk;
}

// A command that its Lc form cannot describe is never sent cut short.
bool LcFits(const std::vector<uint8_t>& command, LcForm form) {
  return command.size() <= (form == LcForm::Short ? 0xFFu : 0xFFFFu);
}

}  // namespace

uint32_t SendPassThrough(IDeviceIo& io, const std::vector<uint8_t>& command, LcForm form, ApduReply& reply,
                         uint32_t replyCapacity) {
  reply = ApduReply{};
  if (!LcFits(command, form)) return result::kBadArgument;
  const std::vector<uint8_t> apdu =
      BuildPassThroughApdu(command.data(), static_cast<uint32_t>(command.size()), form);
  std::vector<uint8_t> buffer(replyCapacity);
  uint32_t length = replyCapacity;
  const uint32_t rc = io.Transmit(apdu.data(), static_cast<uint32_t>(apdu.size()), buffer.data(), &length);
  if (rc != result::kOk) return rc;
  // The reported length is capped at the buffer's size, so the split never reads past its end.
  return SplitApduReply(buffer.data(), std::min(length, replyCapacity), reply);
}

uint32_t SendCborFrame(IDeviceIo& io, const ChannelId& cid, const std::vector<uint8_t>& command, RawReply& reply,
                       uint32_t replyCapacity) {
  return SendFrame(io, cid, ctaphid::kCbor, command.data(), static_cast<uint16_t>(command.size()), reply,
                   replyCapacity);
}

// SendCborFrame does not check the reply's channel or command, so its callers need this test
// before they use the payload.
bool IsCborReplyOn(const RawReply& reply, const ChannelId& cid) {
  return reply.Complete() && reply.ChannelIs(cid) && reply.Command() == ctaphid::kCbor;
}

uint32_t SendPassThroughFrame(IDeviceIo& io, const ChannelId& cid, const std::vector<uint8_t>& command, LcForm form,
                              ApduReply& reply, uint16_t expectedBcnt) {
  reply = ApduReply{};
  if (!LcFits(command, form)) return result::kBadArgument;
  const std::vector<uint8_t> apdu =
      BuildPassThroughApdu(command.data(), static_cast<uint32_t>(command.size()), form);
  RawReply frame;
  const uint32_t rc =
      SendFrame(io, cid, ctaphid::kVendorApdu, apdu.data(), static_cast<uint16_t>(apdu.size()), frame);
  if (rc != result::kOk) return rc;
  if (!frame.Complete() || !frame.ChannelIs(cid) || frame.Command() != ctaphid::kVendorApdu) {
    return result::kUnexpectedReply;
  }
  // Zero accepts any size. Otherwise the expected count includes the two status word bytes.
  if (expectedBcnt != 0 && frame.Bcnt() != expectedBcnt) return result::kUnexpectedReply;
  return SplitApduReply(frame.Payload(), frame.PayloadLength(), reply);
}

}  // namespace vireo
