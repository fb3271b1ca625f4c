#include "mgmt/HotpSlot.h"

#include <vector>

#include "support/Result.h"
#include "support/Secure.h"
#include "tinycrypto/Base32.h"
#include "mgmt/VendorCommand.h"

namespace vireo {
namespace {

constexpr size_t kDecodeArea = 4096;

}  // namespace

uint32_t OTPWriteHotp(IDeviceIo& io, const char* secret, uint32_t secretLength, uint8_t digits) {
  if (secret == nullptr && secretLength != 0) return result::kBadArgument;
  SecretBytes decoded(kDecodeArea);
  size_t count = decoded.size() - 1;  // room for the decoder's NUL
  Base32Decode(secret != nullptr ? secret : "", secretLength, decoded.data(), &count);
  if (count > hotp::kMaxSecretLength) return result::kBadArgument;

  SecretBytes plaintext(2 + count);
  plaintext.data()[0] = digits;
  plaintext.data()[1] = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) plaintext.data()[2 + i] = decoded.data()[i];
  return SealedWrite(io, 0x00, 0x00, plaintext.data(), static_cast<uint32_t>(plaintext.size()), vendor::kHotpSlotVector.data());
}

uint32_t OTPDeleteHotp(IDeviceIo& io) {
  const uint8_t plaintext[2] = {0x00, 0x00};
  return SealedWrite(io, 0x00, 0x00, plaintext, sizeof plaintext, vendor::kHotpSlotVector.data());
}

}  // namespace vireo
