#include "transport/HidChannel.h"

#include <algorithm>
#include <string>
#include <vector>

#include "transport/CtaphidExchange.h"
#include "transport/DevicePath.h"
#include "transport/FeatureExchange.h"
#include "transport/FreshChannel.h"
#include "support/Log.h"
#include "support/Result.h"

namespace vireo {
namespace {

constexpr uint32_t kCancelReplyLength = 2048;
constexpr uint8_t kCancelApdu[] = {0x80, 0x57, 0x05, 0x00, 0x00};

}  // namespace

ChannelState& ProcessChannelState() {
  static ChannelState state;
  return state;
}

HidChannel::HidChannel(Program program)
    : profile_(ProfileOf(program)),
      state_(profile_.processWideChannelState ? &ProcessChannelState() : &ownState_) {}

uint32_t HidChannel::Connect(const char* path, DeviceRecord& record) {
  if (profile_.logs) OX_LOG(2, "------HidChannel::Connect enter, szDevicePath=%s", path != nullptr ? path : "");
  if (path == nullptr) return result::kBadArgument;
  const std::string devicePath(path);

  std::unique_ptr<hid::IHidDevice> device;
  uint32_t rc = result::kOsFileNotFound;
  for (const hid::Access access : OpenAccessOrder(profile_.program, devicePath)) {
    rc = hid::Platform().Open(devicePath, access, device);
    if (rc == result::kOk) break;
  }
  if (rc != result::kOk || device == nullptr) {
    if (profile_.logs) OX_LOG(2, "HidChannel::Connect CreateFile fail, Err=%d", static_cast<int>(rc));
    return rc != result::kOk ? rc : result::kTransportFailure;
  }

  DeviceIdentity identity;
  IdentifyDevicePath(profile_.program, path, &identity);
  record.hid = std::move(device);
  record.channelId = ctaphid::kBroadcastCid;
  record.path = devicePath;
  record.typeCode = RecordTypeCode(profile_.program, devicePath);
  record.vendorId = identity.vendorId;
  record.productId = identity.productId;
  // The FIDO 2.1 probe is a CTAP2 command: the tool's connect step runs it
  // once the key is open (device/DevManager.cpp).
  record.fido21Type = 0;
  return result::kOk;
}

uint32_t HidChannel::DisConnect(DeviceRecord& record) {
  record.hid.reset();
  return result::kOk;
}

uint32_t HidChannel::Transmit(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                              uint8_t* response, uint32_t* responseLength) {
  if (record.hid == nullptr) return result::kTransportFailure;
  if (record.typeCode & typecode::kFeatureChannel) {
    const FeatureLink link{*record.hid, *state_, profile_.logs};
    return FeatureExchange(link, request, requestLength, response, responseLength);
  }
  const CtaphidLink link{*record.hid, record.channelId, *state_, profile_.logs};
  return CtaphidExchange(link, request, requestLength, response, responseLength);
}

uint32_t HidChannel::SetRawMode(uint8_t on) {
  state_->rawFlag.store(on);
  return result::kOk;
}

uint32_t HidChannel::GetStatus(uint8_t* status, uint32_t* count) {
  if (status == nullptr || count == nullptr) return result::kBadArgument;
  *status = state_->lastStatus.load();
  *count = 1;
  return result::kOk;
}

uint32_t HidChannel::SetCancel(const uint8_t bytes[4]) {
  if (bytes == nullptr) return result::kBadArgument;
  // Dropped when no operation runs: it has nothing to cancel.
  state_->PostCancel((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3]);
  return result::kOk;
}

uint32_t HidChannel::TransmitAside(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                                   uint8_t* response, uint32_t* responseLength) {
  if (!(record.typeCode & typecode::kFeatureChannel)) return result::kNotAvailable;
  // The running exchange keeps its handle; this APDU goes out on a handle of
  // its own so that the two never read each other's answers, and with a
  // state of its own so that it cannot consume the cancel request meant for
  // the running exchange.
  std::unique_ptr<hid::IHidDevice> device;
  const uint32_t rc = hid::Platform().Open(record.path, hid::Access::None, device);
  if (rc != result::kOk) return rc;
  if (device == nullptr) return result::kTransportFailure;
  ChannelState asideState;
  const FeatureLink link{*device, asideState, profile_.logs};
  return FeatureExchange(link, request, requestLength, response, responseLength);
}

uint32_t HidChannel::FidoCancleSend(DeviceRecord& record) {
  state_->PostCancel(0xFFFFFFFF);
  uint32_t rc = result::kOk;
  if (record.typeCode & typecode::kFeatureChannel) {
    std::vector<uint8_t> reply(kCancelReplyLength);
    uint32_t replyLength = kCancelReplyLength;
    rc = TransmitAside(record, kCancelApdu, sizeof kCancelApdu, reply.data(), &replyLength);
  }
  if (profile_.logs) OX_LOG(2, "FidoCancleSend leave");
  return rc;
}

}  // namespace vireo
