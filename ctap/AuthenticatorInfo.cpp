#include "ctap/AuthenticatorInfo.h"

#include "ctap/CtapCommands.h"
#include "support/Result.h"

namespace vireo {

namespace {
// "FIDO_2_1" as a CBOR text string: 68 then the eight letters.
constexpr char kFido21Hex[] = "684649444F5F325F31";
// authenticatorReset replies carry a status byte only; the reply buffer of
// the APDU form is kept small.
constexpr uint32_t kResetApduReplyCapacity = 100;
constexpr uint32_t kProbeReplyCapacity = 5120;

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

uint32_t FidoReadAlwaysUv(KeySession& session, uint8_t* alwaysUvState) {
  if (alwaysUvState == nullptr) return result::kBadArgument;
  *alwaysUvState = alwaysuv::kNotRead;
  RawReply reply;
  const uint32_t rc = session.CborFrame({ctap::kGetInfo}, reply);
  if (rc != result::kOk) return rc;
  // Read with a decoder rather than a text search over the frame: the
  // option's value is taken from the options map only, and a reply on
  // another channel or of another command is not read at all.
  if (!session.IsCborReply(reply)) return result::kOk;
  *alwaysUvState = ReadAlwaysUvOption(reply.Payload(), reply.PayloadLength());
  return result::kOk;
}

uint32_t FidoReset(IDeviceIo& io) {
  const std::vector<uint8_t> request = {ctap::kReset};
  KeySession session(io);
  switch (session.Kind()) {
    case DeviceKind::Ctaphid: {
      uint32_t rc = session.OpenChannel(result::kUnexpectedReply);
      if (rc != result::kOk) return rc;
      RawReply reply;
      rc = session.CborFrame(request, reply);
      if (rc != result::kOk) return rc;
      if (!session.IsCborReply(reply)) return result::kUnexpectedReply;
      if (reply.PayloadByte(0) == 0 && reply.Bcnt() != 1) return result::kUnexpectedReply;
      return MapResetStatus(reply.PayloadByte(0));
    }
    case DeviceKind::FeatureReport:
    case DeviceKind::Reader: {
      ApduReply reply;
      const uint32_t rc = session.PassThrough(request, LcForm::Short, reply, kResetApduReplyCapacity);
      if (rc != result::kOk) return rc;
      // The status word is not examined; a reply without a status byte is.
      return MapResetStatus(reply.Status());
    }
    default:
      return result::kBadArgument;
  }
}

int32_t FidoProbeFido21(IDeviceIo& io) {
  // getInfo inside the pass-through APDU, whatever the kind: a CTAPHID key
  // gets it in a vendor frame on a channel of the probe's own.
  static const std::vector<uint8_t> kGetInfoCommand = {ctap::kGetInfo};
  KeySession session(io);
  ApduReply reply;
  uint32_t rc = result::kOk;
  if (session.UsesFrames()) {
    rc = session.OpenChannel(result::kUnexpectedReply);
    if (rc == result::kOk) {
      RawReply frame;
      const std::vector<uint8_t> apdu = BuildPassThroughApdu(kGetInfoCommand.data(), 1, LcForm::Short);
      rc = session.Frame(ctaphid::kVendorApdu, apdu, frame, kProbeReplyCapacity);
      if (rc == result::kOk) reply.data = frame.bytes;
    }
  } else {
    rc = session.PassThrough(kGetInfoCommand, LcForm::Short, reply, kProbeReplyCapacity);
    // A reply too short to hold its status word still came back: it just
    // names no version.
    if (rc == result::kUnexpectedReply) return kProbeNotFido21;
  }
  if (rc != result::kOk) return kProbeFailed;
  return ReplyNamesFido21(reply.data.data(), static_cast<uint32_t>(reply.data.size())) ? kProbeFido21 : kProbeNotFido21;
}

}  // namespace vireo
