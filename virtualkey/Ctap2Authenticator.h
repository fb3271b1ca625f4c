// The key's CTAP2 authenticator: authenticatorGetInfo (0x04),
// authenticatorClientPIN (0x06) with PIN/UV auth protocol one,
// authenticatorReset (0x07) and authenticatorConfig (0x0D). Credentials
// (makeCredential, getAssertion, credential management) are
// Ctap2Credentials', dispatched from here.
//
// Which models are CTAP 2.1 keys: those with firmware 2.1 or later (the
// "ctaphid", "nfc", "bio" and "pro" presets). They report FIDO_2_1, the
// alwaysUv, authnrCfg, setMinPINLength and pinUvAuthToken options,
// minPINLength and forcePINChange, and take authenticatorConfig and
// getPinUvAuthTokenUsingPinWithPermissions. The older firmware ("feature",
// "legacy-bio", "gm") is CTAP 2.0: FIDO_2_0 only, no configuration, tokens
// without permission limits.
//
// Built-in user verification is the fingerprint sensor of the fingerprint
// models: getPinUvAuthTokenUsingUvWithPermissions waits for a finger
// (VirtualKey::PlaceFinger); one that matches an enrolled template
// (KeyState::fingerprints) gives the token, another costs a UV retry. The
// templates themselves are FingerprintSensor's.
//
// With the FIDO function switched off (KeyState::fidoEnabled false) these
// commands answer CTAP1_ERR_INVALID_COMMAND, as if the key had no
// authenticator: nothing of the PIN state can be read or changed then.
#pragma once
#include <chrono>
#include <mutex>
#include <span>
#include <vector>

#include "virtualkey/CommandModule.h"

namespace vireo::vk {

// pinUvAuthToken permissions.
namespace permission {
inline constexpr uint8_t kMakeCredential = 0x01;
inline constexpr uint8_t kGetAssertion = 0x02;
inline constexpr uint8_t kCredentialManagement = 0x04;
inline constexpr uint8_t kBioEnrollment = 0x08;
inline constexpr uint8_t kLargeBlobWrite = 0x10;
inline constexpr uint8_t kAuthenticatorConfig = 0x20;
// CTAP 2.0 tokens know no permissions: they allow everything.
inline constexpr uint8_t kUnlimited = 0xFF;
}  // namespace permission

struct Ctap2Options {
  // authenticatorReset is taken only this soon after power-up.
  std::chrono::milliseconds resetWindow{10000};
  // How long the key waits for a touch (reset) or a finger (UV). A user who
  // resets a key has just plugged it in and is at hand.
  std::chrono::milliseconds userActionTimeout{10000};
};

class Ctap2Authenticator final : public ICommandModule {
 public:
  explicit Ctap2Authenticator(Ctap2Options options = {}) : options_(options) {}

  std::string_view Name() const override { return "ctap2"; }
  std::optional<Ctap2Reply> HandleCtap2(uint8_t u1Command, std::span<const uint8_t> cbor,
                                        KeyContext& ctx) override;
  void OnPowerUp(KeyContext& ctx) override;

  // The last platform key-agreement public key received since power-up
  // (x || y, 64 bytes; empty when none). Also in PowerCycleState::ctap2.
  std::vector<uint8_t> LastPlatformKey() const;
  // The shared secret of the last key agreement and the last pinUvAuthToken
  // issued since this module was made (empty when none), for tests that look
  // for them where they must not stay: in a host process's memory or logs.
  SecretBytes LastSharedSecret() const;
  SecretBytes LastIssuedToken() const;

  static bool IsCtap21Key(const KeyPreset& preset);

 private:
  Ctap2Options options_;
  mutable std::mutex lastKeyMutex_;  // LastPlatformKey is read from test threads
  std::vector<uint8_t> lastPlatformKey_;
  SecretBytes lastSharedSecret_;
  SecretBytes lastIssuedToken_;

  friend class Ctap2Command;
};

// True when `pinUvAuthParam` is the first 16 bytes of HMAC-SHA-256 keyed with
// the token in use over `message`, and the token carries `u1Permission`
// (0: none needed). For other command sets that take a pinUvAuthParam.
bool Ctap2TokenAuthenticates(const Ctap2Session& session, std::span<const uint8_t> message,
                             std::span<const uint8_t> pinUvAuthParam, uint8_t u1Permission);

}  // namespace vireo::vk
