// vireo info: the key's identity record. vireo features: its FIDO2 and OTP
// function switches.
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "cli/Cli.h"
#include "cli/Json.h"
#include "device/DevManager.h"
#include "support/Result.h"
#include "device/DevInfo.h"
#include "device/FeatureSwitch.h"

namespace vireo::cli {
namespace {

// Shown by the Features page for the same refusal.

std::string FirmwareVersion(uint32_t firmware) {
  // The int conversions make each part print as a number, since a byte-sized part streamed
  // directly would come out as a character.
  std::ostringstream text;
  text << int{FirmwareMajor(firmware)} << '.' << int{FirmwareMinor(firmware)} << '.' << int{FirmwarePatch(firmware)};
  return text.str();
}

// Zero-padded to eight digits, so an id of 0x1A reads "0x0000001A". That is ten characters and the
// terminator, within the 16 bytes.
std::string ModelIdText(uint32_t modelId) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", modelId);
  return text;
}

// FidoModelName may return null, and a std::string must not be built from null. Such a model gets
// an empty modelName, so the field still appears in both output forms.
std::string ModelName(const FidoDevInfo& info) {
  const char* name = FidoModelName(info.modelId, info.nfc);
  return name != nullptr ? name : "";
}

// The record's text fields are fixed arrays. strnlen stops at the capacity, so a field filled to
// its last byte with no terminator is still read within bounds. Callers pass sizeof the array
// itself; a pointer's sizeof would cut the text short.
std::string FieldText(const char* field, size_t capacity) { return std::string(field, strnlen(field, capacity)); }

// Pairs an output name with a pointer to the record's member, so that one table drives both the
// JSON and the text form. Only uint8_t members of FidoDevInfo fit.
struct Flag {
  const char* name;
  uint8_t FidoDevInfo::*field;
};
// The row order is the output order, and each name serves as JSON key and as text label. A row
// added here shows up in both forms.
constexpr Flag kFlags[] = {
    {"fidoEnabled", &FidoDevInfo::fidoEnabled},
    {"otpEnabled", &FidoDevInfo::otpEnabled},
    {"fingerprintCapable", &FidoDevInfo::fingerprintCapable},
    {"newBioApi", &FidoDevInfo::newBioApi},
    {"fingerprintEnrolled", &FidoDevInfo::fingerprintEnrolled},
    {"numericKeypad", &FidoDevInfo::numericKeypad},
    {"nfc", &FidoDevInfo::nfc},
    {"totpSupported", &FidoDevInfo::totpSupported},
    {"hotpSupported", &FidoDevInfo::hotpSupported},
    {"hotpConfigured", &FidoDevInfo::hotpConfigured},
    {"pinSet", &FidoDevInfo::pinSet},
    {"pinBlocked", &FidoDevInfo::pinBlocked},
};

void PrintJson(Context& ctx, const FidoDevInfo& info) {
  JsonWriter json;
  json.BeginObject()
      .Number("kind", info.kind)
      .Number("vendorId", info.vendorId)
      .Number("productId", info.productId)
      .String("path", FieldText(info.path, sizeof info.path))
      .Number("pathLength", info.pathLength)
      .String("serial", FieldText(info.serial, sizeof info.serial))
      .Number("serialLength", info.serialLength)
      .String("firmware", FirmwareVersion(info.firmware))
      .String("modelId", ModelIdText(info.modelId))
      .String("modelName", ModelName(info));
  for (const Flag& flag : kFlags) json.Number(flag.name, info.*flag.field);
  json.Number("fingerprintCount", info.fingerprintCount);
  json.BeginArray("fingerprints");
  // The count comes from the key's record, so kMaxEnrollments bounds the walk as well.
  // fingerprintCount is printed as reported, which means a count above that limit is larger than
  // the number of entries listed.
  for (uint32_t i = 0; i < info.fingerprintCount && i < kMaxEnrollments; ++i) {
    const EnrollmentEntry& entry = info.fingerprints[i];
    json.BeginObject().Number("id", entry.id).String("name", FieldText(entry.name, sizeof entry.name)).EndObject();
  }
  json.EndArray();
  json.Number("alwaysUvState", info.alwaysUvState).Number("fido21Type", info.fido21Type).EndObject();
  ctx.out << json.Text() << '\n';
}

void PrintText(Context& ctx, const FidoDevInfo& info) {
  // The longest flag name, fingerprintEnrolled, has 19 characters; with its colon it takes 20 and
  // leaves one space before the value. setw applies only to the next item written, so the value
  // itself is not padded.
  const auto line = [&](const std::string& name, const std::string& value) {
    ctx.out << std::left << std::setw(21) << (name + ":") << value << '\n';
  };
  line("path", FieldText(info.path, sizeof info.path));
  line("kind", std::to_string(info.kind));
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", info.vendorId, info.productId);
  line("ids", ids);
  line("serial", FieldText(info.serial, sizeof info.serial));
  line("firmware", FirmwareVersion(info.firmware));
  line("modelId", ModelIdText(info.modelId));
  line("modelName", ModelName(info));
  // to_string promotes the uint8_t to int, so a flag prints as a number such as 1 and not as a raw
  // byte.
  for (const Flag& flag : kFlags) line(flag.name, std::to_string(info.*flag.field));
  char alwaysUv[8];
  // Hexadecimal here but a plain number in the JSON form: a state of 2 shows as 0x02 here and as 2
  // there.
  std::snprintf(alwaysUv, sizeof alwaysUv, "0x%02X", info.alwaysUvState);
  line("alwaysUvState", alwaysUv);
  line("fido21Type", std::to_string(info.fido21Type));
  line("fingerprintCount", std::to_string(info.fingerprintCount));
  for (uint32_t i = 0; i < info.fingerprintCount && i < kMaxEnrollments; ++i) {
    const EnrollmentEntry& entry = info.fingerprints[i];
    line("  fingerprint " + std::to_string(entry.id), FieldText(entry.name, sizeof entry.name));
  }
}

int RunInfo(Context& ctx) {
  if (!ctx.args.empty()) return ReportUsage(ctx, "info takes no arguments");
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  FidoDevInfo info{};
  const uint32_t rc = key.Manager().FidoGetDevInfo(&info);
  if (rc != result::kOk) return ReportFailure(ctx, rc);
  if (ctx.options.json) {
    PrintJson(ctx, info);
  } else {
    PrintText(ctx, info);
  }
  return kExitOk;
}

// "on" or "off" after `flag`; nothing when the flag is absent.
bool TakeSwitch(Context& ctx, std::vector<std::string>& args, const std::string& flag, std::optional<bool>& value,
                int* exitCode) {
  // A false ok counts as a usage error, just like a value other than the exact lowercase words.
  // exitCode is written only on failure.
  bool ok = true;
  const std::optional<std::string> text = TakeOption(args, flag, &ok);
  if (!ok || (text && *text != "on" && *text != "off")) {
    *exitCode = ReportUsage(ctx, flag + " takes on or off");
    return false;
  }
  // An absent flag leaves value empty, which is different from off: RunFeatures then keeps the
  // key's present setting.
  if (text) value = (*text == "on");
  return true;
}

int RunFeatures(Context& ctx) {
  // The switches are taken out of this copy, so whatever remains after both calls is an argument
  // the command does not know.
  std::vector<std::string> args = ctx.args;
  std::optional<bool> fido, otp;
  int exitCode = kExitOk;
  if (!TakeSwitch(ctx, args, "--fido", fido, &exitCode) || !TakeSwitch(ctx, args, "--otp", otp, &exitCode)) {
    return exitCode;
  }
  if (!args.empty()) return ReportUsage(ctx, "usage: vireo features [--fido on|off] [--otp on|off]");
  // Shared by the two checks below: one on the request alone, one on the request merged with the
  // key's present state.
  const auto refuseAllOff = [&] {
    ctx.err << "error: " << kAllFeaturesOffText << '\n';
    return kExitFailed;
  };
  // Refused before the key is even opened when the request says so outright.
  if (fido.has_value() && otp.has_value() && FeatureSwitchRefused(*fido, *otp)) return refuseAllOff();

  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  FidoDevInfo info{};
  uint32_t rc = key.Manager().FidoGetDevInfo(&info);
  if (rc != result::kOk) return ReportFailure(ctx, rc);
  // FidoSetFeatures takes both switches at once, so one that was not given is filled in from the
  // record just read. With "--otp off" and fidoEnabled 1, the call gets 1 and 0. With fidoEnabled
  // 0, both would end up off, which only this second check can see. With neither flag given, the
  // present settings are written back.
  const bool fidoOn = fido.value_or(info.fidoEnabled != 0);
  const bool otpOn = otp.value_or(info.otpEnabled != 0);
  if (FeatureSwitchRefused(fidoOn, otpOn)) return refuseAllOff();

  rc = key.Manager().FidoSetFeatures(fidoOn ? 1 : 0, otpOn ? 1 : 0);
  if (rc != result::kOk) return ReportFailure(ctx, rc);
  return ReportDone(ctx, std::string("fido: ") + (fidoOn ? "on" : "off") + "\notp:  " + (otpOn ? "on" : "off"));
}

// The json text is written by hand, separately from PrintJson, so a change to the output fields
// needs a look here too.
const CommandRegistrar kInfo{
    "info", "", RunInfo,
    {.summary = "show the key's identity: model, firmware, serial, functions, PIN and fingerprint state",
     .items = {},
     .json = "every field of the key's record under its own name (firmware, modelId, modelName, serial, "
             "fidoEnabled, otpEnabled, pinSet, fingerprints, ...)"}};
const CommandRegistrar kFeatures{
    "features", "[--fido on|off] [--otp on|off]", RunFeatures,
    {.summary = "switch the key's FIDO2 and OTP functions on or off (both off is refused)",
     .items = {{"--fido", "the FIDO2 function"}, {"--otp", "the one-time password functions"}},
     .json = R"({"result":0})"}};

}  // namespace
}  // namespace vireo::cli
