#include "companion/logic/HotpFlow.h"

#include <cctype>

#include "tinycrypto/Base32.h"

namespace vireo::lumo {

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
  if (IsBase32Text(reinterpret_cast<char*>(text.data())) != 0) return false;
  secret = std::move(text);
  return true;
}

HotpSaveStep PlanHotpSave(bool secretOk, const FidoDevInfo& info) {
  if (!secretOk) return HotpSaveStep::Nothing;
  return info.hotpConfigured == 1 ? HotpSaveStep::AskOverwrite : HotpSaveStep::Write;
}

uint32_t WriteHotpSecret(IOtpAccess& otp, KeyHandle handle, const SecretBytes& secret, uint8_t digits,
                         bool enter) {
  const char* text = reinterpret_cast<const char*>(secret.data());
  const uint32_t result =
      otp.WriteHotp(handle, text, static_cast<uint32_t>(strnlen(text, secret.size())), digits);
  otp.EnableAutoEnter(handle, enter ? 1 : 0);
  return result;
}

Notice AfterHotpWrite(uint32_t result, FidoDevInfo& info) {
  if (result != 0) return Notice{kWriteSecretTitle, kWriteSecretFailedText, true};
  info.hotpConfigured = 1;
  return Notice{kWriteSecretTitle, kWriteSecretOkText, false};
}

std::optional<Notice> AfterHotpDelete(uint32_t result, FidoDevInfo& info) {
  if (result != 0) return std::nullopt;
  info.hotpConfigured = 0;
  return Notice{kDeleteConfigTitle, kDeleteConfigOkText, false};
}

KeypadOutcome AfterKeypadSet(uint32_t result, bool on, FidoDevInfo& info) {
  if (result != 0) return KeypadOutcome{Notice{kKeypadFailedTitle, kKeypadFailedText, true}, false};
  info.numericKeypad = on ? 1 : 0;
  return KeypadOutcome{Notice{kKeypadTitle, kKeypadOkText, false}, on};
}

}  // namespace vireo::lumo
