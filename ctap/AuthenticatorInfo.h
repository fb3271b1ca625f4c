// authenticatorGetInfo (0x04) and authenticatorReset (0x07).
#pragma once
#include <cstdint>

#include "ctap/CtapCbor.h"
#include "transport/DeviceIo.h"
#include "transport/KeySession.h"

namespace vireo {

// alwaysUvState values kept in FidoDevInfo.
namespace alwaysuv {
inline constexpr uint8_t kNotRead = 0x00;   // APDU-carried key, or getInfo names no alwaysUv
inline constexpr uint8_t kPresent = 0x80;   // option present (bit 0 clear: false)
inline constexpr uint8_t kEnabled = 0x81;   // option present and true
}  // namespace alwaysuv

// The getInfo step of the device-information read on a CTAPHID key. Sends
// CID 90 00 01 04 on the session's open channel and sets *alwaysUvState to
// 0, 0x80 or 0x81. Returns 0, or the transport's result (which ends the
// caller's read); 0x1001 for a null out-pointer or no open channel. A reply
// of any other shape leaves the state 0 and returns 0.
uint32_t FidoReadAlwaysUv(KeySession& session, uint8_t* alwaysUvState);

// Reads the alwaysUv option out of a raw getInfo reply (the whole frame as
// the transport returned it): 0, 0x80 or 0x81.
uint8_t AlwaysUvFromReply(const uint8_t* reply, uint32_t length);

// The FIDO 2.1 probe that the tool's connect step runs on a HID key:
// getInfo inside the pass-through APDU (in a vendor frame on a channel of
// its own on a CTAPHID key). 2 when the reply names "FIDO_2_1", 1 when not,
// 0 when the probe failed.
inline constexpr int32_t kProbeFailed = 0;
inline constexpr int32_t kProbeNotFido21 = 1;
inline constexpr int32_t kProbeFido21 = 2;
int32_t FidoProbeFido21(IDeviceIo& io);

// Whether a getInfo reply names the version "FIDO_2_1" (the FIDO 2.1 probe).
// Takes whatever the transport returned: a raw frame or APDU reply data.
bool ReplyNamesFido21(const uint8_t* reply, uint32_t length);

// authenticatorReset: 0, 0x1010 (no touch in time), 0x1011 (not within 10 s
// of power-up), 1, or a transport / status-word result.
uint32_t FidoReset(IDeviceIo& io);

}  // namespace vireo
