#include "device/DevManager.h"

#include "ctap/AuthenticatorConfig.h"
#include "ctap/AuthenticatorInfo.h"
#include "ctap/ClientPin.h"
#include "support/Result.h"
#include "ctap/AuthenticatorInfo.h"
#include "device/DevInfo.h"
#include "mgmt/Identity.h"
#include "support/Log.h"

namespace vireo {

std::unique_ptr<IDevManager> CreateDevManager(uint32_t typeCode, Program program) {
  const DeviceKind kind = KindFromTypeCode(typeCode);
  if (kind == DeviceKind::Ctaphid) return std::make_unique<FidoDevManager>(program);
  return std::make_unique<GmDevManager>(kind, program);
}

std::atomic<uint8_t>& CompanionNewBioApi() {
  static std::atomic<uint8_t> newBioApi{0};
  return newBioApi;
}

uint32_t IDevManager::Connect(const char* path) {
  const uint32_t rc = driver_.Connect(path);
  if (rc != result::kOk) return rc;
  const Profile& profile = driver_.GetProfile();
  if (profile.probesFido21 && (driver_.Source().typeCode & typecode::kUsbHid)) {
    const int32_t type = FidoProbeFido21(Io());
    driver_.SetFido21Type(type);
    if (profile.logs) OX_LOG(2, "The fido2.1 type is %d", type);
  }
  return result::kOk;
}

uint32_t IDevManager::FidoGetDevInfo(FidoDevInfo* info) {
  const uint32_t u4Result = ::vireo::FidoGetDevInfo(Io(), driver_.GetProgram(), info);
  if (info != nullptr) {
    bioApi = info->newBioApi != 0;
    if (driver_.GetProgram() == Program::Companion) CompanionNewBioApi().store(info->newBioApi);
  }
  return u4Result;
}

uint32_t IDevManager::FidoReset() { return ::vireo::FidoReset(Io()); }

uint32_t IDevManager::FidoSetPin(const char* pin, uint32_t pinLength) {
  return ::vireo::FidoSetPin(Io(), pin, pinLength);
}

uint32_t IDevManager::FidoChangePin(const char* currentPin, uint32_t currentLength, const char* newPin,
                                    uint32_t newLength) {
  return ::vireo::FidoChangePin(Io(), currentPin, currentLength, newPin, newLength);
}

uint32_t IDevManager::FidoGetPinToken(const char* pin, uint32_t pinLength, uint8_t* token,
                                      uint32_t* tokenLength) {
  return ::vireo::FidoGetPinToken(Io(), pin, pinLength, token, tokenLength);
}

uint32_t IDevManager::FidoSetFeatures(uint8_t fidoOn, uint8_t otpOn) {
  return ::vireo::FidoSetFeatures(Io(), fidoOn, otpOn);
}

uint32_t IDevManager::FidoToggleAlwaysUv(const uint8_t* token, uint32_t tokenLength) {
  return ::vireo::FidoToggleAlwaysUv(Io(), token, tokenLength);
}

uint32_t IDevManager::FidoGetPinTokenWithPermissions(const char* pin, uint32_t pinLength, uint8_t* token,
                                                     uint32_t* tokenLength) {
  return ::vireo::FidoGetPinTokenWithPermissions(Io(), pin, pinLength, token, tokenLength);
}

uint32_t IDevManager::FidoSetMinPinLength(uint8_t newMinLength, const uint8_t* token, uint32_t tokenLength) {
  return ::vireo::FidoSetMinPinLength(Io(), newMinLength, token, tokenLength);
}

}  // namespace vireo
