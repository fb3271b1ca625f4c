/*
 * Handles CTAP2 requests for a virtual key: it answers getInfo, clientPIN, reset and
 * authenticatorConfig itself and passes the credential commands on to their own functions.
 * HandleCtap2 filters the command byte and builds one Ctap2Command per request, which parses the
 * CBOR and works on the key's state. The token requests and PIN changes follow one path: check the
 * parameters, check that tries are left, derive a shared secret with Decapsulate, then verify.
 * IssueToken stores the resulting token and its permissions in the session, where
 * Ctap2TokenAuthenticates later checks requests against them. The retry counters and the
 * key-agreement pair carry over from one request to the next.
 */
#include "virtualkey/Ctap2Authenticator.h"

#include <cbor.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "virtualkey/Ctap2Cbor.h"
#include "virtualkey/Ctap2Credentials.h"
#include "virtualkey/Ctap2Crypto.h"
#include "virtualkey/KeyState.h"

namespace vireo::vk {
namespace {

constexpr uint8_t kCmdGetInfo = 0x04;
constexpr uint8_t kCmdClientPin = 0x06;
constexpr uint8_t kCmdReset = 0x07;
constexpr uint8_t kCmdConfig = 0x0D;

// authenticatorClientPIN request keys.
constexpr uint64_t kPinUvAuthProtocol = 0x01;
constexpr uint64_t kSubCommand = 0x02;
constexpr uint64_t kKeyAgreement = 0x03;
constexpr uint64_t kPinUvAuthParam = 0x04;
constexpr uint64_t kNewPinEnc = 0x05;
constexpr uint64_t kPinHashEnc = 0x06;
constexpr uint64_t kPermissions = 0x09;
constexpr uint64_t kRpId = 0x0A;

// clientPIN subcommands.
constexpr uint64_t kGetPinRetries = 0x01;
constexpr uint64_t kGetKeyAgreement = 0x02;
constexpr uint64_t kSetPin = 0x03;
constexpr uint64_t kChangePin = 0x04;
constexpr uint64_t kGetPinToken = 0x05;
constexpr uint64_t kGetTokenUsingUv = 0x06;
constexpr uint64_t kGetUvRetries = 0x07;
constexpr uint64_t kGetTokenUsingPin = 0x09;

// authenticatorConfig request keys and subcommands.
constexpr uint64_t kConfigSubCommand = 0x01;
constexpr uint64_t kConfigSubCommandParams = 0x02;
constexpr uint64_t kConfigPinUvAuthProtocol = 0x03;
constexpr uint64_t kConfigPinUvAuthParam = 0x04;
constexpr uint64_t kToggleAlwaysUv = 0x02;
constexpr uint64_t kSetMinPinLength = 0x03;

constexpr uint64_t kProtocolOne = 1;
constexpr size_t kTokenLength = 32;
// Wrong PINs in a row that the session takes before CheckPinUsable refuses further tries, even
// while the retry counter is above zero.
constexpr uint8_t kConsecutiveFailuresBeforePowerCycle = 3;
constexpr size_t kPaddedPinLength = 64;
// One less than the padded block, so a valid PIN leaves at least one zero byte of padding.
constexpr size_t kMaxPinBytes = 63;
constexpr int64_t kCoseKtyEc2 = 2;
constexpr int64_t kCoseAlgEcdhEsHkdf256 = -25;
constexpr int64_t kCoseCrvP256 = 1;
// The low six bits. Higher bits in a permissions value are masked off, so 0xC1 counts as 0x01.
constexpr uint8_t kDefinedPermissions = 0x3F;

Ctap2Reply Status(uint8_t u1Status) { return Ctap2Reply{u1Status, {}}; }
Ctap2Reply Ok(std::vector<uint8_t> cbor = {}) { return Ctap2Reply{ctap2::kOk, std::move(cbor)}; }

// The number of code points of a UTF-8 PIN; nothing when the bytes are not
// UTF-8 or hold a zero byte (neither can be typed as a PIN).
std::optional<size_t> PinCodePoints(std::span<const uint8_t> pin) {
  // Walks the bytes one character at a time: the lead byte gives the length, the following bytes
  // add six bits each. For example C3 A9 starts with 0x03, becomes (0x03 << 6) | 0x29 = 0xE9, and
  // counts as one code point although it takes two bytes.
  size_t count = 0;
  for (size_t i = 0; i < pin.size();) {
    const uint8_t lead = pin[i];
    size_t length = 0;
    uint32_t codePoint = 0;
    if (lead == 0) return std::nullopt;
    if (lead < 0x80) {
      length = 1;
      codePoint = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      codePoint = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      codePoint = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      codePoint = lead & 0x07u;
    } else {
      // A continuation byte (0x80 to 0xBF) cannot start a character, and 0xF8 and above are no
      // UTF-8 lead bytes.
      return std::nullopt;
    }
    // The character must fit in what is left; without this test the loop below would read past the
    // end of the PIN.
    if (pin.size() - i < length) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      if ((pin[i + k] & 0xC0) != 0x80) return std::nullopt;
      codePoint = (codePoint << 6) | (pin[i + k] & 0x3Fu);
    }
    // Indexed by the length in bytes: the smallest code point that needs that many. C0 AF decodes
    // to 0x2F, which is below 0x80 and would fit in one byte, so it is refused.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return std::nullopt;  // overlong forms, surrogates, beyond Unicode
    }
    i += length;
    ++count;
  }
  return count;
}

// Keeps the first 16 of the 32 bytes of the SHA-256 digest, the form in which the PIN is stored
// and compared. The full digest is wiped before returning, so that no second copy stays on the
// stack.
std::array<uint8_t, 16> PinHash(std::span<const uint8_t> pin) {
  auto digest = pinproto::Sha256Of(pin);
  std::array<uint8_t, 16> left{};
  std::copy(digest.begin(), digest.begin() + 16, left.begin());
  Ctap2Wipe(digest.data(), digest.size());
  return left;
}

bool HasFingerprintSensor(const KeyPreset& preset) { return preset.capabilities.fingerprint; }

}  // namespace

bool Ctap2Authenticator::IsCtap21Key(const KeyPreset& preset) {
  // CTAP 2.1 arrived with firmware 2.1; every later model has it.
  const FirmwareVersion& fw = preset.firmware;
  // The minor number counts only for major version 2: 2.0 gives false and 2.1 true, while 3.0
  // gives true although its minor number is 0.
  return fw.u1Major > 2 || (fw.u1Major == 2 && fw.u1Minor >= 1);
}

// True when pinUvAuthParam is a valid authentication value over the message under the session's
// current token and that token carries the wanted permission. Both are needed: a right value made
// with a token of lesser rights is still refused.
bool Ctap2TokenAuthenticates(const Ctap2Session& session, std::span<const uint8_t> message,
                             std::span<const uint8_t> pinUvAuthParam, uint8_t u1Permission) {
  // Before the first token is issued, and after ResetToken, no request can authenticate.
  if (session.pinUvAuthToken.empty()) return false;
  const std::span<const uint8_t> token(session.pinUvAuthToken.data(), session.pinUvAuthToken.size());
  if (!pinproto::Verify(token, message, pinUvAuthParam)) return false;
  // Every wanted bit must be set. A token with 0x05 passes for 0x04, but not for 0x06, because bit
  // 0x02 is missing.
  return (session.u1TokenPermissions & u1Permission) == u1Permission;
}

// One command being handled: the key's state and the helpers that every
// subcommand shares.
class Ctap2Command {
 public:
  // Keeps references to the module and the context, so the object must not outlive the HandleCtap2
  // call that makes it. The CTAP version is worked out once here, and the handlers branch on v21_.
  Ctap2Command(Ctap2Authenticator& module, KeyContext& ctx)
      : module_(module), ctx_(ctx), v21_(Ctap2Authenticator::IsCtap21Key(ctx.Preset())) {}

  Ctap2Reply GetInfo(std::span<const uint8_t> cbor);
  Ctap2Reply ClientPin(std::span<const uint8_t> cbor);
  Ctap2Reply Reset(std::span<const uint8_t> cbor);
  Ctap2Reply Config(std::span<const uint8_t> cbor);

 private:
  // PIN hash, retry counters, minimum length and the alwaysUv and forcePinChange flags belong to
  // the key's state; the token, the key-agreement pair and the count of failures in a row belong
  // to the power cycle and come from Session().
  ClientPinState& Pin() { return ctx_.State().clientPin; }
  Ctap2Session& Session() { return ctx_.PowerCycle().ctap2; }

  // Built-in UV is there and has a finger to match.
  bool UvConfigured() { return HasFingerprintSensor(ctx_.Preset()) && !ctx_.State().fingerprints.Empty(); }
  bool BioEnrollOffered() const { return ctx_.Preset().capabilities.newBioProtocol; }

  const pinproto::Key& KeyAgreementKey();
  // Replacing the pair makes shared secrets derived from the old public key useless: the platform
  // must ask for the key agreement again before its next encrypted request.
  void RegenerateKeyAgreementKey() { Session().keyAgreementKey = pinproto::GenerateKeyPair(); }
  // Clears the token and its rights together, so that the rights of an ended token cannot pass to
  // a later one.
  void ResetToken() {
    Session().pinUvAuthToken.Clear();
    Session().u1TokenPermissions = 0;
  }

  uint8_t CheckTypes();
  uint8_t Decapsulate(SecretBytes& sharedSecret);
  uint8_t CheckPinUsable();
  uint8_t VerifyPinHash(const SecretBytes& sharedSecret);
  uint8_t DecodeNewPin(const SecretBytes& sharedSecret, std::array<uint8_t, 16>& hash, size_t& codePoints);
  uint8_t CheckPermissions(uint8_t u1Permissions) const;
  Ctap2Reply IssueToken(const SecretBytes& sharedSecret, uint8_t u1Permissions);
  // Tests for presence only. The types have been checked by CheckTypes before a handler runs, so a
  // handler that has passed this test may dereference the decoded value of a listed key.
  bool Missing(std::initializer_list<uint64_t> keys) const {
    return std::any_of(keys.begin(), keys.end(), [&](uint64_t k) { return !request_.Has(k); });
  }
  // Call only after Missing has shown that the protocol key is present: the decoded number is
  // dereferenced without a test.
  bool ProtocolSupported() const { return *CborUint(request_.Get(kPinUvAuthProtocol)) == kProtocolOne; }
  // An absent parameter and an empty byte string give the same empty result, so callers that must
  // tell them apart use Missing first.
  std::vector<uint8_t> ByteParam(uint64_t key) const { return CborByteString(request_.Get(key)).value_or(std::vector<uint8_t>{}); }

  Ctap2Reply GetKeyAgreement();
  Ctap2Reply SetPin();
  Ctap2Reply ChangePin();
  Ctap2Reply GetPinToken();
  Ctap2Reply GetTokenUsingPin();
  Ctap2Reply GetTokenUsingUv();

  // Supplies the timeouts and the reset window, and receives the copies of the last platform key,
  // shared secret and token that its getters return.
  Ctap2Authenticator& module_;
  KeyContext& ctx_;
  bool v21_;
  // Holds the parsed parameters of this one request; ClientPin and Config fill it before they read
  // any key from it.
  CborRequestMap request_;
};

// ---------------------------------------------------------------------------
// Module

std::optional<Ctap2Reply> Ctap2Authenticator::HandleCtap2(uint8_t u1Command, std::span<const uint8_t> cbor,
                                                          KeyContext& ctx) {
  const bool credentialCommand = u1Command == kCtap2MakeCredential || u1Command == kCtap2GetAssertion ||
                                 u1Command == kCtap2GetNextAssertion || u1Command == kCtap2CredentialManagement ||
                                 u1Command == kCtap2CredentialManagementPreview;
  // An empty result means that the command is not one of this module's, which differs from a reply
  // that carries an error status. A command added to the switch below must be added here too, or
  // it never gets there.
  if (u1Command != kCmdGetInfo && u1Command != kCmdClientPin && u1Command != kCmdReset && u1Command != kCmdConfig &&
      !credentialCommand) {
    return std::nullopt;
  }
  // Tested after the filter, so that commands of others still yield an empty result when FIDO is
  // off, while the commands of this module are answered as invalid.
  if (!ctx.State().fidoEnabled) return Status(ctap2::kInvalidCommand);
  Ctap2EndCursors(ctx, u1Command);
  Ctap2Command command(*this, ctx);
  switch (u1Command) {
    case kCtap2MakeCredential:
      return Ctap2MakeCredential(ctx, cbor, options_.userActionTimeout);
    case kCtap2GetAssertion:
      return Ctap2GetAssertion(ctx, cbor, options_.userActionTimeout);
    case kCtap2GetNextAssertion:
      return Ctap2GetNextAssertion(ctx, cbor);
    case kCtap2CredentialManagement:
    case kCtap2CredentialManagementPreview:
      // CTAP 2.1 keys take the command, the older ones its preview form.
      if (Ctap2CredentialManagementForm(ctx.Preset()) !=
          (u1Command == kCtap2CredentialManagement ? CredentialManagementForm::Command
                                                   : CredentialManagementForm::Preview)) {
        return Status(ctap2::kInvalidCommand);
      }
      return Ctap2CredentialManagement(ctx, u1Command, cbor);
    case kCmdGetInfo:
      return command.GetInfo(cbor);
    case kCmdClientPin:
      return command.ClientPin(cbor);
    case kCmdReset:
      return command.Reset(cbor);
    // Only authenticatorConfig can arrive here, since the filter at the top lets no other unlisted
    // command through.
    default:
      // CTAP 2.0 keys know no authenticatorConfig.
      if (!IsCtap21Key(ctx.Preset())) return Status(ctap2::kInvalidCommand);
      return command.Config(cbor);
  }
}

void Ctap2Authenticator::OnPowerUp(KeyContext& /*ctx*/) {
  // The getters may be called from another thread than the one that handles commands, so the
  // remembered values are touched only under this mutex.
  std::lock_guard lock(lastKeyMutex_);
  lastPlatformKey_.clear();
}

std::vector<uint8_t> Ctap2Authenticator::LastPlatformKey() const {
  std::lock_guard lock(lastKeyMutex_);
  // Returns a copy made under the lock, so the caller can go on using it while a later request
  // replaces the stored key.
  return lastPlatformKey_;
}

SecretBytes Ctap2Authenticator::LastSharedSecret() const {
  std::lock_guard lock(lastKeyMutex_);
  return lastSharedSecret_;
}

SecretBytes Ctap2Authenticator::LastIssuedToken() const {
  std::lock_guard lock(lastKeyMutex_);
  return lastIssuedToken_;
}

// ---------------------------------------------------------------------------
// authenticatorGetInfo

Ctap2Reply Ctap2Command::GetInfo(std::span<const uint8_t> cbor) {
  if (!cbor.empty()) return Status(ctap2::kInvalidLength);  // getInfo takes no parameters
  const KeyPreset& preset = ctx_.Preset();
  const ClientPinState& pin = Pin();

  std::vector<std::pair<std::string, bool>> options{{"rk", true}, {"up", true}, {"clientPin", pin.PinSet()}};
  // The option is listed whenever the sensor exists, and its value says whether a finger is
  // enrolled. A platform can thus tell "supported but not set up" (false) from "not supported"
  // (absent).
  if (HasFingerprintSensor(preset)) options.emplace_back("uv", UvConfigured());
  if (v21_) {
    options.emplace_back("alwaysUv", pin.alwaysUv);
    options.emplace_back("authnrCfg", true);
    options.emplace_back("setMinPINLength", true);
    options.emplace_back("pinUvAuthToken", true);
    if (BioEnrollOffered()) options.emplace_back("bioEnroll", UvConfigured());
  }
  switch (Ctap2CredentialManagementForm(preset)) {
    case CredentialManagementForm::Command:
      options.emplace_back("credMgmt", true);
      break;
    case CredentialManagementForm::Preview:
      options.emplace_back("credentialMgmtPreview", true);
      break;
    case CredentialManagementForm::None:
      break;
  }
  // Canonical order of text keys: shorter first, then bytewise.
  std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) {
    // For example "up" (2 letters) comes before "alwaysUv" (8), and that before "clientPin" (9);
    // "authnrCfg" and "clientPin" have the same length, so their bytes decide. Options can
    // therefore be added above in any order.
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });

  const auto aaguid = Ctap2Aaguid(preset);

  CborWriter w;
  // The map header states the number of entries in advance: six that every key sends, and 0x0C,
  // 0x0D and 0x0E on CTAP 2.1 keys. Adding or removing an entry means changing these numbers as
  // well, or the reply is malformed CBOR.
  w.Map(v21_ ? 9 : 6);
  w.Uint(0x01);
  if (v21_) {
    w.Array(2).Text("FIDO_2_0").Text("FIDO_2_1");
  } else {
    w.Array(1).Text("FIDO_2_0");
  }
  w.Uint(0x03).ByteString(aaguid);
  w.Uint(0x04).Map(options.size());
  for (const auto& [name, value] : options) w.Text(name).Bool(value);
  w.Uint(0x05).Uint(1200);  // maxMsgSize
  w.Uint(0x06).Array(1).Uint(kProtocolOne);
  w.Uint(0x07).Uint(kMaxCredentialCountInList);
  if (v21_) {
    w.Uint(0x0C).Bool(pin.forcePinChange);
    w.Uint(0x0D).Uint(pin.u1MinPinLength);
    // Packs the version into one number with a byte for each part: firmware 2.1.3 gives 0x020103,
    // which is 131331.
    w.Uint(0x0E).Uint((uint32_t{preset.firmware.u1Major} << 16) | (uint32_t{preset.firmware.u1Minor} << 8) |
                      preset.firmware.u1Patch);
  }
  return Ok(w.Take());
}

// ---------------------------------------------------------------------------
// authenticatorClientPIN: shared steps

const pinproto::Key& Ctap2Command::KeyAgreementKey() {
  // Made at first use after power-up: the same as making it at power-up, as
  // nothing can see it earlier.
  if (!Session().keyAgreementKey) RegenerateKeyAgreementKey();
  return Session().keyAgreementKey;
}

// Every parameter that is present must have its type, whatever the subcommand.
uint8_t Ctap2Command::CheckTypes() {
  // An absent parameter passes here, as each subcommand decides with Missing what it needs. What
  // is present is checked even if the subcommand ignores it, and the handlers rely on that when
  // they dereference decoded values.
  const auto uintOrAbsent = [&](uint64_t key) { return !request_.Has(key) || CborUint(request_.Get(key)); };
  const auto bytesOrAbsent = [&](uint64_t key) { return !request_.Has(key) || CborByteString(request_.Get(key)); };
  const bool ok = uintOrAbsent(kPinUvAuthProtocol) && uintOrAbsent(kSubCommand) &&
                  (!request_.Has(kKeyAgreement) || CborIsMap(request_.Get(kKeyAgreement))) &&
                  bytesOrAbsent(kPinUvAuthParam) && bytesOrAbsent(kNewPinEnc) && bytesOrAbsent(kPinHashEnc) &&
                  uintOrAbsent(kPermissions) && (!request_.Has(kRpId) || CborText(request_.Get(kRpId)));
  return ok ? ctap2::kOk : ctap2::kCborUnexpectedType;
}

// The platform's COSE key (kty EC2, alg -25, crv P-256, 32-byte x and y, a
// point on the curve) and the shared secret with the key's own pair.
uint8_t Ctap2Command::Decapsulate(SecretBytes& sharedSecret) {
  std::map<int64_t, const cbor_item_t*> cose;
  // A malformed key map gets the same status as one with wrong members, not the CBOR error that
  // the reader returned.
  if (CborReadNestedMap(request_.Get(kKeyAgreement), true, cose) != ctap2::kOk) return ctap2::kInvalidParameter;
  const auto member = [&](int64_t label) -> const cbor_item_t* {
    auto it = cose.find(label);
    return it == cose.end() ? nullptr : it->second;
  };
  const auto kty = CborInt(member(1));
  const auto alg = CborInt(member(3));
  const auto crv = CborInt(member(-1));
  const auto x = CborByteString(member(-2));
  const auto y = CborByteString(member(-3));
  if (!kty || *kty != kCoseKtyEc2 || !alg || *alg != kCoseAlgEcdhEsHkdf256 || !crv || *crv != kCoseCrvP256 || !x ||
      x->size() != 32 || !y || y->size() != 32) {
    return ctap2::kInvalidParameter;
  }
  // x followed by y, 64 bytes in all. The point is remembered before it is tested against the
  // curve, so LastPlatformKey also shows a well-formed key that is refused a few lines further on.
  std::vector<uint8_t> point(*x);
  point.insert(point.end(), y->begin(), y->end());
  Session().lastPlatformKey = point;
  {
    std::lock_guard lock(module_.lastKeyMutex_);
    module_.lastPlatformKey_ = point;
  }
  const pinproto::Key peer = pinproto::PublicKeyFromPoint(*x, *y);
  // Uses the pair whose public half GetKeyAgreement handed out. If that pair was replaced in
  // between, a secret still results, but it differs from the platform's, and the checks made with
  // it fail.
  if (!peer || !pinproto::SharedSecret(KeyAgreementKey(), peer, sharedSecret)) return ctap2::kInvalidParameter;
  {
    // Recorded only after the derivation succeeded, unlike the platform key above.
    std::lock_guard lock(module_.lastKeyMutex_);
    module_.lastSharedSecret_ = sharedSecret;
  }
  return ctap2::kOk;
}

// Before a PIN is tried: it must exist and not be blocked.
uint8_t Ctap2Command::CheckPinUsable() {
  if (!Pin().PinSet()) return ctap2::kPinNotSet;
  // Comes before the test of failures in a row, so a key without retries reports the lasting
  // block. Neither SetPin nor ChangePin gets past that state; a reset restores the counter.
  if (Pin().u1PinRetries == 0) return ctap2::kPinBlocked;
  // With this many failures in a row the try is refused before VerifyPinHash runs, so it costs no
  // retry.
  if (Session().u1ConsecutivePinFailures >= kConsecutiveFailuresBeforePowerCycle) return ctap2::kPinAuthBlocked;
  return ctap2::kOk;
}

// Tries the PIN in pinHashEnc: a try costs one retry, a right PIN gives all back.
uint8_t Ctap2Command::VerifyPinHash(const SecretBytes& sharedSecret) {
  ClientPinState& pin = Pin();
  // The retry is taken before the comparison, so a try that fails to decrypt costs one as well.
  // CheckPinUsable must have passed first: it guarantees that the counter is above zero here.
  --pin.u1PinRetries;
  const std::vector<uint8_t> pinHashEnc = ByteParam(kPinHashEnc);
  const auto pinHash = pinproto::Decrypt({sharedSecret.data(), sharedSecret.size()}, pinHashEnc);
  const bool match = pinHash && pinproto::EqualConstantTime({pinHash->data(), pinHash->size()}, pin.pinHash);
  if (!match) {
    // After a wrong PIN the platform has to fetch a new public key, so an encrypted PIN hash
    // cannot simply be sent again.
    RegenerateKeyAgreementKey();
    ++Session().u1ConsecutivePinFailures;
    // With five retries left, three wrong PINs in a row leave 4, 3 and 2; the first two answer
    // kPinInvalid and the third kPinAuthBlocked. If the counter reaches zero, kPinBlocked takes
    // precedence.
    if (pin.u1PinRetries == 0) return ctap2::kPinBlocked;
    if (Session().u1ConsecutivePinFailures >= kConsecutiveFailuresBeforePowerCycle) return ctap2::kPinAuthBlocked;
    return ctap2::kPinInvalid;
  }
  pin.u1PinRetries = ClientPinState::kMaxPinRetries;
  Session().u1ConsecutivePinFailures = 0;
  return ctap2::kOk;
}

// newPinEnc: 64 bytes that decrypt to the UTF-8 PIN and zero padding.
uint8_t Ctap2Command::DecodeNewPin(const SecretBytes& sharedSecret, std::array<uint8_t, 16>& hash,
                                   size_t& codePoints) {
  const std::vector<uint8_t> newPinEnc = ByteParam(kNewPinEnc);
  const auto padded = pinproto::Decrypt({sharedSecret.data(), sharedSecret.size()}, newPinEnc);
  if (!padded) return ctap2::kPinAuthInvalid;
  if (padded->size() != kPaddedPinLength) return ctap2::kInvalidParameter;
  // Strips the zero padding from the end. Zero bytes further in stay and make PinCodePoints refuse
  // the PIN, so a PIN cannot be cut short unnoticed.
  size_t length = padded->size();
  while (length > 0 && padded->data()[length - 1] == 0) --length;
  const std::span<const uint8_t> newPin(padded->data(), length);
  // A block without any trailing zero has length 64 and is refused here, because a PIN may have 63
  // bytes at most.
  if (length > kMaxPinBytes) return ctap2::kPinPolicyViolation;
  const auto count = PinCodePoints(newPin);
  // The minimum counts characters, not bytes: four two-byte characters take 8 bytes but count as
  // 4, and fail a minimum of 6.
  if (!count || *count < Pin().u1MinPinLength) return ctap2::kPinPolicyViolation;
  hash = PinHash(newPin);
  codePoints = *count;
  return ctap2::kOk;
}

// Decides which permissions this model may grant. One defined bit outside the allowed set refuses
// the whole request instead of being dropped, so the platform never gets a token with fewer rights
// than it asked for.
uint8_t Ctap2Command::CheckPermissions(uint8_t u1Permissions) const {
  const uint8_t u1Defined = u1Permissions & kDefinedPermissions;  // undefined bits are ignored
  uint8_t u1Allowed = permission::kMakeCredential | permission::kGetAssertion;
  if (v21_) u1Allowed |= permission::kAuthenticatorConfig;
  if (Ctap2CredentialManagementForm(ctx_.Preset()) == CredentialManagementForm::Command) {
    u1Allowed |= permission::kCredentialManagement;
  }
  if (BioEnrollOffered()) {
    // The fingerprint firmware takes 0x04 for its bio enrollment: the
    // management programs ask for 0x04 when they want a token to enroll.
    u1Allowed |= permission::kBioEnrollment;
    if (!ctx_.Preset().capabilities.standardBioPermissionOnly) u1Allowed |= permission::kCredentialManagement;
  }
  return (u1Defined & ~u1Allowed) != 0 ? ctap2::kUnauthorizedPermission : ctap2::kOk;
}

Ctap2Reply Ctap2Command::IssueToken(const SecretBytes& sharedSecret, uint8_t u1Permissions) {
  std::array<uint8_t, kTokenLength> token{};
  ctx_.RandomBytes(token.data(), token.size());
  // There is one token at a time: a new one replaces the old, which stops authenticating at once.
  // The permissions are set along with it, so they always describe the stored token.
  Session().pinUvAuthToken.Assign(token.data(), token.size());
  Session().u1TokenPermissions = u1Permissions;
  {
    std::lock_guard lock(module_.lastKeyMutex_);
    module_.lastIssuedToken_.Assign(token.data(), token.size());
  }
  // The platform gets the token only encrypted under the shared secret; the plain local copy is
  // wiped right after, whether or not the encryption worked.
  const auto encrypted = pinproto::Encrypt({sharedSecret.data(), sharedSecret.size()}, token);
  Ctap2Wipe(token.data(), token.size());
  if (!encrypted) return Status(ctap2::kInvalidParameter);
  CborWriter w;
  w.Map(1).Uint(0x02).ByteString({encrypted->data(), encrypted->size()});
  return Ok(w.Take());
}

// ---------------------------------------------------------------------------
// authenticatorClientPIN

Ctap2Reply Ctap2Command::ClientPin(std::span<const uint8_t> cbor) {
  // The order matters: parse, then check the types, then look for the subcommand. The dereference
  // below depends on all three.
  if (const uint8_t status = request_.Parse(cbor); status != ctap2::kOk) return Status(status);
  if (const uint8_t status = CheckTypes(); status != ctap2::kOk) return Status(status);
  if (!request_.Has(kSubCommand)) return Status(ctap2::kMissingParameter);

  const uint64_t subCommand = *CborUint(request_.Get(kSubCommand));
  const bool fingerprint = HasFingerprintSensor(ctx_.Preset());
  switch (subCommand) {
    case kGetPinRetries: {
      CborWriter w;
      w.Map(v21_ ? 2 : 1).Uint(0x03).Uint(Pin().u1PinRetries);
      // Uses the same limit as CheckPinUsable: true tells the platform that a PIN try would be
      // refused now even though the retry count is not zero.
      if (v21_) w.Uint(0x04).Bool(Session().u1ConsecutivePinFailures >= kConsecutiveFailuresBeforePowerCycle);
      return Ok(w.Take());
    }
    case kGetKeyAgreement:
      return GetKeyAgreement();
    case kSetPin:
      return SetPin();
    case kChangePin:
      return ChangePin();
    case kGetPinToken:
      return GetPinToken();
    case kGetTokenUsingUv:
      // Without a sensor the subcommand leaves the switch and is answered like an unknown one.
      if (fingerprint) return GetTokenUsingUv();
      break;
    case kGetUvRetries:
      if (fingerprint) {
        CborWriter w;
        w.Map(1).Uint(0x05).Uint(Pin().u1UvRetries);
        return Ok(w.Take());
      }
      break;
    case kGetTokenUsingPin:
      if (v21_) return GetTokenUsingPin();
      break;
    default:
      break;
  }
  // CTAP 2.0 has no status for an unknown subcommand; its keys call it a bad parameter.
  return Status(v21_ ? ctap2::kInvalidSubcommand : ctap2::kInvalidParameter);
}

Ctap2Reply Ctap2Command::GetKeyAgreement() {
  if (Missing({kPinUvAuthProtocol})) return Status(ctap2::kMissingParameter);
  if (!ProtocolSupported()) return Status(ctap2::kInvalidParameter);
  std::array<uint8_t, 64> xy{};
  // Hands out the public half of the pair that Decapsulate will use, creating the pair if there is
  // none yet. Asking again without a wrong PIN or a reset in between returns the same point.
  if (!pinproto::PublicPoint(KeyAgreementKey(), xy)) return Status(ctap2::kInvalidParameter);
  CborWriter w;
  // The COSE key is a nested map of five entries with labels in the order 1, 3, -1, -2, -3.
  // Decapsulate expects the same five members from the platform.
  w.Map(1).Uint(0x01).Map(5);
  w.Uint(1).Int(kCoseKtyEc2);
  w.Uint(3).Int(kCoseAlgEcdhEsHkdf256);
  w.Int(-1).Int(kCoseCrvP256);
  w.Int(-2).ByteString(std::span<const uint8_t>(xy.data(), 32));
  w.Int(-3).ByteString(std::span<const uint8_t>(xy.data() + 32, 32));
  return Ok(w.Take());
}

Ctap2Reply Ctap2Command::SetPin() {
  if (Missing({kPinUvAuthProtocol, kKeyAgreement, kPinUvAuthParam, kNewPinEnc})) {
    return Status(ctap2::kMissingParameter);
  }
  if (!ProtocolSupported()) return Status(ctap2::kInvalidParameter);
  // An existing PIN can be replaced only through ChangePin, which asks for the old one.
  if (Pin().PinSet()) return Status(ctap2::kPinAuthInvalid);
  SecretBytes sharedSecret;
  if (const uint8_t status = Decapsulate(sharedSecret); status != ctap2::kOk) return Status(status);
  // The authentication value covers the encrypted PIN and is checked before anything is decrypted,
  // so altered data never reaches the PIN rules.
  if (!pinproto::Verify({sharedSecret.data(), sharedSecret.size()}, ByteParam(kNewPinEnc), ByteParam(kPinUvAuthParam))) {
    return Status(ctap2::kPinAuthInvalid);
  }
  std::array<uint8_t, 16> hash{};
  size_t codePoints = 0;
  if (const uint8_t status = DecodeNewPin(sharedSecret, hash, codePoints); status != ctap2::kOk) {
    return Status(status);
  }
  ClientPinState& pin = Pin();
  pin.pinHash.assign(hash.begin(), hash.end());
  // The PIN itself is not kept, so its length is stored here for Config, which compares it when
  // the minimum grows. The cast loses nothing, as a PIN of at most 63 bytes has at most 63 code
  // points.
  pin.u1PinCodePoints = static_cast<uint8_t>(codePoints);
  pin.u1PinRetries = ClientPinState::kMaxPinRetries;
  pin.forcePinChange = false;
  Ctap2Wipe(hash.data(), hash.size());
  return Ok();
}

Ctap2Reply Ctap2Command::ChangePin() {
  if (Missing({kPinUvAuthProtocol, kKeyAgreement, kPinUvAuthParam, kNewPinEnc, kPinHashEnc})) {
    return Status(ctap2::kMissingParameter);
  }
  if (!ProtocolSupported()) return Status(ctap2::kInvalidParameter);
  if (const uint8_t status = CheckPinUsable(); status != ctap2::kOk) return Status(status);
  SecretBytes sharedSecret;
  if (const uint8_t status = Decapsulate(sharedSecret); status != ctap2::kOk) return Status(status);
  std::vector<uint8_t> authenticated = ByteParam(kNewPinEnc);
  const std::vector<uint8_t> pinHashEnc = ByteParam(kPinHashEnc);
  // The authentication value covers newPinEnc followed directly by pinHashEnc, in this order; 64
  // and 16 bytes make a message of 80. It is checked before VerifyPinHash, so a wrong value costs
  // no PIN retry.
  authenticated.insert(authenticated.end(), pinHashEnc.begin(), pinHashEnc.end());
  if (!pinproto::Verify({sharedSecret.data(), sharedSecret.size()}, authenticated, ByteParam(kPinUvAuthParam))) {
    return Status(ctap2::kPinAuthInvalid);
  }
  if (const uint8_t status = VerifyPinHash(sharedSecret); status != ctap2::kOk) return Status(status);
  std::array<uint8_t, 16> hash{};
  size_t codePoints = 0;
  // The new PIN is judged only after the old one proved right. A new PIN that breaks the rules
  // leaves the old PIN in force, with its retries already restored.
  if (const uint8_t status = DecodeNewPin(sharedSecret, hash, codePoints); status != ctap2::kOk) {
    return Status(status);
  }
  ClientPinState& pin = Pin();
  // A forced change must really change the PIN.
  if (pin.forcePinChange && pinproto::EqualConstantTime(hash, pin.pinHash)) {
    return Status(ctap2::kPinPolicyViolation);
  }
  pin.pinHash.assign(hash.begin(), hash.end());
  pin.u1PinCodePoints = static_cast<uint8_t>(codePoints);
  pin.u1PinRetries = ClientPinState::kMaxPinRetries;
  pin.forcePinChange = false;
  Ctap2Wipe(hash.data(), hash.size());
  ResetToken();  // tokens of the old PIN end with it
  return Ok();
}

Ctap2Reply Ctap2Command::GetPinToken() {
  if (Missing({kPinUvAuthProtocol, kKeyAgreement, kPinHashEnc})) return Status(ctap2::kMissingParameter);
  if (!ProtocolSupported()) return Status(ctap2::kInvalidParameter);
  // Permissions belong to the newer GetTokenUsingPin request; CTAP 2.1 keys refuse them here,
  // while older keys ignore them.
  if (v21_ && (request_.Has(kPermissions) || request_.Has(kRpId))) return Status(ctap2::kInvalidParameter);
  if (const uint8_t status = CheckPinUsable(); status != ctap2::kOk) return Status(status);
  SecretBytes sharedSecret;
  if (const uint8_t status = Decapsulate(sharedSecret); status != ctap2::kOk) return Status(status);
  if (const uint8_t status = VerifyPinHash(sharedSecret); status != ctap2::kOk) return Status(status);
  // Tested after the PIN, so only someone who knows the PIN gets this answer. ChangePin does not
  // make this test and is the way out.
  if (v21_ && Pin().forcePinChange) return Status(ctap2::kPinPolicyViolation);
  if (!v21_) return IssueToken(sharedSecret, permission::kUnlimited);
  // The request names no permissions, so a CTAP 2.1 key grants a fixed set instead of the
  // unlimited token of older keys.
  uint8_t u1Permissions = permission::kMakeCredential | permission::kGetAssertion;
  // The management programs manage fingerprints with the token of this
  // request, so the fingerprint firmware lets it do so.
  if (BioEnrollOffered()) u1Permissions |= permission::kBioEnrollment | permission::kCredentialManagement;
  return IssueToken(sharedSecret, u1Permissions);
}

Ctap2Reply Ctap2Command::GetTokenUsingPin() {
  if (Missing({kPinUvAuthProtocol, kKeyAgreement, kPinHashEnc, kPermissions})) {
    return Status(ctap2::kMissingParameter);
  }
  if (!ProtocolSupported()) return Status(ctap2::kInvalidParameter);
  const uint64_t permissions = *CborUint(request_.Get(kPermissions));
  // Zero would ask for no right at all, and a value above 0xFF would lose its upper bits in the
  // cast below: 0x101 would turn into 0x01.
  if (permissions == 0 || permissions > 0xFF) return Status(ctap2::kInvalidParameter);
  const uint8_t u1Permissions = static_cast<uint8_t>(permissions);
  // Comes before the PIN is tried, so a request for rights this model does not grant costs no
  // retry.
  if (const uint8_t status = CheckPermissions(u1Permissions); status != ctap2::kOk) return Status(status);
  if (const uint8_t status = CheckPinUsable(); status != ctap2::kOk) return Status(status);
  SecretBytes sharedSecret;
  if (const uint8_t status = Decapsulate(sharedSecret); status != ctap2::kOk) return Status(status);
  if (const uint8_t status = VerifyPinHash(sharedSecret); status != ctap2::kOk) return Status(status);
  if (Pin().forcePinChange) return Status(ctap2::kPinPolicyViolation);
  return IssueToken(sharedSecret, u1Permissions & kDefinedPermissions);
}

// User verification by the fingerprint sensor: a finger that matches an
// enrolled template gives the token and all retries back; another costs a
// retry.
Ctap2Reply Ctap2Command::GetTokenUsingUv() {
  // CTAP 2.0 keys also take the older form of this request, without permissions.
  if (Missing({kPinUvAuthProtocol, kKeyAgreement}) || (v21_ && Missing({kPermissions}))) {
    return Status(ctap2::kMissingParameter);
  }
  if (!ProtocolSupported()) return Status(ctap2::kInvalidParameter);
  // Stays in force only for the older form of the request; if permissions are present they replace
  // it, after the same checks as in GetTokenUsingPin.
  uint8_t u1Permissions = permission::kUnlimited;
  if (request_.Has(kPermissions)) {
    const uint64_t permissions = *CborUint(request_.Get(kPermissions));
    if (permissions == 0 || permissions > 0xFF) return Status(ctap2::kInvalidParameter);
    u1Permissions = static_cast<uint8_t>(permissions);
    if (const uint8_t status = CheckPermissions(u1Permissions); status != ctap2::kOk) return Status(status);
    u1Permissions &= kDefinedPermissions;
  }
  if (!UvConfigured()) return Status(ctap2::kNotAllowed);
  // Also keeps the decrement further down from going below zero.
  if (Pin().u1UvRetries == 0) return Status(ctap2::kUvBlocked);
  SecretBytes sharedSecret;
  // Done before waiting for the finger, so that the user is not asked to touch for a request with
  // an unusable platform key.
  if (const uint8_t status = Decapsulate(sharedSecret); status != ctap2::kOk) return Status(status);
  const FingerReading finger =
      ctx_.WaitForFinger(module_.options_.userActionTimeout, static_cast<uint8_t>(KeepAliveStatus::UserPresenceNeeded),
                         static_cast<uint8_t>(KeepAliveStatus::Processing));
  switch (finger.kind) {
    case FingerReading::Kind::Matching:
      // A negative template id is accepted as a match without a lookup; any other id must exist in
      // the key's store. With id 2 and no such template, control falls through and the finger
      // counts as wrong.
      if (finger.templateId < 0 || ctx_.State().fingerprints.Find(static_cast<uint8_t>(finger.templateId))) break;
      [[fallthrough]];  // a finger of a template the key does not hold
    case FingerReading::Kind::Wrong:
      --Pin().u1UvRetries;
      // This family's keys answer 0x3C for a finger they do not recognise,
      // and go on answering it once the retries are used up.
      return Status(ctap2::kUvBlocked);
    // Neither a timeout nor a cancel costs a retry, since no finger was judged.
    case FingerReading::Kind::TimedOut:
      return Status(ctap2::kUserActionTimeout);
    case FingerReading::Kind::Cancelled:
      return Status(ctap2::kKeepAliveCancel);
  }
  Pin().u1UvRetries = ClientPinState::kMaxUvRetries;
  return IssueToken(sharedSecret, u1Permissions);
}

// ---------------------------------------------------------------------------
// authenticatorReset

Ctap2Reply Ctap2Command::Reset(std::span<const uint8_t> cbor) {
  if (!cbor.empty()) return Status(ctap2::kInvalidLength);  // reset takes no parameters
  // Tested before the touch is awaited: the command must arrive within the window after power-up,
  // and the wait for the touch is not counted against it.
  if (ctx_.SincePowerUp() > module_.options_.resetWindow) return Status(ctap2::kNotAllowed);
  // Nothing is erased until the touch has come, so a timeout or a cancel leaves the key as it was.
  switch (ctx_.WaitForTouch(module_.options_.userActionTimeout)) {
    case TouchResult::Touched:
      break;
    case TouchResult::TimedOut:
      return Status(ctap2::kUserActionTimeout);
    case TouchResult::Cancelled:
      return Status(ctap2::kKeepAliveCancel);
  }
  // Back to the factory state: no PIN, default minimum length, alwaysUv off,
  // no fingerprints, no credentials; a new key-agreement key and no token.
  ctx_.State().clientPin = ClientPinState{};
  ctx_.State().fingerprints = FingerprintStore{};
  ctx_.State().credentials = CredentialStore{};
  // The state above is not all of it: the session still holds the old pair, the token and the
  // failure count, so these are renewed separately. A token issued before the reset then opens
  // nothing.
  RegenerateKeyAgreementKey();
  ResetToken();
  Session().u1ConsecutivePinFailures = 0;
  return Ok();
}

// ---------------------------------------------------------------------------
// authenticatorConfig

Ctap2Reply Ctap2Command::Config(std::span<const uint8_t> cbor) {
  if (const uint8_t status = request_.Parse(cbor); status != ctap2::kOk) return Status(status);
  const bool typesOk = (!request_.Has(kConfigSubCommand) || CborUint(request_.Get(kConfigSubCommand))) &&
                       (!request_.Has(kConfigSubCommandParams) || CborIsMap(request_.Get(kConfigSubCommandParams))) &&
                       (!request_.Has(kConfigPinUvAuthProtocol) || CborUint(request_.Get(kConfigPinUvAuthProtocol))) &&
                       (!request_.Has(kConfigPinUvAuthParam) || CborByteString(request_.Get(kConfigPinUvAuthParam)));
  if (!typesOk) return Status(ctap2::kCborUnexpectedType);
  if (!request_.Has(kConfigSubCommand)) return Status(ctap2::kMissingParameter);
  const uint64_t subCommand = *CborUint(request_.Get(kConfigSubCommand));
  // Unknown subcommands are refused before authentication, so the code below has to tell only two
  // cases apart.
  if (subCommand != kToggleAlwaysUv && subCommand != kSetMinPinLength) return Status(ctap2::kInvalidSubcommand);

  ClientPinState& pin = Pin();
  // A key protected by a PIN, a fingerprint or alwaysUv takes configuration
  // only with a token that carries the configuration permission. A request
  // that brings an authentication value anyway must bring a right one.
  const bool protectedKey = pin.PinSet() || UvConfigured() || pin.alwaysUv;
  if (protectedKey || request_.Has(kConfigPinUvAuthParam)) {
    if (!request_.Has(kConfigPinUvAuthParam)) return Status(ctap2::kPuatRequired);
    if (!request_.Has(kConfigPinUvAuthProtocol)) return Status(ctap2::kMissingParameter);
    if (*CborUint(request_.Get(kConfigPinUvAuthProtocol)) != kProtocolOne) return Status(ctap2::kInvalidParameter);
    // The authenticated message is 32 bytes of 0xFF, the command byte, the subcommand byte and the
    // parameter map; for setMinPINLength it continues after the 0xFF bytes with 0D 03. Command and
    // subcommand are part of it, so a value made for one cannot serve another.
    std::vector<uint8_t> message(32, 0xFF);
    message.push_back(kCmdConfig);
    message.push_back(static_cast<uint8_t>(subCommand));
    const auto params = request_.Raw(kConfigSubCommandParams);
    message.insert(message.end(), params.begin(), params.end());
    const auto pinUvAuthParam = CborByteString(request_.Get(kConfigPinUvAuthParam));
    if (!Ctap2TokenAuthenticates(Session(), message, *pinUvAuthParam, permission::kAuthenticatorConfig)) {
      return Status(ctap2::kPinAuthInvalid);
    }
  }
  ctx_.SendKeepAlive(KeepAliveStatus::Processing);

  if (subCommand == kToggleAlwaysUv) {
    // Flips the setting rather than setting it, so a platform that repeats the request undoes it.
    pin.alwaysUv = !pin.alwaysUv;
    return Ok();
  }

  // setMinPINLength: {1: newMinPINLength, 2: minPinLengthRPIDs, 3: forceChangePin}, all optional.
  uint64_t newMinLength = pin.u1MinPinLength;
  bool forceChange = false;
  if (request_.Has(kConfigSubCommandParams)) {
    std::map<int64_t, const cbor_item_t*> params;
    if (const uint8_t status = CborReadNestedMap(request_.Get(kConfigSubCommandParams), false, params);
        status != ctap2::kOk) {
      return Status(status);
    }
    if (auto it = params.find(1); it != params.end()) {
      const auto value = CborUint(it->second);
      if (!value) return Status(ctap2::kCborUnexpectedType);
      newMinLength = *value;
    }
    if (auto it = params.find(2); it != params.end()) {
      if (!CborIsArray(it->second)) return Status(ctap2::kCborUnexpectedType);
      // The key keeps no list of RP IDs (maxRPIDsForSetMinPINLength is 0).
      if (cbor_array_size(it->second) != 0) return Status(ctap2::kKeyStoreFull);
    }
    if (auto it = params.find(3); it != params.end()) {
      const auto value = CborBool(it->second);
      if (!value) return Status(ctap2::kCborUnexpectedType);
      forceChange = *value;
    }
  }
  // The minimum only grows (a reset brings the default back), and no longer
  // than a PIN can be.
  if (newMinLength < pin.u1MinPinLength || newMinLength > kMaxPinBytes) return Status(ctap2::kPinPolicyViolation);
  if (forceChange && !pin.PinSet()) return Status(ctap2::kPinNotSet);
  pin.u1MinPinLength = static_cast<uint8_t>(newMinLength);
  // Raising the minimum to 8 while the PIN has 6 code points demands a new PIN: both PIN token
  // requests then refuse until ChangePin clears the flag. The flag is only ever set here, so a
  // later request with forceChangePin false does not lift it.
  if (pin.PinSet() && (forceChange || pin.u1PinCodePoints < pin.u1MinPinLength)) pin.forcePinChange = true;
  return Ok();
}

}  // namespace vireo::vk
