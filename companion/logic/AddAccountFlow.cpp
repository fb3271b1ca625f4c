/*
 * Turns what the user typed, chose or scanned into an account on the key and a matching record for
 * the list. Settings travel to list indexes through ListsFor and back through SettingsFrom. A
 * typed secret passes PrepareAccountSecret, whose verdict feeds PlanAdd; AddAccountToKey then does
 * the device work. ImportFromScan is the other way in and yields the same kind of name, secret and
 * settings. The functions share no state: results go back through return values and reference
 * parameters.
 */
#include "companion/logic/AddAccountFlow.h"

#include <cstring>
#include <vector>

#include "companion/logic/HotpFlow.h"
#include "support/OtpAuthUri.h"

namespace vireo::lumo {

// TOTP with SHA256, 60 s and 8 digits gives index 1 in all four lists. HOTP always gets period
// index 0, since its period of 1 is no list entry.
AdvancedLists ListsFor(const AdvancedSettings& settings) {
  AdvancedLists lists;
  lists.type = settings.isTotp == 1 ? 1 : 0;
  lists.periodEnabled = settings.isTotp == 1;
  lists.algorithm = settings.algorithm == 2 ? 1 : 0;
  lists.period = settings.period == 30 || settings.isTotp != 1 ? 0 : 1;
  lists.digits = settings.digits == 6 ? 0 : 1;
  return lists;
}

AdvancedSettings SettingsFrom(const AdvancedLists& lists) {
  AdvancedSettings settings;
  settings.isTotp = lists.type == 1 ? 1 : 0;
  settings.algorithm = lists.algorithm == 1 ? 2 : 1;
  // The period list counts for TOTP alone; HOTP gets 1 whatever index is still chosen there.
  settings.period = settings.isTotp == 1 ? (lists.period == 1 ? 60 : 30) : 1;
  settings.digits = lists.digits == 1 ? 8 : 6;
  return settings;
}

// The period index is left as it was, so going to HOTP and back to TOTP keeps the user's choice.
void ChooseType(AdvancedLists& lists, int type) {
  lists.type = type == 1 ? 1 : 0;
  lists.periodEnabled = lists.type == 1;
}

bool PrepareAccountSecret(std::string_view typed, SecretBytes& secret) {
  // Clearing drops a secret left from an earlier call, so a refused text leaves nothing behind
  // here.
  if (typed.size() < 2) {
    secret.Clear();
    return false;
  }
  // The first byte is read only after preparation succeeded; a zero there means an empty text,
  // which is refused as well.
  return PrepareBase32Secret(typed, secret) && secret.data()[0] != 0;
}

// The order matters: an empty name does nothing even when the secret is bad, and the overwrite
// question comes up only for a valid secret.
AddStep PlanAdd(std::string_view name, bool secretOk, bool alreadyListed) {
  if (name.empty()) return AddStep::Nothing;
  if (!secretOk) return AddStep::InvalidSecret;
  return alreadyListed ? AddStep::AskOverwrite : AddStep::Add;
}

uint32_t AddAccountToKey(IOtpAccess& otp, KeyHandle handle, const std::string& name, const std::string& issuer,
                         const SecretBytes& secret, const AdvancedSettings& settings, bool touch,
                         OTPAccount& account) {
  // The secret goes over without a length, so it must be zero-terminated. On failure `account`
  // keeps its old content.
  const uint32_t result =
      otp.AddAccount(handle, name.c_str(), issuer.c_str(), reinterpret_cast<const char*>(secret.data()),
                     settings.isTotp, settings.algorithm, static_cast<uint32_t>(settings.period), settings.digits,
                     touch ? 1 : 0);
  if (result != 0) return result;
  account = OTPAccount{};
  // Copying one byte less than the field leaves the last byte of the fresh record as terminator;
  // longer names are cut.
  std::strncpy(account.name, name.c_str(), sizeof account.name - 1);
  std::strncpy(account.issuer, issuer.c_str(), sizeof account.issuer - 1);
  // A touch account's code waits for the button, and a counter-based code
  // would spend a counter value nobody sees: both show the placeholder
  // until a double click.
  if (!touch && settings.isTotp == 1) {
    char code[kAccountCodeField] = {};
    // A failed refresh does not fail the add, because the account is already on the key; the
    // record then just has no code.
    if (otp.RefreshTotp(handle, account.name, account.issuer, static_cast<uint32_t>(settings.period), code,
                        sizeof code) == 0) {
      std::memcpy(account.code, code, sizeof account.code);
    }
  }
  account.isTotp = settings.isTotp;
  account.algorithm = settings.algorithm;
  account.period = settings.period;
  account.digits = settings.digits;
  account.touch = touch ? 1 : 0;
  return 0;
}

namespace {
bool IsOtpAuth(const SecretBytes& text) {
  static constexpr char kScheme[] = "otpauth://";
  const auto* bytes = reinterpret_cast<const char*>(text.data());
  const size_t length = strnlen(bytes, text.size());
  if (length < sizeof kScheme - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kScheme; ++i) {
    char c = bytes[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}
}  // namespace

QrImport ImportFromScan(const QrScanResult& scan) {
  QrImport import;
  // A failure without a message falls through and ends as "no QR code" below.
  if (scan.outcome == QrScanOutcome::Failed && !scan.message.empty()) {
    import.message = scan.message;
    return import;
  }
  // Codes of other kinds are passed over, so one account code beside a web link still imports. The
  // pointers refer into `scan`, which outlives them.
  std::vector<const SecretBytes*> uris;
  for (const SecretBytes& text : scan.texts) {
    if (IsOtpAuth(text)) uris.push_back(&text);
  }
  if (scan.outcome != QrScanOutcome::Found || uris.empty()) {
    import.message = kNoQrCodeText;
    return import;
  }
  // Which of several accounts the user meant cannot be told.
  if (uris.size() > 1) {
    import.message = kSeveralQrCodesText;
    return import;
  }
  const SecretBytes& uri = *uris.front();
  OtpAuthAccount account;
  std::string error;
  const auto* text = reinterpret_cast<const char*>(uri.data());
  // strnlen bounds the text by its buffer even if it has no terminator.
  if (!ParseOtpAuthUri(std::string_view(text, strnlen(text, uri.size())), account, error)) {
    import.message = kQrRefusedPrefix + error;
    return import;
  }
  import.ok = true;
  import.issuer = account.issuer;
  import.name = account.name;
  import.secret.Assign(account.secret.data(), account.secret.size());
  import.settings.isTotp = account.isTotp ? 1 : 0;
  import.settings.algorithm = account.algorithm;
  import.settings.digits = account.digits;
  import.settings.period = account.isTotp ? account.period : 1;
  return import;
}

}  // namespace vireo::lumo
