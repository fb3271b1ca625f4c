#include "advconfig/logic/ToolFlows.h"

#include "advconfig/logic/ToolWindowLogic.h"
#include "ctap/ResultText.h"
#include "support/Result.h"
#include "transport/Capabilities.h"

namespace vireo::advconfig {

namespace {

FlowOutcome Outcome(FlowOutcome::Kind kind, uint32_t u4Result, ResultContext context) {
  FlowOutcome outcome;
  outcome.kind = kind;
  outcome.u4Result = u4Result;
  outcome.context = context;
  outcome.text = ResultText(context, u4Result);
  return outcome;
}

// The token the command needs: none when the key has no PIN; otherwise the
// PIN is asked and exchanged. Cancelled or Failed ends the flow; Succeeded
// means go on, with `tokenLength` 0 for no token.
FlowOutcome ConfigToken(IDevManager& manager, const FidoDevInfo& info, IPinPrompt& prompt, uint32_t capacity,
                        SecretArray<kMinLengthTokenCapacity>& token, uint32_t& tokenLength) {
  tokenLength = 0;
  if (!info.pinSet) return Outcome(FlowOutcome::Kind::Succeeded, result::kOk, ResultContext::Generic);
  SecretBytes pin;
  if (!prompt.AskPin(pin) || pin.empty()) return FlowOutcome{};
  tokenLength = capacity;
  const uint32_t rc = manager.FidoGetPinTokenWithPermissions(reinterpret_cast<const char*>(pin.data()),
                                                             static_cast<uint32_t>(pin.size()), token.data(),
                                                             &tokenLength);
  if (rc != result::kOk) {
    tokenLength = 0;
    return Outcome(FlowOutcome::Kind::Failed, rc, ResultContext::VerifyPinForConfig);
  }
  return Outcome(FlowOutcome::Kind::Succeeded, result::kOk, ResultContext::Generic);
}

}  // namespace

FlowOutcome ToggleAlwaysUv(IDevManager& manager, FidoDevInfo& info, IPinPrompt& prompt) {
  uint32_t rc = result::kNotAvailable;
  if (Offers(manager.Kind(), KeyCommand::ToggleAlwaysUv)) {
    SecretArray<kMinLengthTokenCapacity> token;
    uint32_t tokenLength = 0;
    const FlowOutcome asked = ConfigToken(manager, info, prompt, kToggleTokenCapacity, token, tokenLength);
    if (asked.kind != FlowOutcome::Kind::Succeeded) return asked;
    rc = manager.FidoToggleAlwaysUv(tokenLength != 0 ? token.data() : nullptr, tokenLength);
  }
  if (rc != result::kOk) {
    TOOL_WINDOW_LOG(2, kLogToggleFailure, "DrvSend leave, u4Result=%d", static_cast<int>(rc));
    return Outcome(FlowOutcome::Kind::Failed, rc, ResultContext::ToggleAlwaysUv);
  }
  FlowOutcome outcome = Outcome(FlowOutcome::Kind::Succeeded, rc, ResultContext::ToggleAlwaysUv);
  // Read the state back so that the state line follows the key.
  FidoDevInfo fresh{};
  if (manager.FidoGetDevInfo(&fresh) == result::kOk) {
    info = fresh;
    outcome.reread = true;
  }
  return outcome;
}

FlowOutcome SetMinPinLength(IDevManager& manager, const FidoDevInfo& info, int length, IPinPrompt& prompt) {
  if (length < kFirstOfferedLength || length > kLastOfferedLength) {
    return Outcome(FlowOutcome::Kind::Failed, result::kBadArgument, ResultContext::SetMinPinLength);
  }
  if (!Offers(manager.Kind(), KeyCommand::SetMinPinLength)) {
    return Outcome(FlowOutcome::Kind::Failed, result::kNotAvailable, ResultContext::SetMinPinLength);
  }
  SecretArray<kMinLengthTokenCapacity> token;
  uint32_t tokenLength = 0;
  const FlowOutcome asked = ConfigToken(manager, info, prompt, kMinLengthTokenCapacity, token, tokenLength);
  if (asked.kind != FlowOutcome::Kind::Succeeded) return asked;
  const uint32_t rc = manager.FidoSetMinPinLength(static_cast<uint8_t>(length),
                                                  tokenLength != 0 ? token.data() : nullptr, tokenLength);
  return Outcome(rc == result::kOk ? FlowOutcome::Kind::Succeeded : FlowOutcome::Kind::Failed, rc,
                 ResultContext::SetMinPinLength);
}

const char* AlwaysUvText(const FidoDevInfo& info) {
  return (info.alwaysUvState & 0x0F) == 1 ? "enable" : "disable";
}

}  // namespace vireo::advconfig
