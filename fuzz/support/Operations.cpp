/*
 * Runs single operations of the programs against a device interface and checks what they hand
 * back. Operations() pairs a name with a function that derives its arguments from a variant byte,
 * makes the call and returns its result. An error result is an ordinary outcome; a run ends early
 * when Require finds an output that breaks its promise. Outputs are often filled with markers
 * beforehand, so that a value left unset is noticed. KindOfInput and InputSelectorOf convert
 * between an input's selector byte and the kind of key, and must agree.
 */
#include "fuzz/support/Operations.h"

#include <cstring>
#include <memory>

#include "ctap/AuthenticatorConfig.h"
#include "ctap/AuthenticatorInfo.h"
#include "ctap/BioEnrollment.h"
#include "ctap/ClientPin.h"
#include "ctap/CredentialManagement.h"
#include "device/DevInfo.h"
#include "fuzz/support/FuzzInput.h"
#include "mgmt/AccountRecord.h"
#include "mgmt/AccountStore.h"
#include "mgmt/HotpSlot.h"
#include "mgmt/Identity.h"
#include "mgmt/LegacyFingerprint.h"
#include "mgmt/VendorCommand.h"
#include "support/Result.h"

namespace vireo::fuzz {
namespace {

// The length leaves out the terminating zero, as the PIN calls take text and length separately.
uint32_t PinLength(const char* pin) { return static_cast<uint32_t>(std::strlen(pin)); }

bool Terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// The count is checked before the loop because it is the bound for indexing the entries. Callers
// run this after failures too, so even a failed listing must leave a list that can be read.
void CheckList(const EnrollmentList& list) {
  Require(list.count <= kMaxEnrollments, "a fingerprint list over 30 entries");
  for (uint32_t i = 0; i < list.count; ++i) {
    Require(Terminated(list.entries[i].name, kEnrollmentNameField), "a fingerprint name without its end");
  }
}

// Holds for an identity in any state, including one that a failed read left partly filled or still
// zeroed.
void CheckDevInfo(const FidoDevInfo& info) {
  // Strictly less than the field size, which leaves room for the terminating zero.
  Require(info.serialLength >= 0 && static_cast<size_t>(info.serialLength) < kSerialField,
          "a serial longer than its field");
  Require(Terminated(info.serial, kSerialField), "a serial without its end");
  Require(Terminated(info.path, sizeof info.path), "a path without its end");
  // Must come before the loop, which trusts this count as an index bound.
  Require(info.fingerprintCount <= kMaxEnrollments, "a fingerprint count over 30");
  for (uint32_t i = 0; i < info.fingerprintCount; ++i) {
    Require(Terminated(info.fingerprints[i].name, kEnrollmentNameField), "a fingerprint name without its end");
  }
  Require(info.alwaysUvState == 0 || info.alwaysUvState == 0x80 || info.alwaysUvState == 0x81,
          "an alwaysUv state outside its values");
}

// The structure starts zeroed and is checked before the result is looked at, so an early failure
// has to leave it well formed as well.
uint32_t DevInfo(IDeviceIo& io, Program program) {
  FidoDevInfo info{};
  const uint32_t rc = FidoGetDevInfo(io, program, &info);
  CheckDevInfo(info);
  return rc;
}

// The caller's buffer holds exactly `capacity` bytes, so that a write past
// it is caught by the address sanitizer.
uint32_t PinToken(IDeviceIo& io, uint8_t variant, bool withPermissions) {
  // Variant 0 offers the full token room. Others give 0 to 39 bytes, which covers sizes below, at
  // and above 16 and 32: variant 50 gives 10, and variant 40 gives 0.
  const uint32_t capacity = variant == 0 ? kMaxPinTokenLength : variant % 40u;
  std::unique_ptr<uint8_t[]> token(new uint8_t[capacity]);
  uint32_t length = capacity;
  const uint32_t rc =
      withPermissions ? FidoGetPinTokenWithPermissions(io, kScriptPin, PinLength(kScriptPin), token.get(), &length)
                      : FidoGetPinToken(io, kScriptPin, PinLength(kScriptPin), token.get(), &length);
  if (rc == result::kOk) {
    Require(length <= capacity, "a token longer than the caller's buffer");
    Require(length == 16 || length == 32, "a token of neither 16 nor 32 bytes");
  }
  // The token's own length comes back with 0x1000 (a transport's 0x1000 leaves it as it was).
  if (rc == result::kBufferTooSmall && length != capacity) {
    // A changed length has to be the size that did not fit. With a capacity of 10, a refusal that
    // reports 16 is accepted and one that reports 8 is not.
    Require(length > capacity, "a too-small buffer refused without cause");
  }
  return rc;
}

// Odd variants send a 32-byte token; even ones send none, as a null pointer with length 0.
uint32_t ToggleAlwaysUv(IDeviceIo& io, uint8_t variant) {
  uint8_t token[32];
  std::memset(token, 0x5A, sizeof token);
  return FidoToggleAlwaysUv(io, (variant & 1) ? token : nullptr, (variant & 1) ? sizeof token : 0);
}

// The low part of the range picks a length from 6 to 16 and the top bit leaves the token out.
// Variant 0x85 is 133, and 133 % 11 is 1, so it asks for length 7 without a token.
uint32_t SetMinPinLength(IDeviceIo& io, uint8_t variant) {
  uint8_t token[32];
  std::memset(token, 0x5A, sizeof token);
  const uint8_t length = static_cast<uint8_t>(6 + variant % 11);
  return FidoSetMinPinLength(io, length, (variant & 0x80) ? nullptr : token, (variant & 0x80) ? 0 : sizeof token);
}

// Asks for 32 bytes at variant 0 and otherwise for as many as the variant says, so the count is
// never 0. The buffer has exactly that size, which exposes a write past it.
uint32_t Random(IDeviceIo& io, uint8_t variant) {
  const uint32_t n = variant == 0 ? 32 : variant;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[n]);
  return FidoGetRandom(io, bytes.get(), n);
}

// The modulus keeps the length within the record. Rising byte values make the content the same on
// each run.
uint32_t AccountWrite(IDeviceIo& io, uint8_t variant) {
  uint8_t record[vendor::kMaxSealedPlaintext];
  for (size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<uint8_t>(i);
  const uint32_t length = variant == 0 ? 40 : variant % (vendor::kMaxSealedPlaintext + 1);
  return SealedAccountWrite(io, record, length);
}

// The secret goes as its 32 characters of text, without the terminating zero. Odd variants pass 8
// as the last argument and even ones 6.
uint32_t HotpWrite(IDeviceIo& io, uint8_t variant) {
  static constexpr char kSecret[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  return OTPWriteHotp(io, kSecret, static_cast<uint32_t>(std::strlen(kSecret)), (variant & 1) ? 8 : 6);
}

uint32_t LegacyList(IDeviceIo& io, uint8_t) {
  EnrollmentList list;
  // The result waits until the list has been checked, because the check applies to failures too.
  const uint32_t rc = FidoFpListLegacy(io, &list);
  CheckList(list);
  return rc;
}

uint32_t ReadSerial(IDeviceIo& io, uint8_t) {
  FidoDevInfo info{};
  const uint32_t rc = FidoReadSerial(io, info);
  CheckDevInfo(info);
  return rc;
}

// The point's content is not checked; the call is run for its handling of the replies and of a
// buffer of exactly the point's length.
uint32_t AgreementPoint(IDeviceIo& io, uint8_t) {
  uint8_t point[vendor::kAgreementPointLength];
  return OTPGetKeyAgreement(io, point);
}

uint32_t GenerateSeed(IDeviceIo& io, uint8_t) {
  char text[kSeedTextLength + 1];
  // Filled with a nonzero byte, so that the zero required at the end can only have been written by
  // the call.
  std::memset(text, 0x7F, sizeof text);
  uint32_t length = 0;
  const uint32_t rc = OTPGenerateSeed(io, text, &length);
  if (rc == result::kOk) {
    Require(length == kSeedTextLength && text[kSeedTextLength] == '\0', "a seed text of the wrong length");
  }
  return rc;
}

// What every account read from a key must be: terminated texts within
// their rooms, a printable code, the flags the record form allows.
void CheckAccount(const OTPAccount& a) {
  // This check must stay first: the loop over the code below runs until it meets a zero byte.
  Require(Terminated(a.name, kAccountNameField) && Terminated(a.issuer, kAccountIssuerField) &&
              Terminated(a.code, kAccountCodeField),
          "an account text without its end");
  // Accepts 0x21 to 0x7E, so a space is refused. An empty code passes.
  for (const char* c = a.code; *c != '\0'; ++c) Require(*c > 0x20 && *c < 0x7F, "a code character not printable");
  Require(a.isTotp == 0 || a.isTotp == 1, "an account type outside 0..1");
  Require(a.algorithm == 1 || a.algorithm == 2, "an account algorithm outside 1..2");
}

// variant 0: the list; 1: only the count (no list).
uint32_t ListAccounts(IDeviceIo& io, uint8_t variant) {
  // A marker for a count that was never written. Even a failed listing has to replace it.
  uint32_t count = 0xFFFFFFFF;
  if (variant & 1) {
    const uint32_t rc = OTPEnumAccount(io, nullptr, &count);
    Require(count != 0xFFFFFFFF, "a listing that left the count unset");
    return rc;
  }
  auto list = std::make_unique<OTPAccountList>();
  // An untouched list would keep -1 and fail the range check below, so the call must set the count
  // on failure as well.
  list->count = -1;
  const uint32_t rc = OTPEnumAccount(io, list.get(), &count);
  Require(list->count >= 0 && static_cast<uint32_t>(list->count) <= kMaxAccounts, "a list count outside 0..150");
  // Both counts describe the same listing and must agree, whatever the result.
  Require(static_cast<uint32_t>(list->count) == count, "a list count unlike the count returned");
  for (int32_t i = 0; i < list->count; ++i) CheckAccount(list->accounts[i]);
  return rc;
}

// The accounts the recorder puts on the virtual key (fuzz/support/Operations.h).
uint32_t AddAccount(IDeviceIo& io, uint8_t variant) {
  // Odd variants use the overload with one more number and a secret in hexadecimal digits; even
  // ones use the overload that takes Base32 text.
  if (variant & 1) {
    return OTPAddAccount(io, kScriptAccountName, kScriptIssuer, "3132333435363738393031323334353637383930", 1, 1, 1,
                         30, 6, 0);
  }
  return OTPAddAccount(io, kScriptAccountName, kScriptIssuer, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 1, 1, 30, 6, 0);
}

// The code of a time-based (totp) or counter-based account, into a buffer
// of exactly the capacity that the variant names (0: room enough).
uint32_t AccountCode(IDeviceIo& io, uint8_t variant, bool totp) {
  // Sizes run from 1 to kAccountCodeField and never reach 0, because the terminating zero needs a
  // place even when no code fits. Variant 1 gives 2 bytes.
  const uint32_t capacity = static_cast<uint32_t>(variant == 0 ? kAccountCodeField : 1 + variant % kAccountCodeField);
  std::unique_ptr<char[]> code(new char[capacity]);
  // The filler contains no zero, so the end found below must come from the call. It also lies
  // outside the printable range, so filler left inside a code is noticed.
  std::memset(code.get(), 0x7F, capacity);
  const uint32_t rc = totp ? OTPRefreshToken(io, kScriptAccountName, kScriptIssuer, 30, code.get(), capacity)
                           : OTPRefreshToken(io, kScriptCounterAccountName, kScriptIssuer, code.get(), capacity);
  // Required after failures too, and needed before the loop below, which stops at the zero byte.
  Require(std::memchr(code.get(), '\0', capacity) != nullptr, "a code left without its end");
  if (rc == result::kOk) {
    for (const char* c = code.get(); *c != '\0'; ++c) Require(*c > 0x20 && *c < 0x7F, "a code character not printable");
  }
  return rc;
}

// A token of the caller's, for the operations that authenticate with one.
const uint8_t* ScriptToken() {
  // Static, so the pointer returned stays valid after the function ends. Callers pass the length
  // 32 themselves and must keep it in step with this array.
  static const uint8_t token[32] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                    0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                    0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  return token;
}

// The UV tokens, into a buffer of exactly the capacity the variant names.
enum class UvTokenKind { BioEnroll, Uv, VerifyWithPermissions, VerifyWithout };

// One body for the four ways to get a token by user verification, so that they share the same
// buffer sizes and the same checks on success.
uint32_t UvToken(IDeviceIo& io, uint8_t variant, UvTokenKind kind) {
  const uint32_t capacity = variant == 0 ? kMaxPinTokenLength : variant % 40u;
  std::unique_ptr<uint8_t[]> token(new uint8_t[capacity == 0 ? 1 : capacity]);
  uint32_t length = capacity;
  // Just a place for the verify calls to write to; its value is not checked afterwards.
  uint32_t retries = 0xFFFFFFFF;
  uint32_t rc = 0;
  // A new kind needs a case here: without one no call is made and rc stays 0.
  switch (kind) {
    case UvTokenKind::BioEnroll: rc = FidoGetBioEnrollToken(io, token.get(), &length); break;
    case UvTokenKind::Uv: rc = FidoGetUvToken(io, token.get(), &length); break;
    case UvTokenKind::VerifyWithPermissions:
      rc = FidoBioVerify(io, UvTokenForm::WithPermissions, token.get(), &length, &retries);
      break;
    case UvTokenKind::VerifyWithout:
      rc = FidoBioVerify(io, UvTokenForm::WithoutPermissions, token.get(), &length, &retries);
      break;
  }
  if (rc == result::kOk) {
    Require(length <= capacity, "a token longer than the caller's buffer");
    Require(length == 16 || length == 32, "a token of neither 16 nor 32 bytes");
  }
  return rc;
}

// An odd variant passes a null token together with the length 32, whereas the other operations
// that leave a token out pass length 0.
uint32_t BioEnroll(IDeviceIo& io, uint8_t variant) {
  EnrollmentControl control;
  uint8_t templateId = 0;
  return FidoBioEnroll(io, (variant & 1) ? nullptr : ScriptToken(), 32, control, &templateId);
}

// The list is checked before the result is returned, so a failed enumeration must also leave a
// valid count and terminated names.
uint32_t BioEnumerate(IDeviceIo& io, uint8_t) {
  EnrollmentList list;
  const uint32_t rc = FidoBioEnumerate(io, ScriptToken(), 32, &list);
  CheckList(list);
  return rc;
}

// What the programs do before every credential management command: the
// form from getInfo, then the token for it by the script PIN.
uint32_t CredentialsStart(IDeviceIo& io, CredentialManagementForm& form, uint8_t token[kMaxPinTokenLength],
                          uint32_t& tokenLength) {
  // The form has to be known first, since the token request below takes it as an argument. If this
  // fails, no token is requested and the caller stops as well.
  uint32_t rc = FidoCredentialManagementForm(io, &form);
  if (rc != result::kOk) return rc;
  // Goes in as the room in the buffer and comes back as the token's length, which callers pass on
  // with the token.
  tokenLength = kMaxPinTokenLength;
  rc = FidoGetCredentialManagementToken(io, form, kScriptPin, PinLength(kScriptPin), token, &tokenLength);
  // A success must give at least one byte and no more than the buffer holds; after a failure the
  // length is not looked at.
  Require(rc != result::kOk || (tokenLength > 0 && tokenLength <= kMaxPinTokenLength), "a token beyond its buffer");
  return rc;
}

// Gets the form and token first and ends there if either fails, so the listing always has a token
// obtained in the same run.
uint32_t CredentialsList(IDeviceIo& io, uint8_t) {
  CredentialManagementForm form = CredentialManagementForm::None;
  uint8_t token[kMaxPinTokenLength] = {};
  uint32_t tokenLength = 0;
  uint32_t rc = CredentialsStart(io, form, token, tokenLength);
  if (rc != result::kOk) return rc;
  PasskeyList list;
  rc = FidoCredentialsList(io, form, token, tokenLength, &list);
  // Checked whether or not the listing succeeded: entries gathered before a failure must keep the
  // limits too.
  Require(list.credentials.size() <= kMaxListedCredentials, "a credential list over its limit");
  for (const PasskeyCredential& c : list.credentials) {
    Require(!c.credentialId.empty() && c.credentialId.size() <= kMaxCredentialIdLength,
            "a credential id outside its lengths");
  }
  return rc;
}

// Deletes or renames one credential after the same start as the listing. Both use a fixed id of 32
// bytes of 0x01, so whether it matches anything depends on the replies.
uint32_t CredentialsChange(IDeviceIo& io, bool rename) {
  CredentialManagementForm form = CredentialManagementForm::None;
  uint8_t token[kMaxPinTokenLength] = {};
  uint32_t tokenLength = 0;
  const uint32_t rc = CredentialsStart(io, form, token, tokenLength);
  if (rc != result::kOk) return rc;
  const std::vector<uint8_t> id(32, 0x01);
  if (rename) return FidoCredentialUpdateUser(io, form, token, tokenLength, id, {0x01, 0x01}, "alice", "Alice");
  return FidoCredentialDelete(io, form, token, tokenLength, id);
}

// The low bit of the variant chooses between 1 and 2 as the number passed to the call.
uint32_t BioCancel(IDeviceIo& io, uint8_t variant) {
  EnrollmentControl control;
  return FidoBioCancel(io, 1 + (variant & 1), control);
}

uint32_t LegacyFpInfo(IDeviceIo& io, uint8_t) {
  LegacyFingerprintInfo info;
  return FidoLegacyFpGetInfo(io, &info);
}

// The name is four bytes without a terminating zero, so its size is the text length. Odd variants
// add the script token; even ones pass null and 0.
uint32_t LegacyFpEnroll(IDeviceIo& io, uint8_t variant) {
  static constexpr uint8_t kName[] = {'L', 'e', 'f', 't'};
  return FidoLegacyFpEnroll(io, 2, kName, sizeof kName, (variant & 1) ? ScriptToken() : nullptr,
                            (variant & 1) ? 32 : 0);
}

// Returns the probe's answer converted to an unsigned number, not a result code, so it must not be
// compared with result::kOk.
uint32_t ProbeFido21(IDeviceIo& io, uint8_t) {
  const int32_t type = FidoProbeFido21(io);
  Require(type == kProbeFailed || type == kProbeNotFido21 || type == kProbeFido21, "a probe result outside 0..2");
  return static_cast<uint32_t>(type);
}

}  // namespace

// Any byte is accepted, as just the remainder by 3 counts: 7 leaves 1 and gives FeatureReport.
DeviceKind KindOfInput(uint8_t selector) {
  switch (selector % 3) {
    case 0: return DeviceKind::Ctaphid;
    case 1: return DeviceKind::FeatureReport;
    default: return DeviceKind::Reader;
  }
}

// Gives the smallest selector that KindOfInput turns back into the same kind. A change to either
// mapping needs the matching change in the other.
uint8_t InputSelectorOf(DeviceKind kind) {
  return kind == DeviceKind::Ctaphid ? 0 : kind == DeviceKind::FeatureReport ? 1 : 2;
}

// The operations harness picks an entry by a byte modulo the table size, so inserting, removing or
// moving one changes what existing inputs run. The table is built on the first call and lives
// until the program ends.
const std::vector<FuzzOperation>& Operations() {
  static const std::vector<FuzzOperation> operations = {
      {"devinfo-tool", [](IDeviceIo& io, uint8_t) { return DevInfo(io, Program::Tool); }},
      {"devinfo-companion", [](IDeviceIo& io, uint8_t) { return DevInfo(io, Program::Companion); }},
      {"probe-fido21", ProbeFido21},
      {"reset", [](IDeviceIo& io, uint8_t) { return FidoReset(io); }},
      {"set-pin", [](IDeviceIo& io, uint8_t) { return FidoSetPin(io, kScriptPin, PinLength(kScriptPin)); }},
      {"change-pin",
       [](IDeviceIo& io, uint8_t) {
         return FidoChangePin(io, kScriptPin, PinLength(kScriptPin), kScriptNewPin, PinLength(kScriptNewPin));
       }},
      {"pin-token", [](IDeviceIo& io, uint8_t variant) { return PinToken(io, variant, false); }},
      {"pin-token-permissions", [](IDeviceIo& io, uint8_t variant) { return PinToken(io, variant, true); }},
      {"toggle-always-uv", ToggleAlwaysUv},
      {"set-min-pin-length", SetMinPinLength},
      {"random", Random},
      {"account-write", AccountWrite},
      {"hotp-write", HotpWrite},
      {"hotp-delete", [](IDeviceIo& io, uint8_t) { return OTPDeleteHotp(io); }},
      {"legacy-list", LegacyList},
      {"features", [](IDeviceIo& io, uint8_t variant) {
         // Each of the two low bits switches one feature argument to 0: variant 0 gives 1 and 1,
         // variant 2 gives 1 and 0, and variant 3 gives 0 and 0.
         return FidoSetFeatures(io, static_cast<uint8_t>(variant & 1 ? 0 : 1), static_cast<uint8_t>(variant & 2 ? 0 : 1));
       }},
      {"read-serial", ReadSerial},
      {"agreement-point", AgreementPoint},
      {"generate-seed", GenerateSeed},
      {"auto-enter", [](IDeviceIo& io, uint8_t variant) { return FidoEnableAutoEnter(io, variant & 1); }},
      {"numeric-keypad", [](IDeviceIo& io, uint8_t variant) { return FidoSetNumericKeypad(io, variant & 1); }},
      {"account-list", ListAccounts},
      {"account-add", AddAccount},
      {"account-delete",
       [](IDeviceIo& io, uint8_t) { return OTPDeleteAccount(io, kScriptAccountName, kScriptIssuer); }},
      {"account-code-totp", [](IDeviceIo& io, uint8_t variant) { return AccountCode(io, variant, true); }},
      {"account-code-hotp", [](IDeviceIo& io, uint8_t variant) { return AccountCode(io, variant, false); }},
      {"account-reset", [](IDeviceIo& io, uint8_t) { return OTPReset(io); }},
      {"bio-enroll-token", [](IDeviceIo& io, uint8_t v) { return UvToken(io, v, UvTokenKind::BioEnroll); }},
      {"uv-token", [](IDeviceIo& io, uint8_t v) { return UvToken(io, v, UvTokenKind::Uv); }},
      {"bio-verify", [](IDeviceIo& io, uint8_t v) { return UvToken(io, v, UvTokenKind::VerifyWithPermissions); }},
      {"bio-verify-without-permissions",
       [](IDeviceIo& io, uint8_t v) { return UvToken(io, v, UvTokenKind::VerifyWithout); }},
      {"bio-get-info", [](IDeviceIo& io, uint8_t) {
         // Needed as the place for the call's output; the number itself is not checked.
         uint32_t retries = 0;
         return FidoBioGetInfo(io, &retries);
       }},
      {"bio-enroll", BioEnroll},
      {"bio-enumerate", BioEnumerate},
      {"bio-set-name", [](IDeviceIo& io, uint8_t) {
         // An array of bytes, not a string, so sizeof gives 4 with no terminating zero counted.
         static constexpr uint8_t kName[] = {'L', 'e', 'f', 't'};
         return FidoBioSetName(io, 1, kName, sizeof kName, ScriptToken(), 32);
       }},
      {"bio-remove", [](IDeviceIo& io, uint8_t) { return FidoBioRemove(io, 1, ScriptToken(), 32); }},
      {"bio-cancel", BioCancel},
      {"legacy-fp-info", LegacyFpInfo},
      {"legacy-fp-verify", [](IDeviceIo& io, uint8_t) {
         uint32_t retries = 0;
         return FidoLegacyFpVerify(io, &retries);
       }},
      {"legacy-fp-enroll", LegacyFpEnroll},
      {"legacy-fp-set-name", [](IDeviceIo& io, uint8_t) {
         static constexpr uint8_t kName[] = {'L', 'e', 'f', 't'};
         return FidoLegacyFpSetName(io, 1, kName, sizeof kName);
       }},
      {"legacy-fp-remove", [](IDeviceIo& io, uint8_t variant) {
         // The pointer and the length follow the same bit, so a missing token always comes with
         // length 0.
         return FidoLegacyFpRemove(io, 1, (variant & 1) ? ScriptToken() : nullptr, (variant & 1) ? 32 : 0);
       }},
      {"credentials-form", [](IDeviceIo& io, uint8_t) {
         // Runs the first step of CredentialsStart alone, so the form is read without a token
         // request after it.
         CredentialManagementForm form = CredentialManagementForm::None;
         return FidoCredentialManagementForm(io, &form);
       }},
      {"credentials-list", CredentialsList},
      {"credentials-delete", [](IDeviceIo& io, uint8_t) { return CredentialsChange(io, false); }},
      {"credentials-rename", [](IDeviceIo& io, uint8_t) { return CredentialsChange(io, true); }},
  };
  return operations;
}

}  // namespace vireo::fuzz
