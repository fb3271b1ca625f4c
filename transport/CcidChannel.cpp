#include "transport/CcidChannel.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstring>

#include "transport/DevicePath.h"
#include "transport/Profile.h"
#include "support/Log.h"
#include "support/Result.h"

namespace vireo {
namespace {
constexpr DWORD kReaderListLength = 1280;
}

uint32_t CcidChannel::Connect(const char* path, DeviceRecord& record) {
  if (path == nullptr) return result::kBadArgument;
  SCARDCONTEXT context = 0;
  LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (rc != SCARD_S_SUCCESS) return static_cast<uint32_t>(rc);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  rc = SCardConnect(context, path, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rc != SCARD_S_SUCCESS) {
    SCardReleaseContext(context);
    return static_cast<uint32_t>(rc);
  }
  DeviceIdentity identity;
  IdentifyDevicePath(Program::Tool, path, &identity);
  record.readerContext = static_cast<intptr_t>(context);
  record.cardHandle = static_cast<intptr_t>(card);
  record.activeProtocol = static_cast<uint32_t>(protocol);
  record.vendorId = identity.vendorId;
  record.productId = identity.productId;
  record.typeCode = typecode::kReader;
  record.path = path;
  return result::kOk;
}

uint32_t CcidChannel::DisConnect(DeviceRecord& record) {
  OX_LOG(2, "CcidDisConnect called");
  if (record.cardHandle != 0) SCardDisconnect(static_cast<SCARDHANDLE>(record.cardHandle), SCARD_LEAVE_CARD);
  if (record.readerContext != 0) SCardReleaseContext(static_cast<SCARDCONTEXT>(record.readerContext));
  record.cardHandle = 0;
  record.readerContext = 0;
  return result::kOk;
}

uint32_t CcidChannel::Transmit(DeviceRecord& record, const uint8_t* request, uint32_t requestLength,
                               uint8_t* response, uint32_t* responseLength) {
  if (request == nullptr || response == nullptr || responseLength == nullptr) return result::kBadArgument;
  const SCARD_IO_REQUEST* pci = record.activeProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  DWORD length = *responseLength;
  const LONG rc = SCardTransmit(static_cast<SCARDHANDLE>(record.cardHandle), pci, request, requestLength,
                                nullptr, response, &length);
  if (rc == SCARD_S_SUCCESS) *responseLength = static_cast<uint32_t>(length);
  return static_cast<uint32_t>(rc);
}

uint32_t CcidChannel::SetRawMode(uint8_t) { return result::kNotAvailable; }
uint32_t CcidChannel::GetStatus(uint8_t*, uint32_t*) { return result::kNotAvailable; }
uint32_t CcidChannel::SetCancel(const uint8_t*) { return result::kNotAvailable; }
uint32_t CcidChannel::FidoCancleSend(DeviceRecord&) { return result::kNotAvailable; }

uint32_t ListReaderKeys(std::vector<std::string>& names) {
  names.clear();
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
    // No smart-card service (pcscd is often not running): readers are
    // simply not there, which must not hide the HID keys.
    return result::kOk;
  }
  char readers[kReaderListLength];
  DWORD length = kReaderListLength;
  const LONG rc = SCardListReaders(context, nullptr, readers, &length);
  if (rc == SCARD_S_SUCCESS && length >= 3 && length <= kReaderListLength) {
    for (const std::string& name : SplitDeviceList(readers, static_cast<uint32_t>(length))) {
      DeviceIdentity identity;
      if (IdentifyDevicePath(Program::Tool, name.c_str(), &identity) && AcceptDevice(Program::Tool, identity)) {
        names.push_back(name);
      }
    }
  }
  SCardReleaseContext(context);
  return result::kOk;
}

}  // namespace vireo
