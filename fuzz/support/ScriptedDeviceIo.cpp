/*
 * Plays a security key whose replies come from a script and, in a second class, makes such scripts
 * from a wrapped key. ScriptedDeviceIo::Transmit checks a request against the lock and raw-mode
 * state, counts it and lets Deliver turn the next script record into bytes or a failure code. What
 * a request says does not shape its reply, so replies match requests only by order.
 * RecordingDeviceIo therefore appends one record for each exchange that would read one on
 * playback.
 */
#include "fuzz/support/ScriptedDeviceIo.h"

#include <algorithm>
#include <cstring>

#include "support/Result.h"

namespace vireo::fuzz {

uint32_t ScriptedFailure(uint8_t status) {
  // What the transports report when a key goes away or stops answering.
  static constexpr uint32_t kFailures[] = {result::kTransportFailure, result::kOsDeviceNotConnected,
                                           result::kOsSemTimeout,     result::kOsFileNotFound,
                                           result::kMalformedChunk,   result::kBufferTooSmall};
  // The modulo makes any status byte usable: 1 gives kOsDeviceNotConnected, and 6 wraps round to
  // kTransportFailure. Deliver takes 0 as success and does not ask for its code.
  return kFailures[status % (sizeof kFailures / sizeof kFailures[0])];
}

std::string ScriptedPath(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Ctaphid:
      return "\\\\?\\hid#vid_2c7b&pid_f025#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    case DeviceKind::FeatureReport:
      return "\\\\?\\hid#vid_2c7b&pid_e101#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    case DeviceKind::Reader:
      return "Saltmarsh FIDO2 Security Key(FE26) 0";
    case DeviceKind::None:
      break;
  }
  return {};
}

ScriptedDeviceIo::ScriptedDeviceIo(DeviceKind kind, InputReader& script) : script_(script) {
  source_.kind = kind;
  source_.typeCode = kind == DeviceKind::Reader    ? typecode::kReader
                     : kind == DeviceKind::Ctaphid ? typecode::kUsbHid | typecode::kCtaphidChannel
                                                   : typecode::kUsbHid | typecode::kFeatureChannel;
  // These ids repeat the vid and pid in the HID paths of ScriptedPath, so change both together: a
  // FeatureReport key has 0xE101 here and pid_e101 there.
  source_.vendorId = 0x2C7B;
  source_.productId = kind == DeviceKind::FeatureReport ? 0xE101 : 0xF025;
  source_.path = ScriptedPath(kind);
}

uint32_t ScriptedDeviceIo::Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                                    uint32_t* responseLength) {
  Require(lockDepth_ > 0, "an exchange outside the operation lock");
  Require(response != nullptr && responseLength != nullptr, "a null exchange argument");
  // The count is shared with TransmitAside and nothing resets it, so the limit holds for the life
  // of the object. The 64th exchange still passes; the 65th trips the check.
  Require(++exchanges_ <= kMaxExchangesPerOperation, "an operation that does not end");
  if (request == nullptr) {
    Require(source_.kind == DeviceKind::FeatureReport && !rawMode_, "a poll on a key without feature reports");
  } else if (rawMode_) {
    Require(source_.kind == DeviceKind::Ctaphid, "raw-frame mode on a key without CTAPHID");
    Require(requestLength >= 7, "a raw frame shorter than its header");
    // BCNT is the big-endian payload length that follows four channel bytes and the command byte.
    // Bytes 0x01 0x02 give 258, so the whole frame must be 7 + 258 = 265 bytes long.
    const uint32_t bcnt = (uint32_t{request[5]} << 8) | request[6];
    Require(requestLength == 7 + bcnt, "a raw frame whose BCNT differs from its length");
  } else {
    Require(requestLength >= 4, "an APDU shorter than its header");
  }

  return Deliver(response, responseLength);
}

uint32_t ScriptedDeviceIo::TransmitAside(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                                         uint32_t* responseLength) {
  Require(request != nullptr && response != nullptr && responseLength != nullptr, "a null exchange argument");
  Require(requestLength >= 4, "an APDU shorter than its header");
  // Refusing before the count and before Deliver leaves the script untouched. RecordingDeviceIo
  // relies on this when it writes no record for the other kinds.
  if (source_.kind != DeviceKind::FeatureReport) return result::kNotAvailable;
  Require(++exchanges_ <= kMaxExchangesPerOperation, "an operation that does not end");
  return Deliver(response, responseLength);
}

// On entry *responseLength is the room in the buffer, on success the number of bytes written; a
// failure leaves it as it was. The record is used up even when it does not fit: after three bytes
// meet a two-byte buffer, the next exchange gets the following record.
uint32_t ScriptedDeviceIo::Deliver(uint8_t* response, uint32_t* responseLength) {
  ScriptedReply reply;
  if (!ReadReply(script_, reply)) return result::kTransportFailure;  // the key has gone quiet
  if (reply.status != 0) return ScriptedFailure(reply.status);
  // The exchanges refuse a reply that does not fit and write nothing.
  if (reply.bytes.size() > *responseLength) return result::kBufferTooSmall;
  if (!reply.bytes.empty()) std::memcpy(response, reply.bytes.data(), reply.bytes.size());
  *responseLength = static_cast<uint32_t>(reply.bytes.size());
  return result::kOk;
}

uint32_t ScriptedDeviceIo::SetRawMode(uint8_t on) {
  Require(lockDepth_ > 0, "raw-frame mode switched outside the operation lock");
  // Only bit 0 counts: 3 switches raw mode on, 2 switches it off.
  rawMode_ = (on & 1) != 0;
  return result::kOk;
}

uint32_t ScriptedDeviceIo::GetStatus(uint8_t* status, uint32_t* count) {
  if (status == nullptr || count == nullptr) return result::kBadArgument;
  *status = 0;
  *count = 1;
  return result::kOk;
}

uint32_t ScriptedDeviceIo::SetCancel(const uint8_t*) { return result::kOk; }
uint32_t ScriptedDeviceIo::FidoCancleSend() {
  ++cancelsSent_;
  return result::kOk;
}

uint32_t ScriptedDeviceIo::SetExchangeLimit(uint32_t ms) {
  Require(lockDepth_ > 0, "an exchange limit set outside the operation lock");
  longestLimit_ = std::max(longestLimit_, ms);
  return result::kOk;
}

void ScriptedDeviceIo::UnlockOperation() {
  Require(lockDepth_ > 0, "the operation lock released more often than taken");
  --lockDepth_;
}

uint32_t RecordingDeviceIo::Transmit(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                                     uint32_t* responseLength) {
  return Record(key_.Transmit(request, requestLength, response, responseLength), response, responseLength);
}

uint32_t RecordingDeviceIo::TransmitAside(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                                          uint32_t* responseLength) {
  const uint32_t rc = key_.TransmitAside(request, requestLength, response, responseLength);
  // Only a key that takes the command aside answers it; a scripted key of
  // another kind refuses it without reading the script.
  if (key_.Source().kind != DeviceKind::FeatureReport) return rc;
  return Record(rc, response, responseLength);
}

uint32_t RecordingDeviceIo::Record(uint32_t rc, const uint8_t* response, const uint32_t* responseLength) {
  ScriptedReply reply;
  // After a successful call *responseLength is the length of the reply, no longer the room in the
  // buffer, so just those bytes are kept. The code in rc goes back to the caller but not into the
  // record, so all failures play back alike.
  if (rc == result::kOk && responseLength != nullptr) {
    reply.bytes.assign(response, response + *responseLength);
  } else {
    reply.status = 1;  // recorded as a transport failure
  }
  AppendReply(script_, reply);
  return rc;
}

}  // namespace vireo::fuzz
