#include "companion/logic/CompanionOtpAccess.h"

#include <memory>

#include "device/Companion.h"
#include "support/Result.h"

namespace vireo::lumo {

namespace {
// The manager of the handle's open record; an unknown handle (the key has
// gone) is refused like a bad argument, as the facade does.
template <class Call>
uint32_t WithManager(KeyHandle handle, Call call) {
  const std::shared_ptr<IDevManager> manager = companion::FindManager(handle);
  if (!manager) return result::kBadArgument;
  return call(*manager);
}
}  // namespace

uint32_t CompanionOtpAccess::GenerateSeed(KeyHandle handle, char* text, uint32_t* length) {
  return WithManager(handle, [&](IDevManager& m) { return m.OTPGenerateSeed(text, length); });
}

uint32_t CompanionOtpAccess::WriteHotp(KeyHandle handle, const char* secret, uint32_t secretLength,
                                       uint8_t digits) {
  return WithManager(handle, [&](IDevManager& m) { return m.OTPWriteHotp(secret, secretLength, digits); });
}

uint32_t CompanionOtpAccess::DeleteHotp(KeyHandle handle) {
  return WithManager(handle, [](IDevManager& m) { return m.OTPDeleteHotp(); });
}

uint32_t CompanionOtpAccess::EnableAutoEnter(KeyHandle handle, uint8_t enter) {
  return WithManager(handle, [&](IDevManager& m) { return m.FidoEnableAutoEnter(enter); });
}

uint32_t CompanionOtpAccess::SetNumericKeypad(KeyHandle handle, uint8_t on) {
  return WithManager(handle, [&](IDevManager& m) { return m.FidoSetNumericKeypad(on); });
}

uint32_t CompanionOtpAccess::EnumAccounts(KeyHandle handle, OTPAccountList* list, uint32_t* count) {
  return WithManager(handle, [&](IDevManager& m) { return m.OTPEnumAccount(list, count); });
}

uint32_t CompanionOtpAccess::AddAccount(KeyHandle handle, const char* name, const char* issuer, const char* secret,
                                        int32_t isTotp, int32_t algorithm, uint32_t period, int32_t digits,
                                        int32_t touch) {
  return WithManager(handle, [&](IDevManager& m) {
    return m.OTPAddAccount(name, issuer, secret, isTotp, algorithm, period, digits, touch);
  });
}

uint32_t CompanionOtpAccess::DeleteAccount(KeyHandle handle, const char* name, const char* issuer) {
  return WithManager(handle, [&](IDevManager& m) { return m.OTPDeleteAccount(name, issuer); });
}

uint32_t CompanionOtpAccess::RefreshTotp(KeyHandle handle, const char* name, const char* issuer, uint32_t period,
                                         char* code, uint32_t capacity) {
  return WithManager(handle,
                     [&](IDevManager& m) { return m.OTPRefreshTotp(name, issuer, period, code, capacity); });
}

uint32_t CompanionOtpAccess::RefreshHotp(KeyHandle handle, const char* name, const char* issuer, char* code,
                                         uint32_t capacity) {
  return WithManager(handle, [&](IDevManager& m) { return m.OTPRefreshHotp(name, issuer, code, capacity); });
}

}  // namespace vireo::lumo
