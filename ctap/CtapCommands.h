// The CTAP2 command bytes, clientPIN subcommands, permissions and status
// bytes the library uses. How a command travels is the KeySession's
// business (transport/KeySession.h).
#pragma once
#include <cstdint>

#include "transport/KeySession.h"

namespace vireo {

namespace ctap {
inline constexpr uint8_t kGetInfo = 0x04;
inline constexpr uint8_t kClientPin = 0x06;
inline constexpr uint8_t kReset = 0x07;
inline constexpr uint8_t kConfig = 0x0D;
inline constexpr uint8_t kBioEnrollment = 0x40;
inline constexpr uint8_t kVendorBioEnrollment = 0xB0;

// clientPIN subcommands
inline constexpr uint8_t kGetKeyAgreement = 0x02;
inline constexpr uint8_t kSetPin = 0x03;
inline constexpr uint8_t kChangePin = 0x04;
inline constexpr uint8_t kGetPinToken = 0x05;
inline constexpr uint8_t kGetUvTokenWithPermissions = 0x06;
inline constexpr uint8_t kGetUvRetries = 0x07;
inline constexpr uint8_t kGetPinTokenWithPermissions = 0x09;

inline constexpr uint8_t kPermissionAuthenticatorConfig = 0x20;

// CTAP2 status bytes the programs act on.
inline constexpr uint8_t kErrInvalidOption = 0x2C;
inline constexpr uint8_t kErrUserActionTimeout = 0x2F;
inline constexpr uint8_t kErrNotAllowed = 0x30;
inline constexpr uint8_t kErrPinInvalid = 0x31;
inline constexpr uint8_t kErrPinBlocked = 0x32;
inline constexpr uint8_t kErrPinAuthInvalid = 0x33;
inline constexpr uint8_t kErrPinAuthBlocked = 0x34;
inline constexpr uint8_t kErrUvInvalid = 0x3C;
}  // namespace ctap

}  // namespace vireo
