// vireo totp list | code | add | add-uri | import-qr | delete | reset: the
// key's store of OATH accounts. Secrets come only from the terminal or
// standard input (a secret, an otpauth URI) or from a QR image; only codes
// are printed.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <cstring>
#include <iomanip>
#include <memory>
#include <string>
#include <vector>

#include "cli/CancelOnInterrupt.h"
#include "cli/Cli.h"
#include "cli/Confirm.h"
#include "cli/Json.h"
#include "cli/OtpSecret.h"
#include "cli/TerminalInput.h"
#include "platform/QrHelper.h"
#include "support/KeyRecords.h"
#include "support/OtpAuthUri.h"
#include "support/Result.h"

namespace vireo::cli {
namespace {

// The add-account dialog's message when an image holds no usable code.
constexpr const char* kNoQrCode = "No QR code detected. Please check the image/screen  and try again.";

// The length is bounded by the array size, so a field that fills its whole array without a
// terminator is still read within bounds. A shorter one ends at its first zero byte.
std::string Field(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

// These are the numbers RunAdd passes to the key: 1 for SHA1, 2 for SHA256. The JSON listing
// prints the raw number instead of this name.
const char* AlgorithmName(int32_t algorithm) { return algorithm == 1 ? "SHA1" : "SHA256"; }

// NAME [--issuer I]: the account's name and issuer ("" when none).
struct AccountArgs {
  // Never empty once TakeAccount has returned true.
  std::string name;
  // An omitted --issuer and an explicitly empty one end up the same here.
  std::string issuer;
};

// Takes the option out first, so that args[0] is then the name wherever --issuer stood: "--issuer
// Acme bob" and "bob --issuer Acme" give the same account. Both are removed from args, and callers
// treat whatever is left as a usage error. The result is false for a bad option and for a missing
// or empty name alike.
bool TakeAccount(std::vector<std::string>& args, AccountArgs& account, bool* issuerOk) {
  const std::optional<std::string> issuer = TakeOption(args, "--issuer", issuerOk);
  if (!*issuerOk) return false;
  account.issuer = issuer.value_or("");
  if (args.empty() || args[0].empty()) return false;
  account.name = args[0];
  args.erase(args.begin());
  return true;
}

// Gives the values as the key reports them: type, algorithm and touch stay numbers, and an account
// without a code has an empty "code" string, where the table shows a dash.
void PrintAccountsJson(Context& ctx, const OTPAccountList& list) {
  JsonWriter json;
  json.BeginObject().BeginArray("accounts");
  for (int32_t i = 0; i < list.count; ++i) {
    const OTPAccount& a = list.accounts[i];
    json.BeginObject()
        .String("issuer", Field(a.issuer, sizeof a.issuer))
        .String("name", Field(a.name, sizeof a.name))
        .String("code", Field(a.code, sizeof a.code))
        .Number("isTotp", a.isTotp)
        .Number("algorithm", a.algorithm)
        .Number("period", a.period)
        .Number("digits", a.digits)
        .Number("touch", a.touch)
        .EndObject();
  }
  json.EndArray().EndObject();
  ctx.out << json.Text() << '\n';
}

void PrintAccountsTable(Context& ctx, const OTPAccountList& list) {
  if (list.count == 0) {
    ctx.out << "No accounts\n";
    return;
  }
  // Starting from the headings keeps a column at least as wide as its title. With issuers of 3 and
  // 10 bytes the width becomes 10, and the row adds 2 for the gap.
  size_t issuerWidth = std::strlen("ISSUER"), nameWidth = std::strlen("NAME");
  for (int32_t i = 0; i < list.count; ++i) {
    issuerWidth = std::max(issuerWidth, strnlen(list.accounts[i].issuer, kAccountIssuerField));
    nameWidth = std::max(nameWidth, strnlen(list.accounts[i].name, kAccountNameField));
  }
  // The heading and the accounts go through the same lambda, so their columns cannot drift apart.
  // setw holds for one output only and so is repeated before each cell; the last column needs no
  // padding.
  const auto row = [&](const std::string& issuer, const std::string& name, const std::string& code,
                       const std::string& type, const std::string& algorithm, const std::string& period,
                       const std::string& digits, const std::string& touch) {
    ctx.out << std::left << std::setw(static_cast<int>(issuerWidth + 2)) << issuer
            << std::setw(static_cast<int>(nameWidth + 2)) << name << std::setw(12) << code << std::setw(6) << type
            << std::setw(8) << algorithm << std::setw(8) << period << std::setw(8) << digits << touch << '\n';
  };
  row("ISSUER", "NAME", "CODE", "TYPE", "HASH", "PERIOD", "DIGITS", "TOUCH");
  for (int32_t i = 0; i < list.count; ++i) {
    const OTPAccount& a = list.accounts[i];
    // Touch and counter-based accounts have no code until one is asked for.
    std::string code = Field(a.code, sizeof a.code);
    if (code.empty()) code = "-";
    // A counter-based account has no period, so its cell shows a dash rather than the stored
    // number.
    row(Field(a.issuer, sizeof a.issuer), Field(a.name, sizeof a.name), code, a.isTotp ? "totp" : "hotp",
        AlgorithmName(a.algorithm), a.isTotp ? std::to_string(a.period) : "-", std::to_string(a.digits),
        a.touch ? "yes" : "no");
  }
}

int RunList(Context& ctx) {
  if (!ctx.args.empty()) return ReportUsage(ctx, "totp list takes no arguments");
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  auto list = std::make_unique<OTPAccountList>();
  uint32_t count = 0;
  const uint32_t rc = key.Manager().OTPEnumAccount(list.get(), &count);
  // Both of these results come with a list that is worth showing; any other failure ends the
  // command before anything is printed.
  const bool partial = rc == result::kAccountListFull || rc == result::kAccountListCut;
  if (rc != result::kOk && !partial) return ReportFailure(ctx, rc);
  // A listing that could not be read whole still shows what was read, and says so.
  if (ctx.options.json) {
    PrintAccountsJson(ctx, *list);
  } else {
    PrintAccountsTable(ctx, *list);
  }
  // The rows are already printed by now, so a partial listing gives its output and still ends with
  // the status of a failure.
  return partial ? ReportFailure(ctx, rc) : kExitOk;
}

// Works in two steps: it lists the accounts to find the wanted one, then asks the key for a fresh
// code in the way that account needs. The code found in the listing is not used, since touch and
// counter-based accounts have none there.
int RunCode(Context& ctx) {
  std::vector<std::string> args = ctx.args;
  AccountArgs wanted;
  bool issuerOk = true;
  if (!TakeAccount(args, wanted, &issuerOk) || !args.empty()) {
    return ReportUsage(ctx, "usage: vireo totp code NAME [--issuer I]");
  }
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  // The account's type, period and touch decide the query.
  auto list = std::make_unique<OTPAccountList>();
  uint32_t count = 0;
  uint32_t rc = key.Manager().OTPEnumAccount(list.get(), &count);
  // A partial list is good enough here, because the wanted account may be among the entries that
  // were read.
  if (rc != result::kOk && rc != result::kAccountListFull && rc != result::kAccountListCut) {
    return ReportFailure(ctx, rc);
  }
  // Points into the list, which therefore has to stay alive until the code has been fetched.
  const OTPAccount* account = nullptr;
  for (int32_t i = 0; i < list->count; ++i) {
    // Name and issuer must both match exactly. Without --issuer only an account with no issuer is
    // found, so "totp code bob" does not pick the bob of Acme. The loop does not stop at a match:
    // of two equal entries the last one counts.
    if (wanted.name == list->accounts[i].name && wanted.issuer == list->accounts[i].issuer) account = &list->accounts[i];
  }
  if (account == nullptr) {
    ctx.err << "error: the key holds no account \"" << wanted.name << "\""
            << (wanted.issuer.empty() ? std::string() : " of \"" + wanted.issuer + "\"") << '\n';
    return kExitFailed;
  }
  char code[kAccountCodeField] = {};
  bool interrupted = false;
  {
    // Filled only for a touch account, where the call waits for the user. The enclosing block ends
    // its life right after the request, so Ctrl-C is handled specially during that wait alone.
    std::optional<CancelOnInterrupt> cancel;
    if (account->touch) {
      // The prompt goes to the error stream and is flushed before the blocking call: the user sees
      // it in time, and standard output carries nothing but the code.
      ctx.err << "Press the button for code (Ctrl-C cancels)...\n";
      ctx.err.flush();
      cancel.emplace(key.Io());
    }
    // Only the time-based request takes a period; the counter-based one is identified by name and
    // issuer alone.
    rc = account->isTotp ? key.Manager().OTPRefreshTotp(account->name, account->issuer,
                                                        static_cast<uint32_t>(account->period), code, sizeof code)
                         : key.Manager().OTPRefreshHotp(account->name, account->issuer, code, sizeof code);
    // Has to be read inside the block, while the cancel object still exists.
    interrupted = cancel && cancel->Interrupted();
  }
  // After Ctrl-C the request may fail with some other error; it is reported as cancelled so that
  // the user sees the real cause. If the code arrived in spite of the interrupt, rc is kOk and the
  // code is printed as usual.
  if (rc != result::kOk) return ReportFailure(ctx, interrupted ? result::kCancelled : rc, ResultContext::OtpCode);
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().String("code", code).EndObject();
    ctx.out << json.Text() << '\n';
  } else {
    ctx.out << code << '\n';
  }
  return kExitOk;
}

// The common ending of add, add-uri and import-qr. The text form is "added: Acme (bob)", or
// "added: bob" when there is no issuer.
int AddSucceeded(Context& ctx, const std::string& issuer, const std::string& name) {
  if (ctx.options.json) {
    JsonWriter json;
    json.BeginObject().Number("result", 0).String("issuer", issuer).String("name", name).EndObject();
    ctx.out << json.Text() << '\n';
  } else {
    ctx.out << "added: " << (issuer.empty() ? name : issuer + " (" + name + ")") << '\n';
  }
  return kExitOk;
}

// Checks run from cheap to costly: first the whole command line, then the key, and only then the
// secret. A typing mistake or an absent key thus never costs the user an entered secret. The
// options are taken out before the name, so exactly one word may remain.
int RunAdd(Context& ctx) {
  std::vector<std::string> args = ctx.args;
  bool ok = true;
  const bool hotp = TakeFlag(args, "--hotp");
  const bool sha256 = TakeFlag(args, "--sha256");
  const bool touch = TakeFlag(args, "--touch");
  const std::optional<std::string> period = TakeOption(args, "--period", &ok);
  // Compared as text, so only these two spellings pass: "060" is refused, and no number has to be
  // parsed.
  if (!ok || (period && *period != "30" && *period != "60")) return ReportUsage(ctx, "--period takes 30 or 60");
  // The option is kept as an optional up to here, because a period given as 30 must be told apart
  // from the default: with --hotp the first is an error, the second is not.
  if (period && hotp) return ReportUsage(ctx, "a counter-based account (--hotp) has no period");
  const std::optional<std::string> digits = TakeOption(args, "--digits", &ok);
  if (!ok || (digits && *digits != "6" && *digits != "8")) return ReportUsage(ctx, "--digits takes 6 or 8");
  AccountArgs account;
  if (!TakeAccount(args, account, &ok) || !args.empty()) {
    return ReportUsage(ctx,
                       "usage: vireo totp add NAME [--issuer I] [--hotp] [--sha256] [--period 30|60] "
                       "[--digits 6|8] [--touch]");
  }
  // What the key refuses anyway is refused here before a secret is asked for.
  if (account.name.size() > kAccountNameField - 1) return ReportUsage(ctx, "the account name is longer than 64 bytes");
  // One byte of the field is kept for the terminator. The size counts bytes, not characters: 33
  // letters of two bytes each make 66 bytes and are refused. The number in the message has to
  // follow the field constant.
  if (account.issuer.size() > kAccountIssuerField - 1) return ReportUsage(ctx, "the issuer is longer than 64 bytes");

  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  Base32Secret secret;
  if (const int code = ReadBase32Secret(ctx, secret); code != kExitOk) return code;
  // Turns the options into the key's numbers: type 1 is time-based and 0 counter-based, and a
  // counter-based account is sent with period 1. For example, "add bob --sha256 --digits 8" sends
  // an empty issuer, type 1, algorithm 2, period 30, 8 digits and touch 0.
  const uint32_t rc = key.Manager().OTPAddAccount(
      account.name.c_str(), account.issuer.c_str(), secret.Text(), hotp ? 0 : 1, sha256 ? 2 : 1,
      hotp ? 1u : (period == std::optional<std::string>("60") ? 60u : 30u), digits == std::optional<std::string>("8") ? 8 : 6,
      touch ? 1 : 0);
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::AddAccount);
  return AddSucceeded(ctx, account.issuer, account.name);
}

// Adds the account a parsed otpauth URI describes, with every value the URI
// gives (a QR code that says 8 digits or SHA256 gets exactly that).
int AddParsed(Context& ctx, ConnectedKey& key, const OtpAuthAccount& account) {
  // The key must already be open; both callers open it only after the URI has been parsed. The
  // final 0 means that an account added from a URI never asks for a touch.
  const uint32_t rc =
      key.Manager().OTPAddAccount(account.name.c_str(), account.issuer.c_str(), account.Secret(),
                                  account.isTotp ? 1 : 0, account.algorithm, static_cast<uint32_t>(account.period),
                                  account.digits, 0);
  if (rc != result::kOk) return ReportFailure(ctx, rc, ResultContext::AddAccount);
  return AddSucceeded(ctx, account.issuer, account.name);
}

int RunAddUri(Context& ctx) {
  if (!ctx.args.empty()) return ReportUsage(ctx, "totp add-uri takes no arguments (the URI comes on standard input)");
  // The URI is read and checked first: one the key cannot take never reaches it.
  UriText uri;
  // A URI typed at the terminal is read without echo: it carries the secret.
  const SecretStatus status = ReadSecret("otpauth URI: ", isatty(STDIN_FILENO) == 0, uri);
  // Told apart from the other failures so that the user learns the limit instead of reading that
  // no URI was given.
  if (status == SecretStatus::kTooLong) {
    return ReportUsage(ctx, "the URI is longer than " + std::to_string(kMaxUriLength) + " bytes");
  }
  if (status != SecretStatus::kRead || uri.empty()) return ReportUsage(ctx, "no otpauth URI given");
  OtpAuthAccount account;
  std::string error;
  // The length is passed explicitly, so the parser does not depend on a terminator in the buffer.
  if (!ParseOtpAuthUri(std::string_view(reinterpret_cast<const char*>(uri.data()), uri.size()), account, error)) {
    return ReportUsage(ctx, error);
  }
  // Nothing below reads the raw text, so it is cleared here and not kept through the opening of
  // the key and the add.
  uri.Clear();
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  return AddParsed(ctx, key, account);
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
    if (a != *prefix) return false;
  }
  return true;
}

int RunImportQr(Context& ctx) {
  if (ctx.args.size() != 1 || ctx.args[0].empty()) return ReportUsage(ctx, "usage: vireo totp import-qr FILE");
  // The image is read and judged in full before the key is opened, so an unusable file needs no
  // key at all.
  const QrScanResult scan = ScanQrCodes(ctx.args[0]);
  if (scan.outcome == QrScanOutcome::Failed) {
    ctx.err << "error: " << scan.message << '\n';
    return kExitFailed;
  }
  // Holds pointers into scan.texts, so the scan result must stay alive and unchanged while they
  // are in use. Codes of another kind, such as a web link, are passed over and do not count.
  std::vector<const SecretBytes*> uris;
  for (const SecretBytes& text : scan.texts) {
    if (StartsWithNoCase(reinterpret_cast<const char*>(text.data()), "otpauth://")) uris.push_back(&text);
  }
  // Covers an image without any code as well as one whose codes are all of another kind.
  if (uris.empty()) {
    ctx.err << "error: " << kNoQrCode << '\n';
    return kExitFailed;
  }
  // Several accounts in one image would be added without the user seeing
  // which: one code per import.
  if (uris.size() > 1) {
    return ReportUsage(ctx, "the image holds " + std::to_string(uris.size()) + " otpauth codes; give an image of one");
  }
  OtpAuthAccount account;
  std::string error;
  // The bad URI came out of the file, not from the command line, so this ends as a failed run and
  // not as a usage error like the one in RunAddUri.
  if (!ParseOtpAuthUri(reinterpret_cast<const char*>(uris[0]->data()), account, error)) {
    ctx.err << "error: the QR code's URI is refused: " << error << '\n';
    return kExitFailed;
  }
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  return AddParsed(ctx, key, account);
}

// The confirmation comes before the key is opened: a user who declines leaves the key untouched.
int RunDelete(Context& ctx) {
  std::vector<std::string> args = ctx.args;
  const bool force = TakeForce(args);
  AccountArgs account;
  bool ok = true;
  if (!TakeAccount(args, account, &ok) || !args.empty()) {
    return ReportUsage(ctx, "usage: vireo totp delete NAME [--issuer I] [--force]");
  }
  // Names the account in the question exactly as it will be deleted, for example "bob" of "Acme",
  // so that accounts sharing a name can be told apart.
  const std::string named = account.issuer.empty() ? "\"" + account.name + "\""
                                                   : "\"" + account.name + "\" of \"" + account.issuer + "\"";
  if (const int code = ConfirmLoss(ctx, force, "the account " + named + " and its secret, which cannot be read back");
      code != kExitOk) {
    return code;
  }
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  // Name and issuer together pick the account; without --issuer the empty issuer is sent.
  const uint32_t rc = key.Manager().OTPDeleteAccount(account.name.c_str(), account.issuer.c_str());
  if (rc != result::kOk) return ReportFailure(ctx, rc);
  return ReportDone(ctx, "deleted");
}

// With --force taken out nothing may remain, so a stray word, such as an account name meant for
// delete, stops the command before it can erase everything.
int RunReset(Context& ctx) {
  const bool force = TakeForce(ctx.args);
  if (!ctx.args.empty()) return ReportUsage(ctx, "usage: vireo totp reset [--force]");
  if (const int code =
          ConfirmLoss(ctx, force, "every one-time-password account stored on the key and their secrets, which cannot be read back");
      code != kExitOk) {
    return code;
  }
  ConnectedKey key;
  if (const int code = key.Open(ctx); code != kExitOk) return code;
  const uint32_t rc = key.Manager().OTPReset();
  if (rc != result::kOk) return ReportFailure(ctx, rc);
  return ReportDone(ctx, "every account erased");
}

// Shared by the option tables of code, add and delete, to keep their wording the same.
constexpr const char* kIssuer = "the account's issuer (default: none)";

const CommandRegistrar kList{
    "totp list", "", RunList,
    {.summary = "list the accounts stored in the key with their current codes",
     .items = {},
     .json = R"({"accounts":[{"issuer","name","code","isTotp","algorithm","period","digits","touch"}]})"}};
const CommandRegistrar kCode{
    "totp code", "NAME [--issuer I]", RunCode,
    {.summary = "print the code of one account (touch the key when the account asks for it)",
     .items = {{"NAME", "the account's name"}, {"--issuer", kIssuer}},
     .json = R"({"code":S})"}};
// These texts only describe the command; RunAdd does its own parsing. A new option or another
// accepted value has to be entered in both places.
const CommandRegistrar kAdd{
    "totp add", "NAME [--issuer I] [--hotp] [--sha256] [--period 30|60] [--digits 6|8] [--touch]", RunAdd,
    {.summary = "add an account; its Base32 secret is read as a secret, never from the command line",
     .items = {{"NAME", "the account's name"},
               {"--issuer", kIssuer},
               {"--hotp", "a counter-based account (default: time-based)"},
               {"--sha256", "HMAC-SHA256 (default: HMAC-SHA1)"},
               {"--period", "seconds per code of a time-based account (default 30)"},
               {"--digits", "the code's length (default 6)"},
               {"--touch", "the key asks for a touch before each code"}},
     .json = R"({"result":0,"issuer":S,"name":S})"}};
const CommandRegistrar kAddUri{
    "totp add-uri", "", RunAddUri,
    {.summary = "add the account of an otpauth:// URI read from standard input (without echo on a terminal)",
     .items = {},
     .json = R"({"result":0,"issuer":S,"name":S})"}};
const CommandRegistrar kImportQr{
    "totp import-qr", "FILE", RunImportQr,
    {.summary = "add the account of the otpauth QR code in an image",
     .items = {{"FILE", "an image holding one otpauth QR code"}},
     .json = R"({"result":0,"issuer":S,"name":S})"}};
const CommandRegistrar kDelete{
    "totp delete", "NAME [--issuer I] [--force]", RunDelete,
    {.summary = "delete one account",
     .items = {{"NAME", "the account's name"}, {"--issuer", kIssuer}, {"--force", "do not ask before deleting"}},
     .json = R"({"result":0})"}};
const CommandRegistrar kReset{
    "totp reset", "[--force]", RunReset,
    {.summary = "erase every account of the key", .items = {{"--force", "do not ask before erasing"}}, .json = R"({"result":0})"}};

}  // namespace
}  // namespace vireo::cli
