// The smart-card reader channel (tool only): one command APDU per transmit
// through the PC/SC service, and the reader part of the tool's device
// listing.
#pragma once
#include <string>
#include <vector>

#include "transport/IChannel.h"

namespace vireo {

namespace reader_limits {
// GET RESPONSE rounds after one command: enough for the largest reply a
// caller's buffer takes in parts of one byte more than any card sends.
inline constexpr uint32_t kMaxResponseParts = 300;
// The most data one short APDU carries (one part of a chained command).
inline constexpr uint32_t kMaxShortData = 255;
}  // namespace reader_limits

class CcidChannel final : public IChannel {
 public:
  // Connects (T=1 preferred); 0xE0600020 (key busy) when the service keeps
  // the connect waiting past its limit (another program's transaction).
  uint32_t Connect(const char* path, DeviceRecord& record) override;
  uint32_t DisConnect(DeviceRecord& record) override;
  // One command APDU and its whole response, with the protocol information
  // of the negotiated protocol. A response that comes in parts (61 xx) is
  // fetched with GET RESPONSE and put together; a command told the length
  // it should have asked for (6C xx) is sent once more with that Le. The
  // service's result comes back unchanged; when the card was lost (reset,
  // powered down, taken out) the connection is made again, leaving the card
  // as it is, and the loss is still the result: the command is not
  // repeated.
  uint32_t Transmit(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                    uint8_t* response, uint32_t* responseLength) override;
  uint32_t SetRawMode(uint8_t on) override;
  uint32_t GetStatus(uint8_t* status, uint32_t* count) override;
  uint32_t SetCancel(const uint8_t bytes[4]) override;
  uint32_t FidoCancleSend(DeviceRecord& record) override;
  uint32_t TransmitAside(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                         uint8_t* response, uint32_t* responseLength) override;

  // An operation's hold on the card: a transaction of the smart-card
  // service, so that no other program's APDU comes between the operation's
  // own. A card lost since the last operation is connected again first
  // (nothing of this operation was sent yet). 0, 0xE0600020 (key busy) when
  // another program keeps its own transaction past the time limit, or the
  // service's code.
  uint32_t BeginOperation(DeviceRecord& record, uint32_t timeLimitMs);
  void EndOperation(DeviceRecord& record);

  // Whether the reply to an extended-length APDU says the reader (or the
  // card) refused it for its length: 67 00, or the service's error for a
  // command the reader would not pass on.
  static bool RefusedAsTooLong(const uint8_t* request, uint32_t requestLength, uint32_t rc,
                               const uint8_t* response, uint32_t responseLength);
  // The extended-length APDU as short APDUs: one when its data fits 255
  // bytes, else ISO 7816-4 command chaining (CLA bit 0x10 on every part but
  // the last, parts of at most 255 bytes); the last part's response is the
  // response. 0xE0600021 when the key refuses the first part of a chain.
  uint32_t TransmitInParts(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                           uint8_t* response, uint32_t* responseLength);

 private:
  uint32_t TransmitOnce(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                        uint8_t* response, uint32_t* responseLength);
};

// The reader names of supported keys that hold a card, in the service's
// order. When the service cannot be reached at all (no daemon running) the
// list is empty and the result 0: the HID keys are still listed. A failure
// to list the readers also leaves the list empty.
uint32_t ListReaderKeys(std::vector<std::string>& names);

}  // namespace vireo
