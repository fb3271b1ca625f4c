// The key's vendor management command set:
//
//   80 C5 00 00  sealed HOTP slot write (zero vector)
//   80 C5 01 00  the key's agreement point
//   80 C5 02 00  configuration block        80 C5 02 01  feature switch
//   80 C5 02 02  Enter after the HOTP code   80 C5 02 06  numeric keypad
//   80 C5 05 02  sealed account write (account vector), or Lc 00: erase all accounts
//                (the preset's limit of accounts; the queries are OtpEngine's)
//   80 33 00 00  serial number (also as CTAPHID command 0x89)
//   80 57 00 80  legacy fingerprint list
//
// GET CHALLENGE and the CTAP2 pass-through (80 C5 03 00) are the key's
// built-in commands; the account queries (80 C5 05 00/01) belong to the
// account store. Commands are parsed strictly and refused as a key refuses
// them: 67 00 wrong length, 6A 80 wrong data (bad point, bad padding, bad
// record), 6A 86 unknown P1/P2, 6A 81 a function this model lacks, 69 85
// the function is switched off or no agreement point was handed out.
#pragma once
#include <array>
#include <memory>

#include "virtualkey/CommandModule.h"
#include "virtualkey/VendorSealing.h"

namespace vireo::vk {

inline constexpr size_t kConfigurationBlockLength = 10;
using ConfigurationBlock = std::array<uint8_t, kConfigurationBlockLength>;

// What the configuration block says about the FIDO2 PIN. The CTAP2
// authenticator owns the PIN (KeyState::clientPin); the block only reports it.
struct PinFacts {
  bool set = false;
  bool blocked = false;
};
PinFacts PinFactsFromState(const KeyState& state);

// Environment variable with the account vector as 32 hexadecimal digits;
// the key and the host take the same setting.
inline constexpr const char* kAccountIvVariable = "VIREO_ACCOUNT_IV";
using AccountVector = std::array<uint8_t, kSealIvLength>;
// The built-in vector, the 16 ASCII bytes "Vireo-ACCOUNT-IV".
AccountVector DefaultAccountVector();
// VIREO_ACCOUNT_IV when it is set and well formed, else the built-in vector
// (a malformed setting is reported on stderr).
AccountVector AccountVectorFromEnvironment();

struct VendorModuleOptions {
  AccountVector accountVector = DefaultAccountVector();
};

// The configuration block a key of this preset shows in this state.
ConfigurationBlock BuildConfigurationBlock(const KeyPreset& preset, const KeyState& state, PinFacts pin);

// The interfaces a key of this preset shows with its FIDO2 function on or
// off: a composite key without FIDO2 drops its CTAPHID interface and keeps
// the feature-report one (still mi_00); a key with a single interface keeps
// it, since the vendor commands travel there.
std::vector<InterfaceSpec> InterfacesWithFido(const KeyPreset& preset, bool fidoEnabled);

class VendorModule final : public ICommandModule {
 public:
  // The account vector from the environment (see AccountVectorFromEnvironment).
  VendorModule();
  explicit VendorModule(VendorModuleOptions options);

  std::string_view Name() const override { return "vendor"; }
  std::optional<ResponseApdu> HandleApdu(const CommandApdu& apdu, KeyContext& ctx) override;
  void OnPowerUp(KeyContext& ctx) override;

 private:
  ResponseApdu AgreementPoint(const CommandApdu& apdu);
  ResponseApdu ConfigurationBlockReply(const CommandApdu& apdu, KeyContext& ctx) const;
  ResponseApdu SwitchFeatures(const CommandApdu& apdu, KeyContext& ctx);
  ResponseApdu TypingOption(const CommandApdu& apdu, KeyContext& ctx);
  ResponseApdu HotpSlotWrite(const CommandApdu& apdu, KeyContext& ctx);
  ResponseApdu AccountWrite(const CommandApdu& apdu, KeyContext& ctx);
  static ResponseApdu SerialNumber(const CommandApdu& apdu, KeyContext& ctx);
  static ResponseApdu LegacyFingerprintList(const CommandApdu& apdu, KeyContext& ctx);

  // Opens a sealed block with the current agreement key and retires that key:
  // each handed-out point seals one write.
  std::optional<ResponseApdu> OpenSealedBlock(const CommandApdu& apdu, const AccountVector& iv,
                                              WipedBytes& plaintext);

  VendorModuleOptions options_;
  // Made at the first point request after a power-up; gone after each sealed write.
  std::unique_ptr<AgreementKey> agreementKey_;
};

}  // namespace vireo::vk
