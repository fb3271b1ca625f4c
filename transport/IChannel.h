// A transport to one key: the HID channel (interrupt or feature reports)
// or the smart-card reader channel. The operations are in slot order.
#pragma once
#include <cstdint>

#include "transport/DeviceRecord.h"

namespace vireo {

class IChannel {
 public:
  virtual ~IChannel() = default;
  virtual uint32_t Connect(const char* path, DeviceRecord& record) = 0;       // 0
  virtual uint32_t DisConnect(DeviceRecord& record) = 0;                      // 1
  virtual uint32_t Transmit(DeviceRecord& record, const uint8_t* request,     // 2
                            uint32_t requestLength, uint8_t* response, uint32_t* responseLength) = 0;
  virtual uint32_t SetRawMode(uint8_t on) = 0;                                 // 3
  virtual uint32_t GetStatus(uint8_t* status, uint32_t* count) = 0;            // 4
  virtual uint32_t SetCancel(const uint8_t bytes[4]) = 0;                      // 5
  virtual uint32_t FidoCancleSend(DeviceRecord& record) = 0;                   // 6
  // Not a slot: one APDU on a handle of its own, beside a running exchange
  // (feature-report keys; 2 elsewhere).
  virtual uint32_t TransmitAside(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                                 uint8_t* response, uint32_t* responseLength) = 0;
};

}  // namespace vireo
