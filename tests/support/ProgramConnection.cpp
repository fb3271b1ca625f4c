#include "support/ProgramConnection.h"

#include "support/Result.h"
#include "transport/ChannelState.h"

namespace vireo::test {

ProgramConnection::ProgramConnection(Front front, const std::string& path) : front_(front) {
  if (front_ == Front::Tool) {
    tool::DeviceHandle handle = 0;
    if (tool::FidoHIDConnect(path.c_str(), &handle) == result::kOk) {
      toolHandle_ = handle;
      manager_ = tool::FindManager(handle);
    }
    return;
  }
  char list[companion::kListBufferLength];
  uint32_t length = sizeof list;
  companion::DeviceHandle handle = 0;
  if (companion::FidoHIDEnumDevices(list, &length) == result::kOk &&
      companion::FidoHIDConnect(path.c_str(), &handle) == result::kOk) {
    companionHandle_ = handle;
    manager_ = companion::FindManager(handle);
  }
}

ProgramConnection::~ProgramConnection() {
  manager_.reset();
  if (toolHandle_ != 0) tool::FidoHIDDisconnect(toolHandle_);
  if (companionHandle_ != 0) companion::FidoHIDDisconnect(companionHandle_);
}

bool ProgramConnection::RawModeOn() {
  if (manager_ == nullptr) return false;
  return front_ == Front::Tool ? manager_->GetDriver().Hid().State().RawMode() : ProcessChannelState().RawMode();
}

}  // namespace vireo::test
