// vireo hotp write | generate | delete | keypad on|off | enter on|off: the
// key's HOTP slot, whose codes the key types as a keyboard, and its two
// typing options.
#include <cstring>

#include "cli/Cli.h"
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

// The write, then the Enter option as the HOTP page sets it after a save.
uint32_t WriteSlot(IDevManager& manager, const char* secret, uint32_t length, const WriteOptions& options,
                   ResultContext& failedStep) {
  failedStep = ResultContext::WriteHotp;
  uint32_t rc = manager.OTPWriteHotp(secret, length, options.digits);
  if (rc != result::kOk) return rc;
  failedStep = ResultContext::Generic;
  return manager.FidoEnableAutoEnter(options.enter ? 1 : 0);
}

int RunWrite(Context& ctx) {
  WriteOptions options;
  if (const int code = TakeWriteOptions(ctx, "write", options); code != kExitOk) return code;
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  Base32Secret secret;
  if (const int code = ReadBase32Secret(ctx, secret); code != kExitOk) return code;
  ResultContext failedStep;
  const uint32_t rc = WriteSlot(key.Manager(), secret.Text(), secret.Length(), options, failedStep);
  if (rc != result::kOk) return ReportFailure(ctx, rc, failedStep);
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
  uint32_t rc = key.Manager().OTPGenerateSeed(text, &length);
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::GenerateSeed);
  ResultContext failedStep;
  rc = WriteSlot(key.Manager(), text, length, options, failedStep);
  if (rc != result::kOk) return ReportFailure(ctx, rc, failedStep);
  // Shown once, only when the key holds it: the server needs the same secret.
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().String("seed", std::string(text, length)).EndObject();
    ctx.out << json.Text() << '\n';
  } else {
    ctx.out << "seed: " << std::string(text, length) << '\n';
  }
  return kExitOk;
}

int RunDelete(Context& ctx) {
  if (!ctx.args.empty()) return ReportUsage(ctx, "hotp delete takes no arguments");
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
