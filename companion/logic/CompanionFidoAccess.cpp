#include "companion/logic/CompanionFidoAccess.h"

#include "device/Companion.h"
#include "support/Result.h"

namespace vireo::lumo {

namespace {
// Runs `call` on the handle's manager; an unknown handle (the key has gone)
// is a bad argument, as the facade reports it.
template <typename Call>
uint32_t OnManager(KeyHandle handle, Call call) {
  const std::shared_ptr<IDevManager> manager = companion::FindManager(handle);
  if (!manager) return result::kBadArgument;
  return call(*manager);
}
}  // namespace

uint32_t CompanionFidoAccess::SetPin(KeyHandle handle, const char* pin, uint32_t pinLength) {
  return OnManager(handle, [&](IDevManager& m) { return m.FidoSetPin(pin, pinLength); });
}

uint32_t CompanionFidoAccess::ChangePin(KeyHandle handle, const char* currentPin, uint32_t currentLength,
                                        const char* newPin, uint32_t newLength) {
  return OnManager(handle,
                   [&](IDevManager& m) { return m.FidoChangePin(currentPin, currentLength, newPin, newLength); });
}

uint32_t CompanionFidoAccess::Reset(KeyHandle handle) {
  return OnManager(handle, [](IDevManager& m) { return m.FidoReset(); });
}

uint32_t CompanionFidoAccess::GetPinToken(KeyHandle handle, const char* pin, uint32_t pinLength, uint8_t* token,
                                          uint32_t* tokenLength) {
  return OnManager(handle, [&](IDevManager& m) { return m.FidoGetPinToken(pin, pinLength, token, tokenLength); });
}

uint32_t CompanionFidoAccess::Cancel(KeyHandle handle, int mode) {
  if (mode != 1 && mode != 2) return result::kBadArgument;
  return companion::FidoCancleSend(handle);
}

}  // namespace vireo::lumo
