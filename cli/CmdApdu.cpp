// vireo apdu [--raw] HEX: one exchange on the picked key.
#include "cli/Cli.h"
#include "cli/Json.h"
#include "support/Hex.h"
#include "support/Result.h"

namespace vireo::cli {
namespace {

// Sends the one hex argument to the picked key as a single exchange and prints the result code
// with the reply in hex. Arguments are checked before the key is opened, so a usage mistake
// reaches no device. The result goes to standard output even when the exchange failed; the error
// line and the exit code follow from the same rc.
constexpr uint32_t kReplyCapacity = 5120;

int RunApdu(Context& ctx) {
  std::vector<std::string> args = ctx.args;
  const bool raw = TakeFlag(args, "--raw");
  if (args.size() != 1) return ReportUsage(ctx, "usage: vireo apdu [--raw] HEX");
  std::vector<uint8_t> request;
  if (!hex::Parse(args[0], request, " :") || request.empty()) return ReportUsage(ctx, "HEX must be an even number of hex digits");

  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  IDeviceIo& io = key.Io();
  if (raw && io.Kind() != DeviceKind::Ctaphid) return ReportFailure(ctx, result::kNotAvailable);

  std::vector<uint8_t> reply(kReplyCapacity);
  // Goes in as the buffer's capacity and comes back as the reply's length.
  uint32_t replyLength = kReplyCapacity;
  uint32_t rc;
  if (raw) {
    RawFrameScope scope(io);
    rc = io.Transmit(request.data(), static_cast<uint32_t>(request.size()), reply.data(), &replyLength);
  } else {
    rc = io.Transmit(request.data(), static_cast<uint32_t>(request.size()), reply.data(), &replyLength);
  }
  // After a failure the length may still be the capacity, 5120, so it is cleared and the reply
  // prints as empty.
  if (rc != result::kOk) replyLength = 0;
  const std::string replyHex = hex::Format(reply.data(), replyLength);

  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().Number("result", rc).String("reply", replyHex).EndObject();
    ctx.out << json.Text() << '\n';
  } else {
    ctx.out << "result: " << rc << '\n' << "reply:  " << replyHex << '\n';
  }
  return rc == result::kOk ? kExitOk : ReportFailure(ctx, rc);
}

const CommandRegistrar kApdu{
    "apdu", "[--raw] HEX", RunApdu,
    {.summary = "send one APDU (or with --raw one CTAPHID frame) to the key and print the reply",
     .items = {{"HEX", "the command in hex digits (spaces and colons allowed)"},
               {"--raw", "HEX is a whole raw frame (CTAPHID keys only)"}},
     .json = R"({"result":N,"reply":"HEX"})"}};

}  // namespace
}  // namespace vireo::cli
