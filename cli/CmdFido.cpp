// vireo fido set-pin | change-pin | reset | always-uv | min-pin-length N:
// the key's FIDO2 PIN, reset and the two CTAP 2.1 settings.
#include <cstring>

#include "advconfig/logic/ToolFlows.h"
#include "cli/CancelOnInterrupt.h"
#include "cli/Cli.h"
#include "cli/Confirm.h"
#include "cli/Json.h"
#include "cli/PinInput.h"
#include "ctap/AuthenticatorConfig.h"
#include "support/Result.h"

namespace vireo::cli {
namespace {

// Runs the PIN, reset, alwaysUv and minimum PIN length operations on one picked key. Arguments are
// checked first, then ConnectedKey opens the key, and a PIN is read only after that, so a missing
// key ends the command before a PIN is typed. Set, change and reset call the device manager
// directly, while the two settings go through advconfig flows that ask for a PIN through
// TerminalPinPrompt. Failures carry a ResultContext that selects their wording, and Succeeded
// takes its line from ResultText for the same context.
int Succeeded(Context& ctx, ResultContext resultContext) {
  return ReportDone(ctx, ResultText(resultContext, result::kOk));
}

int RunSetPin(Context& ctx) {
  if (!ctx.args.empty()) return ReportUsage(ctx, "fido set-pin takes no arguments");
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  SecretText pin;
  if (const int code = ReadNewPin(ctx, pin); code != kExitOk) return code;
  const uint32_t rc = key.Manager().FidoSetPin(PinPtr(pin), PinLen(pin));
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::SetPin);
  return Succeeded(ctx, ResultContext::SetPin);
}

int RunChangePin(Context& ctx) {
  if (!ctx.args.empty()) return ReportUsage(ctx, "fido change-pin takes no arguments");
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  SecretText current, next;
  if (const int code = ReadPin(ctx, "Current PIN: ", current); code != kExitOk) return code;
  if (const int code = ReadNewPin(ctx, next); code != kExitOk) return code;
  const uint32_t rc = key.Manager().FidoChangePin(PinPtr(current), PinLen(current), PinPtr(next), PinLen(next));
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::ChangePin);
  return Succeeded(ctx, ResultContext::ChangePin);
}

int RunReset(Context& ctx) {
  const bool force = TakeForce(ctx.args);
  if (!ctx.args.empty()) return ReportUsage(ctx, "usage: vireo fido reset [--force]");
  // The question comes before the key is opened, so declining it leaves the key untouched.
  if (const int code = ConfirmLoss(ctx, force, "every FIDO2 credential (passkey), the PIN and every fingerprint on the key");
      code != kExitOk) {
    return code;
  }
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  ctx.err << "Warning!\nThe device will be reset to factory setting.\nAll data will be deleted!\n"
          << "Touch the key to confirm (Ctrl-C cancels)...\n";
  // FidoReset blocks while it waits for the touch, so the prompt has to be out before the call.
  ctx.err.flush();
  uint32_t rc;
  bool interrupted;
  {
    // The block limits Ctrl-C handling to the reset. Interrupted is read inside it, while the
    // object still exists.
    CancelOnInterrupt cancel(key.Io());
    rc = key.Manager().FidoReset();
    interrupted = cancel.Interrupted();
  }
  // Success is tested before the interruption: a Ctrl-C that came too late to stop the reset still
  // reports the reset as done.
  if (rc == result::kOk) return Succeeded(ctx, ResultContext::Reset);
  if (interrupted) return ReportFailure(ctx, result::kCancelled);
  return ReportFailure(ctx, rc, ResultContext::Reset);
}

// The tool's PIN question, asked on the terminal (or read from standard
// input with --pin-stdin).
class TerminalPinPrompt final : public advconfig::IPinPrompt {
 public:
  // Keeps a reference, so the context must outlive the prompt.
  explicit TerminalPinPrompt(Context& ctx) : ctx_(ctx) {}
  // Returning false tells the flow that there is no PIN. The reason stays in exitCode_, because
  // the flow's interface has room only for yes or no.
  bool AskPin(SecretBytes& pin) override {
    SecretText typed;
    exitCode_ = ReadPin(ctx_, "PIN: ", typed);
    if (exitCode_ != kExitOk) return false;
    pin.Assign(typed.data(), typed.size());
    return true;
  }
  // The usage error already printed when the PIN could not be read.
  int ExitCode() const { return exitCode_; }

 private:
  Context& ctx_;
  int exitCode_ = kExitOk;
};

// The exit code for a flow that did not succeed: cancelled means the PIN
// could not be read (already reported), else the flow's text.
int FlowFailure(Context& ctx, const advconfig::FlowOutcome& outcome, const TerminalPinPrompt& prompt) {
  // ReadPin has already printed its error, so only its exit code is passed on and no second line
  // appears.
  if (outcome.kind == advconfig::FlowOutcome::Kind::Cancelled) return prompt.ExitCode();
  return ReportFailure(ctx, outcome.u4Result, outcome.context);
}

int RunAlwaysUv(Context& ctx) {
  if (!ctx.args.empty()) return ReportUsage(ctx, "fido always-uv takes no arguments");
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  FidoDevInfo info{};
  if (const uint32_t rc = key.Manager().FidoGetDevInfo(&info); rc != result::kOk) return ReportFailure(ctx, rc);
  TerminalPinPrompt prompt(ctx);
  // `info` is handed to the flow and read again below for the state after the toggle.
  const advconfig::FlowOutcome outcome = advconfig::ToggleAlwaysUv(key.Manager(), info, prompt);
  if (outcome.kind != advconfig::FlowOutcome::Kind::Succeeded) return FlowFailure(ctx, outcome, prompt);
  // Without a reread, `info` cannot vouch for the new state, so the command fails rather than
  // print a value that may be stale.
  if (!outcome.reread) return ReportFailure(ctx, result::kUnexpectedReply);
  // The JSON boolean comes from the display word. If AlwaysUvText changes its wording, this
  // comparison must change with it.
  const bool on = std::string(advconfig::AlwaysUvText(info)) == "enable";
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().Bool("alwaysUv", on).EndObject();
    ctx.out << json.Text() << '\n';
  } else {
    ctx.out << outcome.text << '\n' << "alwaysUv: " << advconfig::AlwaysUvText(info) << '\n';
  }
  return kExitOk;
}

int RunMinPinLength(Context& ctx) {
  if (ctx.args.size() != 1) return ReportUsage(ctx, "usage: vireo fido min-pin-length N (4 to 16)");
  const std::string& text = ctx.args[0];
  // Two digits at most keep stoi from throwing or overflowing. "04" is accepted as 4, "007" is
  // refused here, and "99" passes here but fails the range check below.
  if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) {
    return ReportUsage(ctx, "N must be a number from 4 to 16");
  }
  const int length = std::stoi(text);
  // The bounds are constants of advconfig, while the messages and the help spell out 4 to 16; a
  // change to one needs the other.
  if (length < advconfig::kFirstOfferedLength || length > advconfig::kLastOfferedLength) {
    return ReportUsage(ctx, "N must be a number from 4 to 16");
  }
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  FidoDevInfo info{};
  if (const uint32_t rc = key.Manager().FidoGetDevInfo(&info); rc != result::kOk) return ReportFailure(ctx, rc);
  TerminalPinPrompt prompt(ctx);
  const advconfig::FlowOutcome outcome = advconfig::SetMinPinLength(key.Manager(), info, length, prompt);
  if (outcome.kind != advconfig::FlowOutcome::Kind::Succeeded) return FlowFailure(ctx, outcome, prompt);
  return Succeeded(ctx, ResultContext::SetMinPinLength);
}

const CommandRegistrar kSetPinCommand{
    "fido set-pin", "", RunSetPin,
    {.summary = "set the FIDO2 PIN of a key that has none (the new PIN is read twice)", .items = {}, .json = R"({"result":0})"}};
const CommandRegistrar kChangePinCommand{
    "fido change-pin", "", RunChangePin,
    {.summary = "change the FIDO2 PIN (the current PIN, then the new one twice)", .items = {}, .json = R"({"result":0})"}};
const CommandRegistrar kResetCommand{
    "fido reset", "[--force]", RunReset,
    {.summary = "reset the FIDO2 function to factory settings: PIN, passkeys and fingerprints are lost (touch the key)",
     .items = {{"--force", "do not ask before erasing"}},
     .json = R"({"result":0})"}};
const CommandRegistrar kAlwaysUvCommand{
    "fido always-uv", "", RunAlwaysUv,
    {.summary = "toggle alwaysUv, user verification for every use (the PIN is asked when one is set)",
     .items = {},
     .json = R"({"alwaysUv":true|false})"}};
const CommandRegistrar kMinPinLengthCommand{
    "fido min-pin-length", "N", RunMinPinLength,
    {.summary = "raise the minimum PIN length (the PIN is asked when one is set)",
     .items = {{"N", "the new minimum, 4 to 16"}},
     .json = R"({"result":0})"}};

}  // namespace
}  // namespace vireo::cli
