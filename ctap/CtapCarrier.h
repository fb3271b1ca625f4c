// How one CTAP2 command travels: as a CBOR frame (0x90) on a raw CTAPHID
// channel that the operation opened itself, or inside the pass-through APDU
// 80 C5 03 00 on keys reached by APDUs.
#pragma once
#include <cstdint>
#include <vector>

#include "transport/DeviceIo.h"
#include "transport/FreshChannel.h"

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

// Which Lc form the pass-through APDU uses; fixed per command, not chosen
// by length.
enum class LcForm { Short, Extended };

// Builds 80 C5 03 00 Lc <command> (Lc one byte, or 00 HH LL).
std::vector<uint8_t> BuildPassThroughApdu(const uint8_t* command, uint32_t length, LcForm form);

// An APDU reply split into its data and status word.
struct ApduReply {
  std::vector<uint8_t> data;  // CTAP status byte and map
  uint16_t sw = 0;
  bool StatusWordOk() const { return sw == 0x9000; }
  // The CTAP status byte, or -1 when the data is empty.
  int Status() const { return data.empty() ? -1 : data[0]; }
};

// Sends one CTAP2 command as a pass-through APDU in ApduMode. Returns the
// transport's result, or 1 for a reply shorter than its status word.
uint32_t SendPassThrough(IDeviceIo& io, const std::vector<uint8_t>& command, LcForm form, ApduReply& reply,
                         uint32_t replyCapacity = ctaphid::kReplyBufferLength);

// Sends one CTAP2 command as a CBOR frame on `cid` (raw mode on). Returns
// the transport's result; the reply frame is checked by the caller.
uint32_t SendCborFrame(IDeviceIo& io, const ChannelId& cid, const std::vector<uint8_t>& command, RawReply& reply,
                       uint32_t replyCapacity = ctaphid::kReplyBufferLength);

// Whether a raw reply is a complete CBOR frame on `cid`.
bool IsCborReplyOn(const RawReply& reply, const ChannelId& cid);

// Sends the pass-through APDU in a vendor frame (0xC1) on `cid` and hands
// back the APDU reply inside it. Returns the transport's result, or 1 when
// the reply is not a complete vendor frame on `cid` of `expectedBcnt` bytes
// (0 = any length of at least 2).
uint32_t SendPassThroughFrame(IDeviceIo& io, const ChannelId& cid, const std::vector<uint8_t>& command, LcForm form,
                              ApduReply& reply, uint16_t expectedBcnt = 0);

}  // namespace vireo
