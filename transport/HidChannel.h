// The HID channel of a key: opens the interface, runs each exchange as
// FeatureExchange (type code bit 0x001) or CtaphidExchange, and holds the
// channel state (its own in the tool, the process's in the companion).
#pragma once
#include "transport/ChannelState.h"
#include "transport/IChannel.h"
#include "transport/Profile.h"

namespace vireo {

class HidChannel final : public IChannel {
 public:
  explicit HidChannel(Program program);

  uint32_t Connect(const char* path, DeviceRecord& record) override;
  uint32_t DisConnect(DeviceRecord& record) override;
  uint32_t Transmit(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                    uint8_t* response, uint32_t* responseLength) override;
  uint32_t SetRawMode(uint8_t on) override;
  uint32_t GetStatus(uint8_t* status, uint32_t* count) override;
  uint32_t SetCancel(const uint8_t bytes[4]) override;
  uint32_t FidoCancleSend(DeviceRecord& record) override;
  uint32_t TransmitAside(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                         uint8_t* response, uint32_t* responseLength) override;

  ChannelState& State() { return *state_; }

 private:
  const Profile& profile_;
  ChannelState ownState_;
  ChannelState* state_;
};

}  // namespace vireo
