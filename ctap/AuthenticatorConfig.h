// authenticatorConfig (0x0D): toggling alwaysUv and raising the minimum PIN
// length. CTAPHID keys only; keys reached by APDUs answer 2 at once.
#pragma once
#include <cstdint>
#include <vector>

#include "transport/DeviceIo.h"

namespace vireo {

inline constexpr uint8_t kMinPinLengthLowest = 4;
inline constexpr uint8_t kMinPinLengthHighest = 16;

// A tokenLength of 0 (or a null token) sends the command without
// pinUvAuthParam. 0, 1 (the key refused or the reply is not as expected),
// 2, or a transport result.
uint32_t FidoToggleAlwaysUv(IDeviceIo& io, const uint8_t* token, uint32_t tokenLength);

// newMinLength must be 4..16 (else 0x1001, nothing sent). Results as above.
uint32_t FidoSetMinPinLength(IDeviceIo& io, uint8_t newMinLength, const uint8_t* token, uint32_t tokenLength);

// The requests (command byte included), for the tests of the wire forms.
// With a token, pinUvAuthParam = first 16 bytes of HMAC(token, FF x 32 ||
// 0D || subcommand || parameters). Results of the crypto facade come back
// through `rc`.
std::vector<uint8_t> BuildToggleAlwaysUvRequest(const uint8_t* token, uint32_t tokenLength, uint32_t* rc);
std::vector<uint8_t> BuildSetMinPinLengthRequest(uint8_t newMinLength, const uint8_t* token, uint32_t tokenLength,
                                                 uint32_t* rc);

// The bytes that pinUvAuthParam authenticates: FF x 32, 0D, subcommand,
// parameters.
std::vector<uint8_t> ConfigAuthInput(uint8_t subCommand, const std::vector<uint8_t>& parameters);

}  // namespace vireo
