/*
 * Turns typed text into a secret fit for the key, sends it, and translates the key's results into
 * notices and record changes. A save runs through PrepareBase32Secret, PlanHotpSave,
 * WriteHotpSecret and AfterHotpWrite in that order. Only the After functions change the
 * FidoDevInfo.
 */
#include "companion/logic/HotpFlow.h"

#include <cctype>

#include "mgmt/HotpSlot.h"
#include "tinycrypto/Base32.h"

namespace vireo::lumo {

// Works in a buffer of its own and moves it out only after the checks, so `secret` is empty on
// every failure.
bool PrepareBase32Secret(std::string_view typed, SecretBytes& secret) {
  secret.Clear();
  if (typed.empty()) return false;
  SecretBytes text(typed.size() + 1);
  for (size_t i = 0; i < typed.size(); ++i) {
    text.data()[i] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(typed[i])));
  }
  text.data()[typed.size()] = 0;
  // A NUL inside the text would hide what follows it from the check.
  if (strnlen(reinterpret_cast<const char*>(text.data()), text.size()) != typed.size()) return false;
  // Zero means the text was accepted.
  if (IsBase32Text(reinterpret_cast<char*>(text.data())) != 0) return false;
  secret = std::move(text);
  return true;
}

HotpSaveStep PlanHotpSave(bool secretOk, const FidoDevInfo& info) {
  if (!secretOk) return HotpSaveStep::Nothing;
  return info.hotpConfigured == 1 ? HotpSaveStep::AskOverwrite : HotpSaveStep::Write;
}

HotpSaveResult WriteHotpSecret(IOtpAccess& otp, KeyHandle handle, const SecretBytes& secret, uint8_t digits,
                               bool enter) {
  const char* text = reinterpret_cast<const char*>(secret.data());
  HotpSaveResult result;
  // Sends up to the first zero, not the buffer's size: 16 characters in a 17-byte buffer go out as
  // 16.
  result.write = otp.WriteHotp(handle, text, static_cast<uint32_t>(strnlen(text, secret.size())), digits);
  result.enter = otp.EnableAutoEnter(handle, enter ? 1 : 0);
  return result;
}

HotpSlotAfterSave SlotAfterSave(const HotpSaveResult& result) {
  if (result.write == 0) return HotpSlotAfterSave::Written;
  // Unknown covers each failed write not recognised as having left the slot alone.
  return HotpWriteLeftSlotUnchanged(result.write) ? HotpSlotAfterSave::Unchanged : HotpSlotAfterSave::Unknown;
}

Notice AfterHotpWrite(const HotpSaveResult& result, std::string_view generatedSeed, FidoDevInfo& info) {
  if (result.Succeeded()) {
    info.hotpConfigured = 1;
    return Notice{kWriteSecretTitle, kWriteSecretOkText, false};
  }
  std::string text;
  const char* seedHeading = kSeedInKeyText;
  switch (SlotAfterSave(result)) {
    // Reached only when the write worked and the Enter choice failed, since full success returned
    // above.
    case HotpSlotAfterSave::Written:
      info.hotpConfigured = 1;
      text = std::string(kWriteSecretOkText) + "\n" + kEnterNotSetText;
      break;
    case HotpSlotAfterSave::Unchanged:
      // Returns before the seed is added, because the key does not hold it.
      return Notice{kWriteSecretTitle, std::string(kWriteSecretFailedText) + "\n" + kSlotUnchangedText, true};
    case HotpSlotAfterSave::Unknown:
      info.hotpConfigured = 1;
      text = std::string(kWriteSecretFailedText) + "\n" + kSlotUnknownText;
      seedHeading = kSeedMaybeInKeyText;
      break;
  }
  if (!generatedSeed.empty()) text += "\n" + std::string(seedHeading) + "\n" + std::string(generatedSeed);
  return Notice{kWriteSecretTitle, text, true};
}

std::optional<Notice> AfterHotpDelete(uint32_t result, FidoDevInfo& info) {
  // A failed delete leaves the record as configured, so the slot can still be deleted.
  if (result != 0) return std::nullopt;
  info.hotpConfigured = 0;
  return Notice{kDeleteConfigTitle, kDeleteConfigOkText, false};
}

KeypadOutcome AfterKeypadSet(uint32_t result, bool on, FidoDevInfo& info) {
  if (result != 0) return KeypadOutcome{Notice{kKeypadFailedTitle, kKeypadFailedText, true}, false};
  // The record follows the key only once the key has accepted the setting.
  info.numericKeypad = on ? 1 : 0;
  return KeypadOutcome{Notice{kKeypadTitle, kKeypadOkText, false}, on};
}

}  // namespace vireo::lumo
