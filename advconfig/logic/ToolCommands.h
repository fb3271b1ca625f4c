// The window's two buttons as one call each, run off the window thread: the
// command's flow (advconfig/logic/ToolFlows.h, shared with vireo) on the key
// the window shows.
#pragma once
#include "advconfig/logic/ToolFlows.h"
#include "advconfig/logic/ToolKeyAccess.h"

namespace vireo::advconfig {

enum class ToolCommand { ToggleAlwaysUv, SetMinPinLength };

// Runs `command` on the key of `handle` with the window's copy of its record
// (`info`, re-read into it after a toggle). `lengthIndex` is the length
// list's selection (SetMinPinLength only). A key that has gone meanwhile
// (or none at all) ends like a command the key refused.
FlowOutcome RunToolCommand(IToolKeyAccess& keys, KeyHandle handle, ToolCommand command, int lengthIndex,
                           FidoDevInfo& info, IPinPrompt& prompt);

}  // namespace vireo::advconfig
