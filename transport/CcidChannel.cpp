#include "transport/CcidChannel.h"

#include "platform/Pcsc.h"
#include "support/Log.h"
#include "support/Result.h"
#include "transport/DevicePath.h"
#include "transport/Profile.h"

namespace vireo {

uint32_t CcidChannel::Connect(const char* path, DeviceRecord& record) {
  if (path == nullptr) return result::kBadArgument;
  std::unique_ptr<pcsc::ICard> card;
  const uint32_t rc = pcsc::Service().Connect(path, card);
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

uint32_t CcidChannel::Transmit(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                               uint8_t* response, uint32_t* responseLength) {
  if (request == nullptr || response == nullptr || responseLength == nullptr) return result::kBadArgument;
  if (record.card == nullptr) return result::kTransportFailure;
  return record.card->Transmit(request, requestLength, response, responseLength);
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
