// vireo fp list | verify | enroll [--name NAME] | rename ID NAME | delete ID:
// the fingerprint templates of a fingerprint key, on either of its
// protocols. Operations that need a verification token verify the user
// first: by PIN (typed, or --pin-stdin) or, with --finger, by fingerprint.
// Waits for a finger honour Ctrl-C by cancelling on the key.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <string>
#include <thread>

#include "cli/Cli.h"
#include "cli/CancelOnInterrupt.h"
#include "cli/Confirm.h"
#include "cli/Json.h"
#include "cli/PinInput.h"
#include "ctap/BioEnrollment.h"
#include "device/EnrollProgress.h"
#include "mgmt/LegacyFingerprint.h"
#include "support/Result.h"
#include "support/Secure.h"

namespace vireo::cli {
namespace {

// Lists, verifies, enrols, renames and deletes fingerprint templates on keys of two protocols,
// told apart by NewBioApi. A command parses its arguments, calls Open to connect and read the
// device info once, gets a token through VerifyUser where needed, and then calls the device
// manager. On the newer protocol NeedToken insists on a token, except for a first enrolment
// without PIN and a list already known to be empty. Waits for a finger run under
// CancelOnInterrupt, and enrolment adds a worker thread so that its progress can be shown
// meanwhile.
constexpr auto kProgressPoll = std::chrono::milliseconds(100);
// The highest id, not a count: ids 0 to 29 make 30 places.
constexpr uint8_t kMaxLegacyTemplateId = 29;

// The connected fingerprint key and what FidoGetDevInfo read from it.
struct FingerprintKey {
  ConnectedKey key;
  // A snapshot taken by Open. The commands do not refresh it after they change the key, so it
  // describes the key as it was before the operation.
  FidoDevInfo info{};
  IDevManager& Manager() { return key.Manager(); }
  // Decides the name length limit, whether a token is required, who picks a new template's id, and
  // whether the name is set in a separate call.
  bool NewBioApi() const { return info.newBioApi != 0; }
};

// Must succeed before NewBioApi or any field of `info` is used, since until then they hold only
// zeros.
int Open(Context& ctx, FingerprintKey& fp) {
  if (const int code = fp.key.Open(ctx); code != kExitOk) return code;
  if (const uint32_t rc = fp.Manager().FidoGetDevInfo(&fp.info); rc != result::kOk) return ReportFailure(ctx, rc);
  if (!fp.info.fingerprintCapable) {
    ctx.err << "error: this key has no fingerprint sensor\n";
    return kExitFailed;
  }
  return kExitOk;
}

// The error line of a fingerprint wait that did not succeed.
int FingerFailure(Context& ctx, uint32_t rc, uint32_t retries, bool interrupted) {
  // Only the low 16 bits are compared, so a cancelled code counts whatever its upper half holds.
  // The flag covers an interrupted wait that ended with some other code.
  if (interrupted || (rc & 0xFFFF) == result::kFingerprintCancelled) return ReportFailure(ctx, result::kCancelled);
  if (rc == result::kFingerprintMismatch) {
    std::string text = ResultText(ResultContext::Fingerprint, rc);
    if (retries == kRetriesUnknown) {
      // The key did not say how many tries are left: no count at all.
      text = text.substr(0, text.find('\n'));
    } else {
      char line[128];
      std::snprintf(line, sizeof line, text.c_str(), static_cast<int>(retries));
      text = line;
    }
    // The result texts may span several lines; joining them keeps the error on a single line.
    for (char& c : text) c = c == '\n' ? ' ' : c;
    char code[16];
    // Eight digits with leading zeros: 31 prints as 0x0000001F.
    std::snprintf(code, sizeof code, "0x%08X", rc);
    ctx.err << "error: " << text << " (u4Result=" << code << ")\n";
    return kExitFailed;
  }
  return ReportFailure(ctx, rc, ResultContext::Fingerprint);
}

// Verification by finger: the token on the standard protocol; on older keys
// none, but the key then knows its user.
int VerifyByFinger(Context& ctx, FingerprintKey& fp, SecretBytes& token, uint32_t* retriesOut = nullptr) {
  ctx.err << "Touch the fingerprint sensor (Ctrl-C cancels)...\n";
  // FidoFpVerify blocks until the finger is read, so the prompt must be visible first.
  ctx.err.flush();
  SecretArray<64> buffer;
  uint32_t length = static_cast<uint32_t>(buffer.size());
  uint32_t retries = 0;
  uint32_t rc;
  bool interrupted;
  {
    IDevManager& manager = fp.Manager();
    // The lambda holds `manager` by reference. It is declared before `cancel` and so is destroyed
    // after it.
    CancelOnInterrupt cancel([&manager] { manager.FidoFpCancel(1); });
    rc = manager.FidoFpVerify(buffer.data(), &length, &retries);
    // Read inside the block, because `cancel` is gone after the closing brace.
    interrupted = cancel.Interrupted();
  }
  if (rc != result::kOk) return FingerFailure(ctx, rc, retries, interrupted);
  // A key that returns no token leaves length 0, and the token ends up empty even though the user
  // was verified.
  token.Assign(buffer.data(), std::min<size_t>(length, buffer.size()));
  // Written only on success; after a failure the caller's variable keeps its old value.
  if (retriesOut != nullptr) *retriesOut = retries;
  return kExitOk;
}

// The user's verification before an operation: by finger when asked, else
// by PIN where the key has one. `token` stays empty when neither gives one
// (an older key verified by finger, or a key without PIN).
int VerifyUser(Context& ctx, FingerprintKey& fp, bool byFinger, SecretBytes& token) {
  if (byFinger) return VerifyByFinger(ctx, fp, token);
  // Success here does not mean there is a token. Callers on the newer protocol have to follow up
  // with NeedToken.
  if (!fp.info.pinSet) return kExitOk;
  SecretText pin;
  if (const int code = ReadPin(ctx, "PIN: ", pin); code != kExitOk) return code;
  SecretArray<64> buffer;
  uint32_t length = static_cast<uint32_t>(buffer.size());
  const uint32_t rc = fp.Manager().FidoGetPinToken(PinPtr(pin), PinLen(pin), buffer.data(), &length);
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::GetPinToken);
  token.Assign(buffer.data(), std::min<size_t>(length, buffer.size()));
  return kExitOk;
}

// A token is a must on the standard protocol.
int NeedToken(Context& ctx, const SecretBytes& token) {
  // Meant to run after VerifyUser has succeeded: an empty token then points to a key without PIN,
  // and a finger is the way left to get one.
  if (!token.empty()) return kExitOk;
  return ReportUsage(ctx, "this key has no PIN: verify with --finger");
}

// strnlen stops at the end of the array, so a name that fills the whole field without a
// terminating zero is read correctly.
std::string NameOf(const EnrollmentEntry& entry) { return std::string(entry.name, strnlen(entry.name, sizeof entry.name)); }

// An empty token is passed on as a null pointer with length 0, which is how the calls without a
// token are made.
const uint8_t* TokenPtr(const SecretBytes& token) { return token.empty() ? nullptr : token.data(); }
uint32_t TokenLen(const SecretBytes& token) { return static_cast<uint32_t>(token.size()); }

// Three digits at most keep stoi in range. "007" gives 7, "256" passes the digit test but exceeds
// 0xFF, and "1000" is refused by its length. An empty result means invalid text, so id 0 stays
// usable.
std::optional<uint8_t> ParseId(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  const int value = std::stoi(text);
  if (value > 0xFF) return {};
  return static_cast<uint8_t>(value);
}

// The limit depends on the key's protocol, so this can be called only after Open. It counts bytes,
// and the message names the limit that applies.
int CheckName(Context& ctx, const FingerprintKey& fp, const std::string& name) {
  const size_t longest = fp.NewBioApi() ? kMaxBioFriendlyName : kMaxLegacyFingerprintName;
  if (name.empty() || name.size() > longest) {
    return ReportUsage(ctx, "a fingerprint name has 1 to " + std::to_string(longest) + " bytes on this key");
  }
  return kExitOk;
}

int Done(Context& ctx, const std::string& text) {
  return ReportDone(ctx, text);
}

// ---------------------------------------------------------------- list

int RunList(Context& ctx) {
  const bool byFinger = TakeFlag(ctx.args, "--finger");
  if (!ctx.args.empty()) return ReportUsage(ctx, "usage: vireo fp list [--finger]");
  FingerprintKey fp;
  if (const int code = Open(ctx, fp); code != kExitOk) return code;
  EnrollmentList list;
  SecretBytes token;
  // A key of the standard protocol without PIN or template has nothing to list.
  const bool nothingToList = fp.NewBioApi() && !fp.info.pinSet && !fp.info.fingerprintEnrolled && !byFinger;
  // Older keys skip this block and are listed without a token, so --finger has no effect on them
  // here.
  if (fp.NewBioApi() && !nothingToList) {
    if (const int code = VerifyUser(ctx, fp, byFinger, token); code != kExitOk) return code;
    if (const int code = NeedToken(ctx, token); code != kExitOk) return code;
  }
  // When there is nothing to list, the key is not asked at all and the output below runs on the
  // default-constructed list.
  if (!nothingToList) {
    const uint32_t rc = fp.Manager().FidoFpEnumerate(&list, TokenPtr(token), TokenLen(token));
    if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::Fingerprint);
  }
  // Caps the count the key reported, so that neither loop below runs past kMaxEnrollments entries.
  const uint32_t count = std::min<uint32_t>(list.count, kMaxEnrollments);
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().BeginArray("fingerprints");
    for (uint32_t i = 0; i < count; ++i) {
      const EnrollmentEntry& e = list.entries[i];
      json.BeginObject().Number("id", e.id).String("name", NameOf(e)).EndObject();
    }
    json.EndArray().EndObject();
    ctx.out << json.Text() << '\n';
    return kExitOk;
  }
  if (count == 0) ctx.out << "no fingerprints\n";
  for (uint32_t i = 0; i < count; ++i) {
    const EnrollmentEntry& e = list.entries[i];
    // The width of 3 fits the largest id ParseId accepts, 255. The cast makes sure that a number
    // is printed, as a byte would come out as a character.
    ctx.out << std::setw(3) << static_cast<int>(e.id) << "  " << NameOf(e)
            << '\n';
  }
  return kExitOk;
}

// ---------------------------------------------------------------- verify

int RunVerify(Context& ctx) {
  if (!ctx.args.empty()) return ReportUsage(ctx, "fp verify takes no arguments");
  FingerprintKey fp;
  if (const int code = Open(ctx, fp); code != kExitOk) return code;
  // VerifyByFinger needs somewhere to put the token, but this command makes no further use of it.
  SecretBytes token;
  uint32_t retries = 0;
  if (const int code = VerifyByFinger(ctx, fp, token, &retries); code != kExitOk) return code;
  if (fp.NewBioApi()) {
    // The standard protocol returns no count with the token: ask for it.
    if (const uint32_t rc = fp.Manager().FidoFpGetInfo(nullptr, &retries, nullptr); rc != result::kOk) {
      return ReportFailure(ctx, rc, ResultContext::Fingerprint);
    }
  }
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().Bool("verified", true).Number("retries", retries).EndObject();
    ctx.out << json.Text() << '\n';
  } else {
    ctx.out << "Fingerprint Verified!\nretries: " << retries << '\n';
  }
  return kExitOk;
}

// ---------------------------------------------------------------- enroll

// The identifier an older key's new template gets: the smallest one of 0 to
// 29 that no template uses.
std::optional<uint8_t> FreeLegacyId(const FidoDevInfo& info) {
  // With templates 0, 1 and 3 stored this returns 2. When all 30 ids are taken the loop runs out
  // and the result is empty.
  for (uint8_t id = 0; id <= kMaxLegacyTemplateId; ++id) {
    bool used = false;
    // The reported count is capped at kMaxEnrollments, so a larger one does not lead the search
    // past the array.
    for (uint32_t i = 0; i < info.fingerprintCount && i < kMaxEnrollments; ++i) used |= info.fingerprints[i].id == id;
    if (!used) return id;
  }
  return std::nullopt;
}

// Runs the enrollment on a worker while this thread shows its progress and
// turns Ctrl-C into the key's cancel.
uint32_t EnrollWithProgress(Context& ctx, FingerprintKey& fp, uint8_t id, const std::string& name,
                            const SecretBytes& token, bool withoutToken, uint8_t* enrolled, bool* interrupted) {
  IDevManager& manager = fp.Manager();
  // Written by the worker and read by this thread, hence atomic.
  std::atomic<bool> running{true};
  // A plain variable that the worker writes. It may be read only after join, which makes the
  // worker's write visible here.
  uint32_t rc = result::kUnexpectedReply;
  // Created before the worker starts and alive until after the join, so Ctrl-C is handled for the
  // whole enrolment.
  CancelOnInterrupt cancel([&manager] { manager.FidoFpCancel(2); });
  // The worker captures locals of this function by reference, so each path out of here has to join
  // it first.
  std::thread worker([&] {
    // The call without a token takes neither id nor name; RunEnroll sets a given name afterwards.
    rc = withoutToken ? manager.FidoFpEnrollWithoutToken(enrolled)
                      : manager.FidoFpEnroll(id, reinterpret_cast<const uint8_t*>(name.data()),
                                             static_cast<uint32_t>(name.size()), TokenPtr(token), TokenLen(token),
                                             enrolled);
    // Set last, once the result is in `rc`, to end the progress loop.
    running = false;
  });
  EnrollProgressReader reader(fp.NewBioApi());
  // Turns false when the reader reports the last step. From then on the loop stops polling and
  // only waits for the worker.
  bool showing = true;
  int shown = 0;
  const auto show = [&ctx, &shown](int sample) {
    ctx.err << "Sample " << sample << " of " << int{kFullEnrollmentSamples} << " captured\n";
    ctx.err.flush();
    shown = sample;
  };
  while (running.load()) {
    std::this_thread::sleep_for(kProgressPoll);
    uint8_t progress = 0;
    // A failed poll is not an error of the enrolment: it is skipped and the next round tries
    // again. The worker's result alone decides the outcome.
    if (!showing || manager.FidoFpEnrollProgress(&progress) != result::kOk) continue;
    const EnrollProgressReader::Step step = reader.Feed(progress);
    // A step may carry no sample or sample 0; neither is worth a line.
    if (step.captured && *step.captured > 0) show(*step.captured);
    showing = !step.finished;
  }
  // Has to come before `rc` is read and before the captured locals go out of scope.
  worker.join();
  *interrupted = cancel.Interrupted();
  // The key answers as soon as it has the last sample, often before a poll
  // sees it: an enrolment that succeeded has taken it.
  if (rc == result::kOk && !*interrupted && shown == kFullEnrollmentSamples - 1) show(kFullEnrollmentSamples);
  return rc;
}

int RunEnroll(Context& ctx) {
  const bool byFinger = TakeFlag(ctx.args, "--finger");
  bool ok = true;
  const std::optional<std::string> givenName = TakeOption(ctx.args, "--name", &ok);
  if (!ok || !ctx.args.empty()) return ReportUsage(ctx, "usage: vireo fp enroll [--name NAME] [--finger]");
  FingerprintKey fp;
  if (const int code = Open(ctx, fp); code != kExitOk) return code;

  // On the newer protocol the id stays 0 and the name may stay empty. On older keys both are
  // settled here, because they are sent with the enrolment itself.
  uint8_t id = 0;
  std::string name;
  if (fp.NewBioApi()) {
    if (givenName) name = *givenName;
  } else {
    const std::optional<uint8_t> free = FreeLegacyId(fp.info);
    // Full when no id from 0 to 29 is free, or when the key reports 30 or more templates even
    // though the search found a gap.
    if (!free || fp.info.fingerprintCount > kMaxLegacyTemplateId) {
      ctx.err << "error: Fingerprint storage is full!\n";
      return kExitFailed;
    }
    id = *free;
    // The default name counts templates and does not follow the id: with ids 0 and 2 stored, the
    // new template gets id 1 and the name "Fingerprint 3".
    name = givenName ? *givenName : "Fingerprint " + std::to_string(fp.info.fingerprintCount + 1);
  }
  // On the newer protocol a missing --name is allowed, so the check, which refuses an empty name,
  // is skipped.
  if (givenName || !fp.NewBioApi()) {
    if (const int code = CheckName(ctx, fp, name); code != kExitOk) return code;
  }

  // The very first fingerprint of a key without PIN goes in without a token.
  const bool withoutToken = fp.NewBioApi() && !fp.info.pinSet && !fp.info.fingerprintEnrolled && !byFinger;
  SecretBytes token;
  if (!withoutToken) {
    if (const int code = VerifyUser(ctx, fp, byFinger, token); code != kExitOk) return code;
    // An older key without PIN passes VerifyUser with an empty token and may enrol that way, so
    // the token is insisted on only here.
    if (fp.NewBioApi()) {
      if (const int code = NeedToken(ctx, token); code != kExitOk) return code;
    }
  }

  ctx.err << "Touch the fingerprint sensor " << int{kFullEnrollmentSamples}
          << " times, lifting the finger in between (Ctrl-C cancels)...\n";
  ctx.err.flush();
  // Starts as the chosen id and is handed to the enrolment by pointer; its value afterwards is the
  // one named and printed.
  uint8_t enrolled = id;
  bool interrupted = false;
  const uint32_t rc = EnrollWithProgress(ctx, fp, id, name, token, withoutToken, &enrolled, &interrupted);
  if (interrupted) return ReportFailure(ctx, result::kCancelled);
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::Fingerprint);

  if (fp.NewBioApi() && !name.empty()) {
    // The standard protocol names a template once it exists.
    if (token.empty()) {
      if (const int code = VerifyByFinger(ctx, fp, token); code != kExitOk) return code;
    }
    const uint32_t named = fp.Manager().FidoFpSetName(enrolled, reinterpret_cast<const uint8_t*>(name.data()),
                                                      static_cast<uint32_t>(name.size()), TokenPtr(token),
                                                      TokenLen(token));
    if (named != result::kOk) return ReportFailure(ctx, named, ResultContext::Fingerprint);
  }
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().Number("id", enrolled).EndObject();
    ctx.out << json.Text() << '\n';
  } else {
    // Without the cast the uint8_t would be written as a character.
    ctx.out << "All Set!\nid: " << static_cast<int>(enrolled) << '\n';
  }
  return kExitOk;
}

// ---------------------------------------------------------------- rename, delete

int RunRename(Context& ctx) {
  const bool byFinger = TakeFlag(ctx.args, "--finger");
  if (ctx.args.size() != 2) return ReportUsage(ctx, "usage: vireo fp rename ID NAME [--finger]");
  const std::optional<uint8_t> id = ParseId(ctx.args[0]);
  if (!id) return ReportUsage(ctx, "ID must be a number from 0 to 255");
  const std::string name = ctx.args[1];
  FingerprintKey fp;
  if (const int code = Open(ctx, fp); code != kExitOk) return code;
  // Stands after Open because the longest name depends on the protocol, so too long a name is
  // noticed only once the key is connected.
  if (const int code = CheckName(ctx, fp, name); code != kExitOk) return code;
  SecretBytes token;
  // The older keys rename without a token.
  if (fp.NewBioApi()) {
    if (const int code = VerifyUser(ctx, fp, byFinger, token); code != kExitOk) return code;
    if (const int code = NeedToken(ctx, token); code != kExitOk) return code;
  }
  // On an older key the token is still empty here, so a null pointer and length 0 go along.
  const uint32_t rc = fp.Manager().FidoFpSetName(*id, reinterpret_cast<const uint8_t*>(name.data()),
                                                 static_cast<uint32_t>(name.size()), TokenPtr(token), TokenLen(token));
  if (rc != result::kOk) {
    // Uses its own sentence with the description of the code in brackets, so the u4Result form of
    // ReportFailure does not appear.
    ctx.err << "error: Change alias failed! (" << ResultDescription(rc) << ")\n";
    return kExitFailed;
  }
  return Done(ctx, "Fingerprint renamed.");
}

int RunDelete(Context& ctx) {
  const bool byFinger = TakeFlag(ctx.args, "--finger");
  const bool force = TakeForce(ctx.args);
  if (ctx.args.size() != 1) return ReportUsage(ctx, "usage: vireo fp delete ID [--finger] [--force]");
  const std::optional<uint8_t> id = ParseId(ctx.args[0]);
  if (!id) return ReportUsage(ctx, "ID must be a number from 0 to 255");
  // Asked before the key is opened and before PIN or finger, so a declined deletion costs no
  // verification. The id is shown as a number, since the names have not been read.
  if (const int code = ConfirmLoss(ctx, force, "fingerprint " + std::to_string(*id) + "; it must be enrolled again");
      code != kExitOk) {
    return code;
  }
  FingerprintKey fp;
  if (const int code = Open(ctx, fp); code != kExitOk) return code;
  SecretBytes token;
  // Unlike rename, deletion verifies the user on older keys too; only the demand for a token below
  // is limited to the newer protocol.
  if (const int code = VerifyUser(ctx, fp, byFinger, token); code != kExitOk) return code;
  if (fp.NewBioApi()) {
    if (const int code = NeedToken(ctx, token); code != kExitOk) return code;
  }
  const uint32_t rc = fp.Manager().FidoFpRemove(*id, TokenPtr(token), TokenLen(token));
  if (rc != result::kOk) {
    ctx.err << "error: Deleting fingerprint failed! (" << ResultDescription(rc) << ")\n";
    return kExitFailed;
  }
  return Done(ctx, "Fingerprint deleted.");
}

// Shared by the four commands that take --finger, so their help reads the same.
constexpr const char* kByFinger = "verify by fingerprint instead of by PIN";

const CommandRegistrar kListCommand{
    "fp list", "[--finger]", RunList,
    {.summary = "list the enrolled fingerprints (verifies the user first where the key needs it)",
     .items = {{"--finger", kByFinger}},
     .json = R"({"fingerprints":[{"id","name"}]})"}};
const CommandRegistrar kVerifyCommand{
    "fp verify", "", RunVerify,
    {.summary = "verify a fingerprint on the key's sensor", .items = {}, .json = R"({"verified":true,"retries":N})"}};
const CommandRegistrar kEnrollCommand{
    "fp enroll", "[--name NAME] [--finger]", RunEnroll,
    {.summary = "enrol a fingerprint, with the sensor's progress on standard error",
     .items = {{"--name", "the fingerprint's name"}, {"--finger", kByFinger}},
     .json = R"({"id":N})"}};
const CommandRegistrar kRenameCommand{
    "fp rename", "ID NAME [--finger]", RunRename,
    {.summary = "rename a fingerprint",
     .items = {{"ID", "the fingerprint's id (see fp list)"}, {"NAME", "its new name"}, {"--finger", kByFinger}},
     .json = R"({"result":0})"}};
const CommandRegistrar kDeleteCommand{
    "fp delete", "ID [--finger] [--force]", RunDelete,
    {.summary = "delete a fingerprint",
     .items = {{"ID", "the fingerprint's id (see fp list)"},
               {"--finger", kByFinger},
               {"--force", "do not ask before deleting"}},
     .json = R"({"result":0})"}};

}  // namespace
}  // namespace vireo::cli
