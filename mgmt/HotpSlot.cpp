/*
 * Writes and clears the key's HOTP slot and sets how its code is typed. OTPWriteHotp and
 * OTPDeleteHotp send the same plaintext layout (digits, secret length, secret) through
 * SealedWrite, and HotpWriteLeftSlotUnchanged judges the result of a failed one. OTPGenerateSeed
 * gives text in the form OTPWriteHotp decodes.
 */
#include "mgmt/HotpSlot.h"

#include <vector>

#include "support/Result.h"
#include "support/Secure.h"
#include "tinycrypto/Base32.h"
#include "mgmt/VendorCommand.h"
#include "transport/KeySession.h"

namespace vireo {
namespace {

constexpr size_t kDecodeArea = 4096;
constexpr uint8_t kP2AutoEnter = 0x02;
constexpr uint8_t kP2NumericKeypad = 0x06;
// 20 bytes are 160 bits, which at 5 bits a character give 32 characters with no padding.
static_assert(Base32EncodedLength(hotp::kSeedSecretLength) == kSeedTextLength);

}  // namespace

uint32_t OTPWriteHotp(IDeviceIo& io, const char* secret, uint32_t secretLength, uint8_t digits) {
  if (secret == nullptr && secretLength != 0) return result::kBadArgument;
  SecretBytes decoded(kDecodeArea);
  size_t count = decoded.size() - 1;  // room for the decoder's NUL
  // `count` goes in as the room and comes back as the number of bytes decoded. A null secret gets
  // here only with length 0.
  Base32Decode(secret != nullptr ? secret : "", secretLength, decoded.data(), &count);
  if (count > hotp::kMaxSecretLength) return result::kBadArgument;

  SecretBytes plaintext(2 + count);
  plaintext.data()[0] = digits;
  plaintext.data()[1] = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) plaintext.data()[2 + i] = decoded.data()[i];
  return SealedWrite(io, 0x00, 0x00, plaintext.data(), static_cast<uint32_t>(plaintext.size()), vendor::kHotpSlotVector.data());
}

bool HotpWriteLeftSlotUnchanged(uint32_t result) {
  if (result == result::kBadArgument) return true;
  // A status word fills the low 16 bits, so clearing them leaves the bare base for an answer such
  // as 6A 83.
  if ((result & 0xFFFF0000u) != result::kStatusWordBase) return false;
  // The host's own cancel and wait time-out share the status-word range;
  // neither is an answer of the key.
  return result != result::kCancelled && result != result::kWaitTimedOut;
}

uint32_t OTPDeleteHotp(IDeviceIo& io) {
  // Digits 0 and secret length 0: what OTPWriteHotp builds from an empty secret and digits 0.
  const uint8_t plaintext[2] = {0x00, 0x00};
  return SealedWrite(io, 0x00, 0x00, plaintext, sizeof plaintext, vendor::kHotpSlotVector.data());
}

uint32_t OTPGenerateSeed(IDeviceIo& io, char* text, uint32_t* length) {
  if (text == nullptr || length == nullptr) return result::kBadArgument;
  SecretArray<hotp::kSeedRandomLength> random;
  // On failure `text` and `*length` stay as the caller had them.
  const uint32_t rc = FidoGetRandom(io, random.data(), hotp::kSeedRandomLength);
  if (rc != result::kOk) return rc;
  *length = static_cast<uint32_t>(Base32Encode(random.data(), hotp::kSeedSecretLength, text));
  return result::kOk;
}

uint32_t FidoEnableAutoEnter(IDeviceIo& io, uint8_t enter) {
  const uint8_t value = enter != 0 ? 0x00 : 0x01;
  std::vector<uint8_t> data;
  return PlainCommand(io, BuildApdu(vendor::kCla, vendor::kInsManage, vendor::kP1Config, kP2AutoEnter, &value, 1),
                      data);
}

uint32_t FidoSetNumericKeypad(IDeviceIo& io, uint8_t on) {
  const uint8_t value = on != 0 ? 0x01 : 0x00;
  const std::vector<uint8_t> apdu =
      BuildApdu(vendor::kCla, vendor::kInsManage, vendor::kP1Config, kP2NumericKeypad, &value, 1);
  KeySession session(io);
  // The plain path sends the same APDU without opening a channel; the other path wraps it in a
  // frame.
  if (PathFor(session.Kind(), VendorOperation::SetNumericKeypad) == VendorPath::Plain) {
    std::vector<uint8_t> data;
    return VendorApdu(session, apdu, data);
  }
  uint32_t rc = session.OpenChannel(result::kUnexpectedReply);
  if (rc != result::kOk) return rc;
  RawReply reply;
  rc = session.Frame(ctaphid::kVendorApdu, apdu, reply);
  if (rc != result::kOk) return rc;
  // Any length that ends in a status word: the key answers with the status alone.
  if (!session.IsFrameReply(reply, ctaphid::kVendorApdu, -1) || reply.PayloadLength() < 2) {
    return result::kUnexpectedReply;
  }
  // The length test above must come first, as the status word takes two payload bytes. A refusal
  // is returned as the base plus that word, not as a transport error.
  const uint16_t sw = PayloadStatusWord(reply);
  return sw == vendor::kSwOk ? result::kOk : result::kStatusWordBase + sw;
}

}  // namespace vireo
