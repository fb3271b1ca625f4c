// What the HOTP page, the TOTP page and the add-account dialog need of the
// key: the HOTP slot, the typing options and the account store. The real
// implementation goes through the companion's manager slots
// (CompanionOtpAccess); tests stand in for a key with their own. Every call
// may block on the key (a touch account waits for its button), so the
// widgets make them off the window thread; implementations keep no state.
#pragma once
#include <cstdint>

#include "companion/logic/KeyAccess.h"
#include "support/KeyRecords.h"

namespace vireo::lumo {

class IOtpAccess {
 public:
  virtual ~IOtpAccess() = default;

  // HOTP slot and typing options.
  virtual uint32_t GenerateSeed(KeyHandle handle, char* text, uint32_t* length) = 0;
  virtual uint32_t WriteHotp(KeyHandle handle, const char* secret, uint32_t secretLength, uint8_t digits) = 0;
  virtual uint32_t DeleteHotp(KeyHandle handle) = 0;
  virtual uint32_t EnableAutoEnter(KeyHandle handle, uint8_t enter) = 0;
  virtual uint32_t SetNumericKeypad(KeyHandle handle, uint8_t on) = 0;

  // Account store.
  virtual uint32_t EnumAccounts(KeyHandle handle, OTPAccountList* list, uint32_t* count) = 0;
  virtual uint32_t AddAccount(KeyHandle handle, const char* name, const char* issuer, const char* secret,
                              int32_t isTotp, int32_t algorithm, uint32_t period, int32_t digits,
                              int32_t touch) = 0;
  virtual uint32_t DeleteAccount(KeyHandle handle, const char* name, const char* issuer) = 0;
  virtual uint32_t RefreshTotp(KeyHandle handle, const char* name, const char* issuer, uint32_t period,
                               char* code, uint32_t capacity) = 0;
  virtual uint32_t RefreshHotp(KeyHandle handle, const char* name, const char* issuer, char* code,
                               uint32_t capacity) = 0;
};

}  // namespace vireo::lumo
