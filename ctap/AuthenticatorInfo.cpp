#include "ctap/AuthenticatorInfo.h"

#include "ctap/CtapCarrier.h"
#include "support/Result.h"

namespace vireo {

namespace {
// "FIDO_2_1" as a CBOR text string: 68 then the eight letters.
constexpr char kFido21Hex[] = "684649444F5F325F31";
// authenticatorReset replies carry a status byte only; the reply buffer of
// the APDU form is kept small.
constexpr uint32_t kResetApduReplyCapacity = 100;

uint32_t MapResetStatus(int status) {
  switch (status) {
    case 0: return result::kOk;
    case ctap::kErrUserActionTimeout: return result::kResetTimeout;
    case ctap::kErrNotAllowed: return result::kResetNotAllowed;
    default: return result::kUnexpectedReply;
  }
}
}  // namespace

uint8_t AlwaysUvFromReply(const uint8_t* reply, uint32_t length) {
  if (reply == nullptr) return alwaysuv::kNotRead;
  RawReply frame;
  frame.bytes.assign(reply, reply + length);
  if (!frame.Complete() || frame.Command() != ctaphid::kCbor) return alwaysuv::kNotRead;
  return ReadAlwaysUvOption(frame.Payload(), frame.PayloadLength());
}

bool ReplyNamesFido21(const uint8_t* reply, uint32_t length) {
  return FindTextInReply(reply, length, kFido21Hex) >= 0;
}

uint32_t FidoReadAlwaysUv(IDeviceIo& io, const ChannelId& cid, uint8_t* alwaysUvState) {
  if (alwaysUvState == nullptr) return result::kBadArgument;
  *alwaysUvState = alwaysuv::kNotRead;
  RawReply reply;
  const uint32_t rc = SendCborFrame(io, cid, {ctap::kGetInfo}, reply);
  if (rc != result::kOk) return rc;
  // Read with a decoder rather than a text search over the frame: the
  // option's value is taken from the options map only, and a reply on
  // another channel or of another command is not read at all.
  if (!IsCborReplyOn(reply, cid)) return result::kOk;
  *alwaysUvState = ReadAlwaysUvOption(reply.Payload(), reply.PayloadLength());
  return result::kOk;
}

uint32_t FidoReset(IDeviceIo& io) {
  const std::vector<uint8_t> request = {ctap::kReset};
  switch (io.Kind()) {
    case DeviceKind::Ctaphid: {
      RawFrameScope raw(io);
      ChannelId cid{};
      uint32_t rc = OpenFreshChannel(io, cid, result::kUnexpectedReply);
      if (rc != result::kOk) return rc;
      RawReply reply;
      rc = SendCborFrame(io, cid, request, reply);
      if (rc != result::kOk) return rc;
      if (!IsCborReplyOn(reply, cid)) return result::kUnexpectedReply;
      if (reply.PayloadByte(0) == 0 && reply.Bcnt() != 1) return result::kUnexpectedReply;
      return MapResetStatus(reply.PayloadByte(0));
    }
    case DeviceKind::FeatureReport:
    case DeviceKind::Reader: {
      ApduReply reply;
      const uint32_t rc = SendPassThrough(io, request, LcForm::Short, reply, kResetApduReplyCapacity);
      if (rc != result::kOk) return rc;
      // The status word is not examined; a reply without a status byte is.
      return MapResetStatus(reply.Status());
    }
    default:
      return result::kBadArgument;
  }
}

}  // namespace vireo
