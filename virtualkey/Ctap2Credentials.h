// The authenticator's credentials: authenticatorMakeCredential (0x01, ES256
// only, packed self attestation), authenticatorGetAssertion (0x02) and
// authenticatorGetNextAssertion (0x08) over the key's CredentialStore, and
// authenticatorCredentialManagement (0x0A; 0x41, its preview form, on CTAP
// 2.0 keys): metadata, relying parties and credentials enumerated,
// deleteCredential, updateUserInformation.
//
// Tokens: makeCredential and getAssertion take a pinUvAuthParam over the
// clientDataHash (permissions 0x01 / 0x02 on CTAP 2.1 keys); a key with a PIN
// makes no credential without one. Credential management takes one over
// subCommand || subCommandParams for every subcommand but the two "next"
// ones; on CTAP 2.1 keys the token must carry permission 0x04. Ctap2Authenticator
// dispatches here.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "virtualkey/CommandModule.h"

namespace vireo::vk {

inline constexpr uint8_t kCtap2MakeCredential = 0x01;
inline constexpr uint8_t kCtap2GetAssertion = 0x02;
inline constexpr uint8_t kCtap2GetNextAssertion = 0x08;
inline constexpr uint8_t kCtap2CredentialManagement = 0x0A;
inline constexpr uint8_t kCtap2CredentialManagementPreview = 0x41;
// How many credentials an allow or exclude list may hold (getInfo 0x07).
inline constexpr uint64_t kMaxCredentialCountInList = 8;
inline constexpr uint64_t kCredentialIdLength = 32;

// Which form of credential management a model offers: the command (CTAP
// 2.1 keys), its preview (CTAP 2.0 keys), or none (a 2.1 model built to
// grant nothing but the standard bio enrollment permission: it refuses
// permission 0x04).
enum class CredentialManagementForm { None, Command, Preview };
CredentialManagementForm Ctap2CredentialManagementForm(const KeyPreset& preset);

// The model's AAGUID (fixed per model, derived from its model code).
std::array<uint8_t, 16> Ctap2Aaguid(const KeyPreset& preset);

Ctap2Reply Ctap2MakeCredential(KeyContext& ctx, std::span<const uint8_t> cbor, std::chrono::milliseconds touchTimeout);
Ctap2Reply Ctap2GetAssertion(KeyContext& ctx, std::span<const uint8_t> cbor, std::chrono::milliseconds touchTimeout);
Ctap2Reply Ctap2GetNextAssertion(KeyContext& ctx, std::span<const uint8_t> cbor);
Ctap2Reply Ctap2CredentialManagement(KeyContext& ctx, uint8_t u1Command, std::span<const uint8_t> cbor);

// Ends the assertions and enumerations in progress when another command comes.
void Ctap2EndCursors(KeyContext& ctx, uint8_t u1Command);

}  // namespace vireo::vk
