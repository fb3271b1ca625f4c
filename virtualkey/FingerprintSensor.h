// The fingerprint sensor of the fingerprint models: up to 30 templates
// (KeyState::fingerprints, one byte identifier and a name each) and the two
// command sets that manage them.
//
// Keys of the standard protocol (KeyCapabilities::newBioProtocol):
// authenticatorBioEnrollment under its pre-release command byte 0x40 (reply
// keys 1 templateId, 2 lastEnrollSampleStatus, 3 remainingSamples) and its
// CTAP 2.1 number 0x09 (reply keys 4, 5, 6), each with a pinUvAuthParam over
// modality, subcommand and parameters made with a token that carries the
// bio-enrollment permission (0x08, or this family's 0x04); and the vendor
// variant 0xB0 without authentication, for enrolling while the key has
// neither a PIN nor a template. Subcommands: enrollBegin,
// enrollCaptureNextSample, cancelCurrentEnrollment, enumerateEnrollments
// (0x2C when there is no template), setFriendlyName, removeEnrollment,
// getFingerprintSensorInfo; getModality.
//
// Older keys: vendor APDUs 80 57 (P1 01 information, 02 enroll, 03 verify,
// 04 remove, 05 cancel, 0B rename; the list 80 57 00 80 is VendorModule's).
// Enrollment reports its progress in keep-alive status bytes: 0xE0 waiting
// for the first touch, 0x80 a sample taken (shown while the finger is
// lifted), 0x04 waiting for the next touch. A finger wait that times out
// answers 6F F9, one that is cancelled 6F F8. Enrollment and removal take an
// authentication over the last GET CHALLENGE (first 16 bytes of
// HMAC-SHA-256 keyed with the token's first 16 bytes), or none while the key
// has no PIN or after the user's finger was recognised since power-up.
//
// Fingers come from VirtualKey::PlaceFinger (control command "finger").
// Cancels: a pass-through cancelCurrentEnrollment or 80 57 05 00 00 that
// arrives while a command waits for a finger ends the wait.
#pragma once
#include <chrono>

#include "virtualkey/CommandModule.h"

namespace vireo::vk {

struct SensorOptions {
  // The longest wait for a finger; a host that asks for a shorter one gets it.
  std::chrono::milliseconds maxFingerWait{30000};
  // How long the older keys show "sample taken" before asking for the next touch.
  std::chrono::milliseconds sampleShownFor{300};
};

class FingerprintSensor final : public ICommandModule {
 public:
  explicit FingerprintSensor(SensorOptions options = {}) : options_(options) {}

  std::string_view Name() const override { return "fingerprint"; }
  std::optional<ResponseApdu> HandleApdu(const CommandApdu& apdu, KeyContext& ctx) override;
  std::optional<Ctap2Reply> HandleCtap2(uint8_t u1Command, std::span<const uint8_t> cbor,
                                        KeyContext& ctx) override;
  bool IsCancelApdu(const CommandApdu& apdu) const override;

 private:
  SensorOptions options_;
  friend class BioEnrollmentCommand;
  friend class LegacySensorCommand;
};

}  // namespace vireo::vk
