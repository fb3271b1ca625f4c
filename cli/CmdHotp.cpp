// vireo hotp write | generate | delete | keypad on|off | enter on|off: the
// key's HOTP slot, whose codes the key types as a keyboard, and its two
// typing options. A write that fails says what the slot holds afterwards,
// and a generated seed that may be in the key is always printed.
#include <cstring>

#include "cli/Cli.h"
#include "cli/Confirm.h"
#include "cli/Json.h"
#include "cli/OtpSecret.h"
#include "mgmt/HotpSlot.h"
#include "support/Result.h"
#include "support/Secure.h"

namespace vireo::cli {
namespace {

struct WriteOptions {
  uint8_t digits = 6;
  bool enter = true;
};

// [--digits 6|8] [--no-enter]; kExitOk or the usage error printed.
int TakeWriteOptions(Context& ctx, const char* command, WriteOptions& options) {
  std::vector<std::string> args = ctx.args;
  bool ok = true;
  const std::optional<std::string> digits = TakeOption(args, "--digits", &ok);
  if (!ok || (digits && *digits != "6" && *digits != "8")) return ReportUsage(ctx, "--digits takes 6 or 8");
  if (digits) options.digits = static_cast<uint8_t>(*digits == "6" ? 6 : 8);
  options.enter = !TakeFlag(args, "--no-enter");
  if (!args.empty()) return ReportUsage(ctx, std::string("usage: vireo hotp ") + command + " [--digits 6|8] [--no-enter]");
  return kExitOk;
}

// "on" or "off" as the only argument.
bool TakeOnOff(Context& ctx, bool& on) {
  if (ctx.args.size() != 1 || (ctx.args[0] != "on" && ctx.args[0] != "off")) return false;
  on = ctx.args[0] == "on";
  return true;
}

int Succeeded(Context& ctx, ResultContext resultContext) {
  const std::string text = ResultText(resultContext, result::kOk);
  return ReportDone(ctx, text.empty() ? "done" : text);
}

// What the slot holds after a write.
enum class Slot {
  Written,    // the new secret (the Enter option may still have failed)
  Unchanged,  // what it held before: the key refused the write
  Unknown,    // either: the write failed where the key may have stored it
};

struct WriteOutcome {
  uint32_t result = result::kOk;  // the first failure, else 0
  ResultContext context = ResultContext::Generic;
  Slot slot = Slot::Written;
};

// The write, then the Enter option as the HOTP page sets it after a save.
WriteOutcome WriteSlot(IDevManager& manager, const char* secret, uint32_t length, const WriteOptions& options) {
  const uint32_t written = manager.OTPWriteHotp(secret, length, options.digits);
  if (written != result::kOk) {
    return {written, ResultContext::WriteHotp, HotpWriteLeftSlotUnchanged(written) ? Slot::Unchanged : Slot::Unknown};
  }
  return {manager.FidoEnableAutoEnter(options.enter ? 1 : 0), ResultContext::Generic, Slot::Written};
}

// The error line of a failed write and a line that says what the slot now
// holds. Exit 1.
int ReportWriteFailure(Context& ctx, const WriteOutcome& outcome, const char* secretName) {
  ctx.out.flush();  // a seed printed before stays ahead of the failure
  ReportFailure(ctx, outcome.result, outcome.context);
  switch (outcome.slot) {
    case Slot::Written:
      ctx.err << "The " << secretName
              << " was written to the HOTP slot; the Enter keystroke option was not set "
                 "(vireo hotp enter on|off sets it).\n";
      break;
    case Slot::Unchanged:
      ctx.err << "The HOTP slot was not written; it holds what it held before.\n";
      break;
    case Slot::Unknown:
      ctx.err << "The write did not complete: the HOTP slot may hold the new " << secretName
              << " or what it held before. Write it again.\n";
      break;
  }
  return kExitFailed;
}

int RunWrite(Context& ctx) {
  WriteOptions options;
  if (const int code = TakeWriteOptions(ctx, "write", options); code != kExitOk) return code;
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  Base32Secret secret;
  if (const int code = ReadBase32Secret(ctx, secret); code != kExitOk) return code;
  const WriteOutcome outcome = WriteSlot(key.Manager(), secret.Text(), secret.Length(), options);
  if (outcome.result != result::kOk) return ReportWriteFailure(ctx, outcome, "secret");
  return Succeeded(ctx, ResultContext::WriteHotp);
}

int RunGenerate(Context& ctx) {
  WriteOptions options;
  if (const int code = TakeWriteOptions(ctx, "generate", options); code != kExitOk) return code;
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  SecretArray<kSeedTextLength + 1> seed;
  char* text = reinterpret_cast<char*>(seed.data());
  uint32_t length = 0;
  const uint32_t rc = key.Manager().OTPGenerateSeed(text, &length);
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::GenerateSeed);
  const WriteOutcome outcome = WriteSlot(key.Manager(), text, length, options);
  // Shown once, whenever the key holds it or may hold it, also when a later
  // step failed: the server needs the same secret, and the slot's old one
  // is gone.
  if (outcome.slot != Slot::Unchanged) {
    if (ctx.options.json) {
      JsonWriter json;
      json.BeginObject().String("seed", std::string(text, length)).EndObject();
      ctx.out << json.Text() << '\n';
    } else {
      ctx.out << "seed: " << std::string(text, length) << '\n';
    }
  }
  if (outcome.result != result::kOk) return ReportWriteFailure(ctx, outcome, "seed");
  return kExitOk;
}

int RunDelete(Context& ctx) {
  const bool force = TakeForce(ctx.args);
  if (!ctx.args.empty()) return ReportUsage(ctx, "usage: vireo hotp delete [--force]");
  if (const int code = ConfirmLoss(ctx, force, "the HOTP secret in the key's slot, which cannot be read back");
      code != kExitOk) {
    return code;
  }
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  const uint32_t rc = key.Manager().OTPDeleteHotp();
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::DeleteHotp);
  return Succeeded(ctx, ResultContext::DeleteHotp);
}

int RunKeypad(Context& ctx) {
  bool on = false;
  if (!TakeOnOff(ctx, on)) return ReportUsage(ctx, "usage: vireo hotp keypad on|off");
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  const uint32_t rc = key.Manager().FidoSetNumericKeypad(on ? 1 : 0);
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::NumericKeypad);
  return Succeeded(ctx, ResultContext::NumericKeypad);
}

int RunEnter(Context& ctx) {
  bool on = false;
  if (!TakeOnOff(ctx, on)) return ReportUsage(ctx, "usage: vireo hotp enter on|off");
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  const uint32_t rc = key.Manager().FidoEnableAutoEnter(on ? 1 : 0);
  if (rc != result::kOk) return ReportFailure(ctx, rc);
  return Succeeded(ctx, ResultContext::Generic);
}

constexpr const char* kDigits = "the length of the codes the key types (default 6)";
constexpr const char* kNoEnter = "the key types no Enter after a code";

const CommandRegistrar kWrite{
    "hotp write", "[--digits 6|8] [--no-enter]", RunWrite,
    {.summary = "write the HOTP slot from a Base32 secret (read as a secret, never from the command line)",
     .items = {{"--digits", kDigits}, {"--no-enter", kNoEnter}},
     .json = R"({"result":0})"}};
const CommandRegistrar kGenerate{
    "hotp generate", "[--digits 6|8] [--no-enter]", RunGenerate,
    {.summary = "let the key make a random secret, write the HOTP slot and print the seed once",
     .items = {{"--digits", kDigits}, {"--no-enter", kNoEnter}},
     .json = R"({"seed":S})"}};
const CommandRegistrar kDelete{
    "hotp delete", "[--force]", RunDelete,
    {.summary = "erase the HOTP slot", .items = {{"--force", "do not ask before erasing"}}, .json = R"({"result":0})"}};
const CommandRegistrar kKeypad{
    "hotp keypad", "on|off", RunKeypad,
    {.summary = "type the codes on the numeric keypad or not", .items = {}, .json = R"({"result":0})"}};
const CommandRegistrar kEnter{
    "hotp enter", "on|off", RunEnter,
    {.summary = "type Enter after each code or not", .items = {}, .json = R"({"result":0})"}};

}  // namespace
}  // namespace vireo::cli
