// The question every destructive command asks before it sends anything: a
// command that erases what cannot be read back from the key (a reset, a
// deleted account, secret or fingerprint) names what is lost and asks
// `Proceed? [y/N]` on the terminal. `--force` skips the question; without
// a terminal it must be given, else the command refuses with exit 2.
#pragma once
#include <string>
#include <vector>

#include "cli/Cli.h"

namespace vireo::cli {

inline constexpr char kForceFlag[] = "--force";

// Removes --force from `args`; true when it was there. Call it before the
// command checks its other arguments.
bool TakeForce(std::vector<std::string>& args);

// Call before the key is opened. `loss` names what is lost, as in "every
// account stored on the key". kExitOk when the command may go on (--force,
// or "y" / "yes" typed at the terminal); otherwise the exit code after the
// message is printed: 2 without a terminal and without --force, 1 when the
// answer is anything else (nothing was sent to the key either way).
//
// A terminal means standard input and standard error are both terminals:
// the question goes to standard error and the answer is one line of
// standard input (so --pin-stdin keeps the lines after it).
int ConfirmLoss(Context& ctx, bool force, const std::string& loss);

}  // namespace vireo::cli
