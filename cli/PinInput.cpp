#include "cli/PinInput.h"

#include <cstring>

#include "ctap/PinProtocol.h"

namespace vireo::cli {
namespace {

// The PIN lengths the PIN dialogs accept, capped at what fits the key's
// 64-byte PIN block with room for its terminator.
constexpr size_t kShortestPin = 4;
constexpr size_t kLongestPin = vireo::kMaxPinLength;

}  // namespace

int ReadPin(Context& ctx, const std::string& prompt, SecretText& pin) {
  if (const SecretStatus status = ReadSecret(prompt, ctx.options.pinStdin, pin); status != SecretStatus::kRead) {
    return ReportUsage(ctx, SecretStatusText(status, "PIN"));
  }
  if (pin.size() < kShortestPin || pin.size() > kLongestPin) {
    pin.Clear();
    return ReportUsage(ctx, "a PIN has 4 to 63 bytes");
  }
  return kExitOk;
}

int ReadNewPin(Context& ctx, SecretText& pin) {
  if (const int code = ReadPin(ctx, "New PIN: ", pin); code != kExitOk) return code;
  SecretText confirm;
  if (const int code = ReadPin(ctx, "Confirm PIN: ", confirm); code != kExitOk) return code;
  if (confirm.size() != pin.size() || std::memcmp(confirm.data(), pin.data(), pin.size()) != 0) {
    pin.Clear();
    return ReportUsage(ctx, "the two new PINs differ");
  }
  return kExitOk;
}

}  // namespace vireo::cli
