#include "transport/KeySession.h"

#include <algorithm>

#include "support/Result.h"

namespace vireo {

namespace {

uint32_t SplitApduReply(const uint8_t* data, uint32_t length, ApduReply& reply) {
  reply.data.clear();
  reply.sw = 0;
  if (data == nullptr || length < 2) return result::kUnexpectedReply;
  reply.sw = static_cast<uint16_t>((data[length - 2] << 8) | data[length - 1]);
  reply.data.assign(data, data + (length - 2));
  return result::kOk;
}

// A command that its Lc form cannot describe is never sent cut short.
bool LcFits(const std::vector<uint8_t>& command, LcForm form) {
  return command.size() <= (form == LcForm::Short ? 0xFFu : 0xFFFFu);
}

}  // namespace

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

uint32_t ApduReply::StatusWordResult() const {
  return StatusWordOk() ? result::kOk : result::kStatusWordBase + sw;
}

KeySession::KeySession(IDeviceIo& io) : io_(io), lock_(io) {}

KeySession::~KeySession() { CloseChannel(); }

uint32_t KeySession::OpenChannel(uint32_t badInitResult) {
  if (Kind() != DeviceKind::Ctaphid) return result::kBadArgument;
  if (!channelOpen_) io_.SetRawMode(1);
  channelOpen_ = true;
  return OpenFreshChannel(io_, cid_, badInitResult);
}

void KeySession::CloseChannel() {
  if (!channelOpen_) return;
  io_.SetRawMode(0);
  channelOpen_ = false;
}

uint32_t KeySession::Frame(uint8_t command, const uint8_t* payload, uint16_t length, RawReply& reply,
                           uint32_t capacity) {
  reply.bytes.clear();
  if (!channelOpen_) return result::kBadArgument;
  return SendFrame(io_, cid_, command, payload, length, reply, capacity);
}

uint32_t KeySession::Frame(uint8_t command, const std::vector<uint8_t>& payload, RawReply& reply,
                           uint32_t capacity) {
  if (payload.size() > 0xFFFF) return result::kBadArgument;
  return Frame(command, payload.data(), static_cast<uint16_t>(payload.size()), reply, capacity);
}

uint32_t KeySession::CborFrame(const std::vector<uint8_t>& command, RawReply& reply, uint32_t capacity) {
  return Frame(ctaphid::kCbor, command, reply, capacity);
}

bool KeySession::IsCborReply(const RawReply& reply) const { return IsFrameReply(reply, ctaphid::kCbor, -1); }

bool KeySession::IsFrameReply(const RawReply& reply, uint8_t command, int bcnt) const {
  return reply.Complete() && reply.ChannelIs(cid_) && reply.Command() == command &&
         (bcnt < 0 || reply.Bcnt() == bcnt);
}

uint32_t KeySession::PassThroughFrame(const std::vector<uint8_t>& command, LcForm form, ApduReply& reply,
                                      uint16_t expectedBcnt) {
  reply = ApduReply{};
  if (!LcFits(command, form)) return result::kBadArgument;
  const std::vector<uint8_t> apdu =
      BuildPassThroughApdu(command.data(), static_cast<uint32_t>(command.size()), form);
  RawReply frame;
  const uint32_t rc = Frame(ctaphid::kVendorApdu, apdu, frame);
  if (rc != result::kOk) return rc;
  if (!IsFrameReply(frame, ctaphid::kVendorApdu, expectedBcnt != 0 ? expectedBcnt : -1)) {
    return result::kUnexpectedReply;
  }
  return SplitApduReply(frame.Payload(), frame.PayloadLength(), reply);
}

uint32_t KeySession::Apdu(const std::vector<uint8_t>& apdu, ApduReply& reply, uint32_t capacity) {
  reply = ApduReply{};
  // In raw-frame mode the transport would take the APDU for a frame.
  if (channelOpen_ || apdu.size() > 0xFFFFFFFFu) return result::kBadArgument;
  std::vector<uint8_t> buffer(capacity);
  uint32_t length = capacity;
  const uint32_t rc = io_.Transmit(apdu.data(), static_cast<uint32_t>(apdu.size()), buffer.data(), &length);
  const uint32_t split = rc == result::kOk ? SplitApduReply(buffer.data(), std::min(length, capacity), reply) : rc;
  Wipe(buffer);
  return split;
}

uint32_t KeySession::Poll(ApduReply& reply) {
  reply = ApduReply{};
  if (Kind() != DeviceKind::FeatureReport || channelOpen_) return result::kBadArgument;
  uint8_t buffer[64];
  uint32_t length = sizeof buffer;
  const uint32_t rc = io_.Transmit(nullptr, 0, buffer, &length);
  return rc == result::kOk ? SplitApduReply(buffer, std::min<uint32_t>(length, sizeof buffer), reply) : rc;
}

uint32_t KeySession::PassThrough(const std::vector<uint8_t>& command, LcForm form, ApduReply& reply,
                                 uint32_t capacity) {
  reply = ApduReply{};
  if (!LcFits(command, form)) return result::kBadArgument;
  return Apdu(BuildPassThroughApdu(command.data(), static_cast<uint32_t>(command.size()), form), reply, capacity);
}

}  // namespace vireo
