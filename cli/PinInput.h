// PINs for the vireo commands: read as secrets (cli/TerminalInput.h) and
// checked against the lengths the PIN dialogs accept (4 to 63 bytes).
#pragma once
#include <cstdint>
#include <string>

#include "cli/Cli.h"
#include "cli/TerminalInput.h"

namespace vireo::cli {

inline const char* PinPtr(const SecretText& pin) { return reinterpret_cast<const char*>(pin.data()); }
inline uint32_t PinLen(const SecretText& pin) { return static_cast<uint32_t>(pin.size()); }

// Reads one PIN; exit code kExitOk or the usage error already printed.
int ReadPin(Context& ctx, const std::string& prompt, SecretText& pin);
// Reads a new PIN twice; the two must match.
int ReadNewPin(Context& ctx, SecretText& pin);

}  // namespace vireo::cli
