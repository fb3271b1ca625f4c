#include "advconfig/logic/ToolCommands.h"

#include "advconfig/logic/ToolWindowLogic.h"

namespace vireo::advconfig {

FlowOutcome RunToolCommand(IToolKeyAccess& keys, KeyHandle handle, ToolCommand command, int lengthIndex,
                           FidoDevInfo& info, IPinPrompt& prompt) {
  const std::shared_ptr<IDevManager> manager = handle != 0 ? keys.Manager(handle) : nullptr;
  if (manager == nullptr) {
    FlowOutcome outcome;
    outcome.kind = FlowOutcome::Kind::Failed;
    outcome.u4Result = tool::kUnknownHandle;
    outcome.context =
        command == ToolCommand::ToggleAlwaysUv ? ResultContext::ToggleAlwaysUv : ResultContext::SetMinPinLength;
    outcome.text = ResultText(outcome.context, outcome.u4Result);
    if (command == ToolCommand::ToggleAlwaysUv) {
      TOOL_WINDOW_LOG(2, kLogToggleFailure, "DrvSend leave, u4Result=%d", static_cast<int>(outcome.u4Result));
    }
    return outcome;
  }
  if (command == ToolCommand::ToggleAlwaysUv) return ToggleAlwaysUv(*manager, info, prompt);
  return SetMinPinLength(*manager, info, LengthForIndex(lengthIndex), prompt);
}

}  // namespace vireo::advconfig
