// IOtpAccess over the companion's manager slots (device/Companion.h).
#pragma once
#include "companion/logic/OtpAccess.h"

namespace vireo::lumo {

class CompanionOtpAccess final : public IOtpAccess {
 public:
  uint32_t GenerateSeed(KeyHandle handle, char* text, uint32_t* length) override;
  uint32_t WriteHotp(KeyHandle handle, const char* secret, uint32_t secretLength, uint8_t digits) override;
  uint32_t DeleteHotp(KeyHandle handle) override;
  uint32_t EnableAutoEnter(KeyHandle handle, uint8_t enter) override;
  uint32_t SetNumericKeypad(KeyHandle handle, uint8_t on) override;
  uint32_t EnumAccounts(KeyHandle handle, OTPAccountList* list, uint32_t* count) override;
  uint32_t AddAccount(KeyHandle handle, const char* name, const char* issuer, const char* secret, int32_t isTotp,
                      int32_t algorithm, uint32_t period, int32_t digits, int32_t touch) override;
  uint32_t DeleteAccount(KeyHandle handle, const char* name, const char* issuer) override;
  uint32_t RefreshTotp(KeyHandle handle, const char* name, const char* issuer, uint32_t period, char* code,
                       uint32_t capacity) override;
  uint32_t RefreshHotp(KeyHandle handle, const char* name, const char* issuer, char* code,
                       uint32_t capacity) override;
};

}  // namespace vireo::lumo
