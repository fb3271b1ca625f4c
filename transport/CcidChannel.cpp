#include "transport/CcidChannel.h"

#include <algorithm>

#include "platform/Pcsc.h"
#include "support/Log.h"
#include "support/Result.h"
#include "support/Secure.h"
#include "transport/DevicePath.h"
#include "transport/Profile.h"

namespace vireo {

uint32_t CcidChannel::Connect(const char* path, DeviceRecord& record) {
  if (path == nullptr) return result::kBadArgument;
  std::unique_ptr<pcsc::ICard> card;
  const uint32_t rc = pcsc::Service().Connect(path, card);
  // Kept waiting past the limit: another program holds the card.
  if (rc == pcsc::code::kTimeout) return result::kKeyBusy;
  if (rc != result::kOk) return rc;
  if (card == nullptr) return result::kTransportFailure;
  DeviceIdentity identity;
  IdentifyDevicePath(Program::Tool, path, &identity);
  record.card = std::move(card);
  record.vendorId = identity.vendorId;
  record.productId = identity.productId;
  record.typeCode = typecode::kReader;
  record.path = path;
  return result::kOk;
}

uint32_t CcidChannel::DisConnect(DeviceRecord& record) {
  OX_LOG(2, "CcidDisConnect called");
  record.card.reset();  // leaves the card as it is and releases the context
  return result::kOk;
}

namespace {

constexpr uint8_t kGetResponse[4] = {0x00, 0xC0, 0x00, 0x00};
constexpr uint8_t kChainBit = 0x10;

uint16_t StatusWord(const uint8_t* reply, uint32_t length) {
  return length < 2 ? 0 : static_cast<uint16_t>((reply[length - 2] << 8) | reply[length - 1]);
}

bool IsExtended(const uint8_t* request, uint32_t length) { return length >= 7 && request[4] == 0x00; }

// The command with its Le set to `le`, for a short APDU; empty for an
// extended one or one whose length does not match its Lc.
std::vector<uint8_t> WithLe(const uint8_t* request, uint32_t length, uint8_t le) {
  std::vector<uint8_t> apdu(request, request + length);
  if (length == 4) {
    apdu.push_back(le);  // no data, no Le
  } else if (length == 5) {
    apdu[4] = le;  // no data, Le
  } else if (request[4] != 0x00 && length == 5u + request[4]) {
    apdu.push_back(le);  // data, no Le
  } else if (request[4] != 0x00 && length == 6u + request[4]) {
    apdu.back() = le;  // data and Le
  } else {
    apdu.clear();
  }
  return apdu;
}

}  // namespace

uint32_t CcidChannel::TransmitOnce(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                                   uint8_t* response, uint32_t* responseLength) {
  const uint32_t rc = record.card->Transmit(request, requestLength, response, responseLength);
  // The card was reset or taken out by someone else: whatever it held for
  // this connection is gone. The connection is made usable again for the
  // next operation; this one ends here.
  if (pcsc::CardWasLost(rc)) {
    const uint32_t again = record.card->Reconnect();
    OX_LOG(2, "card lost (%08X), reconnect %08X", rc, again);
  }
  return rc;
}

uint32_t CcidChannel::Transmit(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                               uint8_t* response, uint32_t* responseLength) {
  if (request == nullptr || response == nullptr || responseLength == nullptr) return result::kBadArgument;
  if (record.card == nullptr) return result::kTransportFailure;
  const uint32_t capacity = *responseLength;
  uint32_t rc = TransmitOnce(record, request, requestLength, response, responseLength);
  if (rc != result::kOk) return rc;
  // Wrong length: the card says how much it has; asked once more with that Le.
  if (*responseLength == 2 && response[0] == 0x6C) {
    std::vector<uint8_t> again = WithLe(request, requestLength, response[1]);
    if (!again.empty()) {
      *responseLength = capacity;
      rc = TransmitOnce(record, again.data(), static_cast<uint32_t>(again.size()), response, responseLength);
      if (rc != result::kOk) return rc;
    }
  }
  // More data waiting: fetched part by part, each written over the status
  // word before it, never past the caller's buffer.
  uint32_t total = *responseLength;
  for (uint32_t parts = 0; total >= 2 && response[total - 2] == 0x61; ++parts) {
    if (parts == reader_limits::kMaxResponseParts) return result::kUnexpectedReply;
    const uint8_t get[5] = {kGetResponse[0], kGetResponse[1], kGetResponse[2], kGetResponse[3], response[total - 1]};
    const uint32_t kept = total - 2;
    uint32_t partLength = capacity - kept;
    rc = TransmitOnce(record, get, sizeof get, response + kept, &partLength);
    if (rc != result::kOk) return rc;
    if (partLength < 2 || partLength > capacity - kept) return result::kUnexpectedReply;
    total = kept + partLength;
  }
  *responseLength = total;
  return result::kOk;
}

uint32_t CcidChannel::BeginOperation(DeviceRecord& record, uint32_t timeLimitMs) {
  if (record.card == nullptr) return result::kTransportFailure;
  record.card->SetTimeLimit(timeLimitMs);
  uint32_t rc = record.card->BeginTransaction();
  // Lost since the last operation: nothing of this one was sent yet.
  if (pcsc::CardWasLost(rc) && record.card->Reconnect() == result::kOk) rc = record.card->BeginTransaction();
  if (rc == pcsc::code::kTimeout) return result::kKeyBusy;
  return rc;
}

void CcidChannel::EndOperation(DeviceRecord& record) {
  if (record.card != nullptr) record.card->EndTransaction();
}

bool CcidChannel::RefusedAsTooLong(const uint8_t* request, uint32_t requestLength, uint32_t rc,
                                   const uint8_t* response, uint32_t responseLength) {
  if (request == nullptr || !IsExtended(request, requestLength)) return false;
  if (rc == pcsc::code::kNotTransacted || rc == pcsc::code::kInvalidParameter) return true;
  return rc == result::kOk && response != nullptr && responseLength == 2 && StatusWord(response, 2) == 0x6700;
}

uint32_t CcidChannel::TransmitInParts(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                                      uint8_t* response, uint32_t* responseLength) {
  if (request == nullptr || response == nullptr || responseLength == nullptr) return result::kBadArgument;
  if (!IsExtended(request, requestLength)) return result::kBadArgument;
  const uint32_t dataLength = (uint32_t{request[5]} << 8) | request[6];
  // Data as long as Lc says, and at most an Le of two bytes after it.
  if (dataLength == 0 || requestLength < 7 + dataLength || requestLength > 9 + dataLength) {
    return result::kBadArgument;
  }
  const uint8_t* data = request + 7;
  const uint32_t capacity = *responseLength;
  for (uint32_t offset = 0; offset < dataLength;) {
    const uint32_t take = std::min(dataLength - offset, reader_limits::kMaxShortData);
    const bool last = offset + take == dataLength;
    std::vector<uint8_t> part = {static_cast<uint8_t>(last ? request[0] : request[0] | kChainBit), request[1],
                                 request[2], request[3], static_cast<uint8_t>(take)};
    part.insert(part.end(), data + offset, data + offset + take);
    *responseLength = capacity;
    const uint32_t rc = Transmit(record, part.data(), static_cast<uint32_t>(part.size()), response, responseLength);
    Wipe(part);
    if (rc != result::kOk || last) return rc;
    if (StatusWord(response, *responseLength) != 0x9000) {
      // The first part refused: the key takes no chained commands.
      if (offset == 0) return result::kReaderCannotCarry;
      return result::kOk;  // a later part refused: its status word is the answer
    }
    offset += take;
  }
  return result::kBadArgument;
}

uint32_t CcidChannel::SetRawMode(uint8_t) { return result::kNotAvailable; }
uint32_t CcidChannel::GetStatus(uint8_t*, uint32_t*) { return result::kNotAvailable; }
uint32_t CcidChannel::SetCancel(const uint8_t*) { return result::kNotAvailable; }
uint32_t CcidChannel::FidoCancleSend(DeviceRecord&) { return result::kNotAvailable; }
uint32_t CcidChannel::TransmitAside(DeviceRecord&, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  return result::kNotAvailable;
}

uint32_t ListReaderKeys(std::vector<std::string>& names) {
  names.clear();
  std::vector<std::string> readers;
  bool reachable = false;
  // No smart-card service (pcscd is often not running): readers are simply
  // not there, which must not hide the HID keys.
  if (pcsc::Service().ListReaders(readers, reachable) != result::kOk || !reachable) return result::kOk;
  for (const std::string& name : readers) {
    if (name.size() > kMaxPathLength) continue;
    DeviceIdentity identity;
    // A reader whose name is a key's but that holds no card (a slot of a
    // virtual reader, a key taken off) is no key that can be reached.
    if (IdentifyDevicePath(Program::Tool, name.c_str(), &identity) && AcceptDevice(Program::Tool, identity) &&
        pcsc::Service().HoldsCard(name)) {
      names.push_back(name);
    }
  }
  return result::kOk;
}

}  // namespace vireo
