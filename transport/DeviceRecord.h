// One connected key as its channels see it: how it is reached, its ids and
// the handles of its transport. Owned by the connection (the tool's Driver,
// or a companion open record through its Driver).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "transport/DeviceTypes.h"
#include "platform/HidPlatform.h"
#include "platform/Pcsc.h"

namespace vireo {

struct DeviceRecord {
  uint32_t typeCode = 0;    // 0x101, 0x102 or 0x200 (the companion's kinds map to the first two)
  int32_t fido21Type = 0;   // 0 probe failed or not run, 1 no "FIDO_2_1", 2 yes
  // Reader-attached keys: the card connection (context, handle, protocol).
  std::unique_ptr<pcsc::ICard> card;
  // HID keys.
  std::unique_ptr<hid::IHidDevice> hid;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint32_t channelId = 0xFFFFFFFF;  // CTAPHID channel, allocated by the first ApduMode exchange
  std::string path;

  DeviceKind Kind() const { return KindFromTypeCode(typeCode); }
};

}  // namespace vireo
