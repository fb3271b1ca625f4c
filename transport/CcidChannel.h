// The smart-card reader channel (tool only): one APDU per transmit through
// the PC/SC service, and the reader part of the tool's device listing.
#pragma once
#include <string>
#include <vector>

#include "transport/IChannel.h"

namespace vireo {

class CcidChannel final : public IChannel {
 public:
  uint32_t Connect(const char* path, DeviceRecord& record) override;
  uint32_t DisConnect(DeviceRecord& record) override;
  // One transmit with the protocol information of the negotiated protocol;
  // the service's result comes back unchanged. No time limit of its own: it
  // waits for the service, as a card exchange cannot be cancelled.
  uint32_t Transmit(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                    uint8_t* response, uint32_t* responseLength) override;
  uint32_t SetRawMode(uint8_t on) override;
  uint32_t GetStatus(uint8_t* status, uint32_t* count) override;
  uint32_t SetCancel(const uint8_t bytes[4]) override;
  uint32_t FidoCancleSend(DeviceRecord& record) override;
  uint32_t TransmitAside(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                         uint8_t* response, uint32_t* responseLength) override;
};

// The reader names of supported keys that hold a card, in the service's
// order. When the service cannot be reached at all (no daemon running) the
// list is empty and the result 0: the HID keys are still listed. A failure
// to list the readers also leaves the list empty.
uint32_t ListReaderKeys(std::vector<std::string>& names);

}  // namespace vireo
