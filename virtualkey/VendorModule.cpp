/*
 * Answers the vendor commands of class 80: serial number, old fingerprint list, key agreement,
 * configuration block, feature switches, typing options, and writes to the HOTP slot and the
 * account store. HandleApdu routes by instruction, P1 and P2, and returns nullopt for what it
 * leaves to others. Secrets arrive sealed: the host first fetches a point with AgreementPoint,
 * then sends one block, which OpenSealedBlock opens with the matching private key. That key is the
 * only state the module changes in itself; the rest lives in the KeyState reached through the
 * context.
 */
#include "virtualkey/VendorModule.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "virtualkey/VendorAccountRecord.h"

namespace vireo::vk {
namespace {

constexpr uint8_t kClaVendor = 0x80;
constexpr uint8_t kInsManage = 0xC5;
constexpr uint8_t kInsSerial = 0x33;
constexpr uint8_t kInsFingerprint = 0x57;

constexpr uint8_t kP1HotpSlot = 0x00;
constexpr uint8_t kP1Agreement = 0x01;
constexpr uint8_t kP1Settings = 0x02;
constexpr uint8_t kP1PassThrough = 0x03;
constexpr uint8_t kP1Accounts = 0x05;

constexpr uint8_t kP2ConfigBlock = 0x00;
constexpr uint8_t kP2Features = 0x01;
constexpr uint8_t kP2AutoEnter = 0x02;
constexpr uint8_t kP2NumericKeypad = 0x06;
constexpr uint8_t kP2AccountQuery = 0x00;
constexpr uint8_t kP2AccountQueryMore = 0x01;
constexpr uint8_t kP2AccountWrite = 0x02;

// Status words of this command set beyond those in Apdu.h.
constexpr uint16_t kSwFunctionNotSupported = 0x6A81;
constexpr uint16_t kSwRecordNotFound = 0x6A83;
constexpr uint16_t kSwNotEnoughMemory = 0x6A84;

// Feature disable mask: a set bit switches the function off.
constexpr uint8_t kMaskFidoOff = 0x01;
constexpr uint8_t kMaskOtpOff = 0x02;

// Serial number request: tag D1, length 16, sixteen zero bytes.
constexpr uint8_t kSerialTag = 0xD1;
constexpr size_t kSerialRequestLength = 0x12;

constexpr size_t kMaxHotpSecret = 64;

ResponseApdu Refuse(uint16_t u2Sw) { return ResponseApdu::Status(u2Sw); }

// True for an empty span as well, so callers check the length first.
bool AllZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasOtpFunction(const KeyCapabilities& caps) { return caps.hotpSlot || caps.totpStore; }

}  // namespace

PinFacts PinFactsFromState(const KeyState& state) {
  return PinFacts{.set = state.clientPin.PinSet(), .blocked = state.clientPin.PinBlocked()};
}

// The text is copied without its terminating zero; the assertion keeps its length equal to that of
// the vector.
AccountVector DefaultAccountVector() {
  static constexpr char kText[] = "Vireo-ACCOUNT-IV";
  static_assert(sizeof kText - 1 == kSealIvLength);
  AccountVector vector{};
  std::memcpy(vector.data(), kText, kSealIvLength);
  return vector;
}

// An unset variable gives the default silently, a malformed one gives it with a warning. A partly
// parsed vector is never returned.
AccountVector AccountVectorFromEnvironment() {
  const char* text = std::getenv(kAccountIvVariable);
  if (text == nullptr) return DefaultAccountVector();
  AccountVector vector{};
  // The length is checked before the loop, so 2 * i + 1 stays inside the text. Each pair of digits
  // makes one byte, high nibble first: "4f" gives 0x4F.
  bool wellFormed = std::strlen(text) == 2 * kSealIvLength;
  for (size_t i = 0; wellFormed && i < kSealIvLength; ++i) {
    const int high = HexNibble(text[2 * i]);
    const int low = HexNibble(text[2 * i + 1]);
    wellFormed = high >= 0 && low >= 0;
    if (wellFormed) vector[i] = static_cast<uint8_t>((high << 4) | low);
  }
  if (wellFormed) return vector;
  std::fprintf(stderr, "vireo-virtual-key: %s is not 32 hexadecimal digits; using the built-in account vector\n",
               kAccountIvVariable);
  return DefaultAccountVector();
}

ConfigurationBlock BuildConfigurationBlock(const KeyPreset& preset, const KeyState& state, PinFacts pin) {
  const KeyCapabilities& caps = preset.capabilities;
  // Bytes not assigned below stay zero.
  ConfigurationBlock block{};
  // These bits mean off: both functions on gives 00, FIDO off alone gives 01, both off gives 03.
  block[0] = static_cast<uint8_t>((state.fidoEnabled ? 0 : 0x01) | (state.otpEnabled ? 0 : 0x02));
  // A key with an HOTP slot, a PIN set and the slot configured, but no fingerprint sensor or NFC,
  // gives 02 + 04 + 80 = 86. State bits are masked by the capability, so leftover slot data does
  // not show on a key without the slot.
  block[1] = static_cast<uint8_t>((pin.set ? 0x02 : 0) | (HasOtpFunction(caps) ? 0x04 : 0) |
                                  (caps.fingerprint ? 0x08 : 0) | (caps.nfc ? 0x10 : 0) |
                                  (pin.blocked ? 0x40 : 0) |
                                  (caps.hotpSlot && state.otp.hotp.Configured() ? 0x80 : 0));
  // The model number goes out big-endian: 0x01020304 becomes 01 02 03 04.
  block[2] = static_cast<uint8_t>(preset.u4ModelId >> 24);
  block[3] = static_cast<uint8_t>(preset.u4ModelId >> 16);
  block[4] = static_cast<uint8_t>(preset.u4ModelId >> 8);
  block[5] = static_cast<uint8_t>(preset.u4ModelId);
  block[6] = preset.firmware.u1Major;
  block[7] = preset.firmware.u1Minor;
  block[8] = preset.firmware.u1Patch;
  // Bit 0x20 is inverted: it is set when the key has no HOTP slot. A key with only the account
  // store reports 01 + 20 = 21.
  block[9] = static_cast<uint8_t>((caps.totpStore ? 0x01 : 0) | (caps.newBioProtocol ? 0x02 : 0) |
                                  (caps.fingerprint && !state.fingerprints.Empty() ? 0x04 : 0) |
                                  (caps.numericKeypadOption && state.otp.numericKeypad ? 0x08 : 0) |
                                  (caps.hotpSlot ? 0 : 0x20));
  return block;
}

// A real composite key that switches FIDO2 off takes its FIDO HID interface
// away and keeps the management interface under its old number: the
// companion (which takes mi_00) still reaches it through feature reports and
// can switch FIDO2 back on, while the tool (which takes mi_01) no longer
// sees a key, as there is nothing FIDO2 left to configure. A key with one
// interface keeps it whatever the switch says: the vendor commands travel on
// it; its CTAP2 commands are then refused by the authenticator, which reads
// KeyState::fidoEnabled.
std::vector<InterfaceSpec> InterfacesWithFido(const KeyPreset& preset, bool fidoEnabled) {
  const auto& all = preset.interfaces;
  const bool hasFeature = std::any_of(all.begin(), all.end(), [](const InterfaceSpec& spec) {
    return spec.transport == InterfaceTransport::FeatureReport;
  });
  // Without a feature-report interface the filter below would leave an empty list, so the full set
  // is kept.
  if (fidoEnabled || !hasFeature || all.size() < 2) return all;
  std::vector<InterfaceSpec> kept;
  for (const InterfaceSpec& spec : all) {
    if (spec.transport == InterfaceTransport::FeatureReport) kept.push_back(spec);
  }
  return kept;
}

// The environment is read once, when the module is built; later changes to the variable have no
// effect on it.
VendorModule::VendorModule() : VendorModule(VendorModuleOptions{AccountVectorFromEnvironment()}) {}

VendorModule::VendorModule(VendorModuleOptions options) : options_(options) {}

// A point handed out before the power-up can no longer be used; the host has to fetch a new one.
void VendorModule::OnPowerUp(KeyContext& /*ctx*/) { agreementKey_.reset(); }

// Returning nullopt means the command is not taken here, which differs from a refusal: a refusal
// is an answer.
std::optional<ResponseApdu> VendorModule::HandleApdu(const CommandApdu& apdu, KeyContext& ctx) {
  if (apdu.u1Cla != kClaVendor) return std::nullopt;
  // The 0x89 path carries the serial number request only.
  if (ctx.Route() == ApduRoute::CtaphidSerial && apdu.u1Ins != kInsSerial) return std::nullopt;
  const bool ours = apdu.u1Ins == kInsSerial || apdu.u1Ins == kInsManage ||
                    (apdu.u1Ins == kInsFingerprint && apdu.u1P1 == 0x00 && apdu.u1P2 == 0x80);
  // These commands have the short length form only (255 data bytes at most).
  if (ours && apdu.extended && !(apdu.u1Ins == kInsManage && apdu.u1P1 == kP1PassThrough)) {
    return Refuse(sw::kWrongLength);
  }
  switch (apdu.u1Ins) {
    case kInsSerial:
      return SerialNumber(apdu, ctx);
    case kInsFingerprint:
      // The other fingerprint commands of this instruction are not this module's.
      if (apdu.u1P1 == 0x00 && apdu.u1P2 == 0x80) return LegacyFingerprintList(apdu, ctx);
      return std::nullopt;
    case kInsManage:
      break;
    default:
      return std::nullopt;
  }
  switch (apdu.u1P1) {
    case kP1HotpSlot:
      if (apdu.u1P2 != 0x00) return Refuse(sw::kIncorrectP1P2);
      return HotpSlotWrite(apdu, ctx);
    case kP1Agreement:
      if (apdu.u1P2 != 0x00) return Refuse(sw::kIncorrectP1P2);
      return AgreementPoint(apdu);
    case kP1Settings:
      switch (apdu.u1P2) {
        case kP2ConfigBlock: return ConfigurationBlockReply(apdu, ctx);
        case kP2Features: return SwitchFeatures(apdu, ctx);
        case kP2AutoEnter:
        case kP2NumericKeypad: return TypingOption(apdu, ctx);
        default: return Refuse(sw::kIncorrectP1P2);
      }
    case kP1PassThrough:
      return std::nullopt;
    case kP1Accounts:
      if (apdu.u1P2 == kP2AccountWrite) return AccountWrite(apdu, ctx);
      if (apdu.u1P2 == kP2AccountQuery || apdu.u1P2 == kP2AccountQueryMore) return std::nullopt;
      return Refuse(sw::kIncorrectP1P2);
    default:
      return Refuse(sw::kIncorrectP1P2);
  }
}

ResponseApdu VendorModule::SerialNumber(const CommandApdu& apdu, KeyContext& ctx) {
  if (apdu.u1P1 != 0x00 || apdu.u1P2 != 0x00) return Refuse(sw::kIncorrectP1P2);
  if (apdu.data.size() != kSerialRequestLength) return Refuse(sw::kWrongLength);
  // A valid request is D1 10 and sixteen zeros, 18 bytes in all. The length byte counts only what
  // follows it, hence the minus 2.
  if (apdu.data[0] != kSerialTag || apdu.data[1] != kSerialRequestLength - 2 ||
      !AllZero(std::span(apdu.data).subspan(2))) {
    return Refuse(sw::kWrongData);
  }
  const std::string& serial = ctx.Serial();
  // The reply has the same tag and length layout: a 12-character serial number gives D1 0C and the
  // characters.
  Bytes reply{kSerialTag, static_cast<uint8_t>(serial.size())};
  reply.insert(reply.end(), serial.begin(), serial.end());
  return ResponseApdu::Ok(std::move(reply));
}

ResponseApdu VendorModule::LegacyFingerprintList(const CommandApdu& apdu, KeyContext& ctx) {
  const KeyCapabilities& caps = ctx.Preset().capabilities;
  // Keys with the newer fingerprint protocol refuse this command as if it did not exist.
  if (!caps.fingerprint || caps.newBioProtocol) return Refuse(sw::kInsNotSupported);
  if (apdu.data.size() != 2) return Refuse(sw::kWrongLength);
  if (apdu.data[0] != 0x00 || apdu.data[1] != 0x00) return Refuse(sw::kWrongData);
  const FingerprintStore& store = ctx.State().fingerprints;
  if (store.Empty()) return Refuse(kSwRecordNotFound);
  // Each entry: L, identifier, L - 1 name bytes; an empty name is L = 1.
  Bytes reply;
  for (const FingerprintTemplate& entry : store.templates) {
    // L also counts the identifier, so names are cut to 254 bytes to keep L within one byte.
    // Identifier 01 with the name "Left" gives 05 01 4C 65 66 74.
    const size_t nameLength = std::min<size_t>(entry.name.size(), 0xFE);
    reply.push_back(static_cast<uint8_t>(nameLength + 1));
    reply.push_back(entry.u1Id);
    reply.insert(reply.end(), entry.name.begin(), entry.name.begin() + static_cast<std::ptrdiff_t>(nameLength));
  }
  return ResponseApdu::Ok(std::move(reply));
}

ResponseApdu VendorModule::AgreementPoint(const CommandApdu& apdu) {
  // Sent as 80 C5 01 00 00: no data; a stated reply length must leave room for the point.
  if (!apdu.data.empty() || (apdu.u4Le && *apdu.u4Le < kAgreementPointLength)) return Refuse(sw::kWrongLength);
  // Repeated requests return the same point until a sealed block uses the key up or the key is
  // powered up again.
  if (!agreementKey_) agreementKey_ = AgreementKey::Generate();
  // Still null here means that generating the key failed; the next request tries again.
  if (!agreementKey_) return Refuse(sw::kNoPreciseDiagnosis);
  const auto& point = agreementKey_->PublicPoint();
  return ResponseApdu::Ok(Bytes(point.begin(), point.end()));
}

ResponseApdu VendorModule::ConfigurationBlockReply(const CommandApdu& apdu, KeyContext& ctx) const {
  // The request is a block of zeros as long as the reply.
  if (apdu.data.size() != kConfigurationBlockLength) return Refuse(sw::kWrongLength);
  if (!AllZero(apdu.data)) return Refuse(sw::kWrongData);
  const ConfigurationBlock block = BuildConfigurationBlock(ctx.Preset(), ctx.State(), PinFactsFromState(ctx.State()));
  return ResponseApdu::Ok(Bytes(block.begin(), block.end()));
}

ResponseApdu VendorModule::SwitchFeatures(const CommandApdu& apdu, KeyContext& ctx) {
  if (apdu.data.size() != 1) return Refuse(sw::kWrongLength);
  const uint8_t mask = apdu.data[0];
  // Unknown bits are refused before anything changes.
  if ((mask & ~(kMaskFidoOff | kMaskOtpOff)) != 0) return Refuse(sw::kWrongData);
  KeyState& state = ctx.State();
  // The mask sets both switches each time: 02 turns OTP off and also turns FIDO back on if it was
  // off. A host that wants to change one has to send the other's current state along.
  state.fidoEnabled = (mask & kMaskFidoOff) == 0;
  state.otpEnabled = (mask & kMaskOtpOff) == 0;
  // The key applies a switch by restarting its USB function with the new
  // interface set, even when the set stays the same; hosts expect it to
  // leave and come back after every switch.
  ctx.RequestReenumeration(InterfacesWithFido(ctx.Preset(), state.fidoEnabled));
  return ResponseApdu::Ok({});
}

ResponseApdu VendorModule::TypingOption(const CommandApdu& apdu, KeyContext& ctx) {
  const KeyCapabilities& caps = ctx.Preset().capabilities;
  const bool keypad = apdu.u1P2 == kP2NumericKeypad;
  // Both options need the HOTP slot; the keypad option needs its own capability as well.
  if (!caps.hotpSlot || (keypad && !caps.numericKeypadOption)) return Refuse(kSwFunctionNotSupported);
  if (apdu.data.size() != 1) return Refuse(sw::kWrongLength);
  const uint8_t value = apdu.data[0];
  if (value > 1) return Refuse(sw::kWrongData);
  if (keypad) {
    // The two options count in opposite ways: 01 turns the keypad on, while 01 turns the Enter
    // keystroke off.
    ctx.State().otp.numericKeypad = value == 0x01;
  } else {
    ctx.State().otp.typeEnterAfterCode = value == 0x00;  // 00 asks for the Enter keystroke
  }
  return ResponseApdu::Ok({});
}

// Returns nullopt when the block was opened into plaintext, otherwise the refusal to send.
std::optional<ResponseApdu> VendorModule::OpenSealedBlock(const CommandApdu& apdu, const AccountVector& iv,
                                                          WipedBytes& plaintext) {
  if (!agreementKey_) return Refuse(sw::kConditionsNotSatisfied);
  // Moving the key out makes it good for one attempt. It is gone even when unsealing fails, so the
  // host has to fetch a new point before it tries again.
  const std::unique_ptr<AgreementKey> key = std::move(agreementKey_);
  switch (Unseal(*key, apdu.data, iv, plaintext)) {
    case UnsealOutcome::Opened: return std::nullopt;
    case UnsealOutcome::WrongLength: return Refuse(sw::kWrongLength);
    case UnsealOutcome::NotAPoint:
    case UnsealOutcome::BadPadding: return Refuse(sw::kWrongData);
    case UnsealOutcome::CryptoFailure: break;
  }
  return Refuse(sw::kNoPreciseDiagnosis);
}

ResponseApdu VendorModule::HotpSlotWrite(const CommandApdu& apdu, KeyContext& ctx) {
  // Capability and switch are checked before the block is opened, so these refusals do not use up
  // the agreement key.
  if (!ctx.Preset().capabilities.hotpSlot) return Refuse(kSwFunctionNotSupported);
  if (!ctx.State().otpEnabled) return Refuse(sw::kConditionsNotSatisfied);
  WipedBytes plaintext;
  if (auto refused = OpenSealedBlock(apdu, AccountVector{}, plaintext)) return *refused;
  // digits, L, L secret bytes; L = 0 clears the slot.
  if (plaintext.size() < 2) return Refuse(sw::kWrongData);
  const uint8_t digits = plaintext[0];
  const size_t secretLength = plaintext[1];
  // The block must end exactly after the secret: L = 20 needs 22 bytes.
  if (secretLength > kMaxHotpSecret || plaintext.size() != 2 + secretLength) return Refuse(sw::kWrongData);
  HotpSlotState& slot = ctx.State().otp.hotp;
  // Clearing ignores the digits byte, which is why its range is checked only afterwards.
  if (secretLength == 0) {
    std::fill(slot.secret.begin(), slot.secret.end(), uint8_t{0});
    slot = HotpSlotState{};
    return ResponseApdu::Ok({});
  }
  if (digits < 6 || digits > 8) return Refuse(sw::kWrongData);
  // The checks are done, so a refused write has left the old secret in place. It is zeroed first
  // because assign may move to a new buffer or leave the tail of a longer secret behind.
  std::fill(slot.secret.begin(), slot.secret.end(), uint8_t{0});
  slot.u1Digits = digits;
  slot.secret.assign(plaintext.data() + 2, plaintext.data() + plaintext.size());
  return ResponseApdu::Ok({});
}

ResponseApdu VendorModule::AccountWrite(const CommandApdu& apdu, KeyContext& ctx) {
  if (!ctx.Preset().capabilities.totpStore) return Refuse(kSwFunctionNotSupported);
  if (!ctx.State().otpEnabled) return Refuse(sw::kConditionsNotSatisfied);
  std::vector<StoredAccountRecord>& accounts = ctx.State().otp.accounts;
  // Erasing carries no sealed block, so it needs no agreement key and leaves a waiting one alone.
  if (apdu.data.empty()) {
    // 80 C5 05 02 00 erases the store; without its length byte the command is malformed.
    if (!apdu.u4Le || *apdu.u4Le != 256) return Refuse(sw::kWrongLength);
    // clear() does not overwrite the memory it gives up, so the records are zeroed first.
    for (auto& stored : accounts) std::fill(stored.record.begin(), stored.record.end(), uint8_t{0});
    accounts.clear();
    return ResponseApdu::Ok({});
  }
  WipedBytes plaintext;
  if (auto refused = OpenSealedBlock(apdu, options_.accountVector, plaintext)) return *refused;
  const std::optional<AccountRecordView> account = ReadAccountRecord(plaintext.Span());
  if (!account) return Refuse(sw::kWrongData);

  // Records are stored as received and read again for each comparison; issuer and name together
  // identify an account. A stored record that cannot be read never matches.
  auto same = std::find_if(accounts.begin(), accounts.end(), [&](const StoredAccountRecord& stored) {
    const auto view = ReadAccountRecord(stored.record);
    return view && view->SameAccount(*account);
  });
  // Deletes are handled before the usability check, so their type, digits and period do not
  // matter.
  if (account->IsDelete()) {
    if (same == accounts.end()) return Refuse(kSwRecordNotFound);
    std::fill(same->record.begin(), same->record.end(), uint8_t{0});
    accounts.erase(same);
    return ResponseApdu::Ok({});
  }
  if (!IsUsableAccount(*account)) return Refuse(sw::kWrongData);
  // A full store refuses new accounts but still takes replacements: with a maximum of 50 and 50
  // stored, rewriting one of them succeeds.
  if (same == accounts.end() && accounts.size() >= ctx.Preset().capabilities.u2MaxAccounts) {
    return Refuse(kSwNotEnoughMemory);
  }
  // A copy is needed because the account view and its spans only point into plaintext, which ends
  // with this call.
  std::vector<uint8_t> record(plaintext.data(), plaintext.data() + plaintext.size());
  if (same != accounts.end()) {
    // A replaced account is a new one: its counter starts again.
    std::fill(same->record.begin(), same->record.end(), uint8_t{0});
    *same = StoredAccountRecord{std::move(record)};
  } else {
    accounts.push_back(StoredAccountRecord{std::move(record)});
  }
  return ResponseApdu::Ok({});
}

}  // namespace vireo::vk
