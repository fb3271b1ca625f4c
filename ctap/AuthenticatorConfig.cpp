/*
 * Builds and sends the authenticatorConfig requests that toggle alwaysUv and set the minimum PIN
 * length. Each send first checks that the key's kind offers the command, then builds the complete
 * request, signing it when a token is given, and only then opens a channel for the exchange. Local
 * failures therefore return before anything is sent. No state is kept between calls.
 */
#include "ctap/AuthenticatorConfig.h"

#include "ctap/CtapCommands.h"
#include "ctap/CtapCbor.h"
#include "ctap/PinProtocol.h"
#include "support/Result.h"
#include "transport/Capabilities.h"
#include "transport/KeySession.h"

namespace vireo {

namespace {

constexpr uint8_t kToggleAlwaysUv = 0x02;
constexpr uint8_t kSetMinPinLength = 0x03;

// Either half missing counts as no token, so a null pointer with a nonzero length is never handed
// to the HMAC.
bool HasToken(const uint8_t* token, uint32_t tokenLength) { return token != nullptr && tokenLength != 0; }

// {1: sub, [2: params], [3: 1, 4: pinUvAuthParam]} after the command byte.
std::vector<uint8_t> BuildConfigRequest(uint8_t subCommand, const std::vector<uint8_t>& parameters,
                                        const uint8_t* token, uint32_t tokenLength, uint32_t* rc) {
  *rc = result::kOk;
  const bool withToken = HasToken(token, tokenLength);
  uint8_t auth[kPinAuthLength] = {};
  if (withToken) {
    const std::vector<uint8_t> input = ConfigAuthInput(subCommand, parameters);
    *rc = PinUvAuthenticate(token, tokenLength, input.data(), static_cast<uint32_t>(input.size()), auth);
    if (*rc != result::kOk) return {};
  }
  std::vector<uint8_t> out;
  CtapRequestWriter w(out);
  // Must match the entries written below, or the map is malformed: a toggle has 1 pair without a
  // token and 3 with one, a minimum length with a token has 4.
  const uint8_t pairs = static_cast<uint8_t>(1 + (parameters.empty() ? 0 : 1) + (withToken ? 2 : 0));
  w.Byte(ctap::kConfig).Map(pairs);
  w.Uint(1).Uint(subCommand);
  // The parameters are already encoded CBOR and go in unchanged, so the key receives the same
  // bytes that were authenticated above.
  if (!parameters.empty()) w.Uint(2).Raw(parameters.data(), parameters.size());
  if (withToken) {
    w.Uint(3).Uint(1);
    w.Uint(4).BytesShort(auth, kPinAuthLength);
  }
  // A writer failure must not leave a partial request; callers look at rc, not at whether the
  // vector is empty.
  if (!w.Ok()) {
    *rc = result::kBadArgument;
    return {};
  }
  return out;
}

uint32_t SendConfig(IDeviceIo& io, const std::vector<uint8_t>& request) {
  KeySession session(io);
  uint32_t rc = session.OpenChannel(result::kUnexpectedReply);
  if (rc != result::kOk) return rc;
  RawReply reply;
  rc = session.CborFrame(request, reply);
  if (rc != result::kOk) return rc;
  // The key's own status (wrong token, option unsupported, length below the
  // current minimum) is folded into 1.
  return session.IsCborReply(reply) && reply.PayloadByte(0) == 0 ? result::kOk : result::kUnexpectedReply;
}

// Kinds without the command answer 2; no key at all is a bad argument.
uint32_t Refusal(DeviceKind kind, KeyCommand command) {
  // Tested first, so that a missing key is told apart from one that lacks the command.
  if (kind == DeviceKind::None) return result::kBadArgument;
  return Offers(kind, command) ? result::kOk : result::kNotAvailable;
}

}  // namespace

std::vector<uint8_t> ConfigAuthInput(uint8_t subCommand, const std::vector<uint8_t>& parameters) {
  // For a new minimum of 8 the input is 37 bytes: 32 of FF, then 0D 03 A1 01 08.
  std::vector<uint8_t> input(32, 0xFF);
  input.push_back(ctap::kConfig);
  input.push_back(subCommand);
  input.insert(input.end(), parameters.begin(), parameters.end());
  return input;
}

std::vector<uint8_t> BuildToggleAlwaysUvRequest(const uint8_t* token, uint32_t tokenLength, uint32_t* rc) {
  return BuildConfigRequest(kToggleAlwaysUv, {}, token, tokenLength, rc);
}

std::vector<uint8_t> BuildSetMinPinLengthRequest(uint8_t newMinLength, const uint8_t* token, uint32_t tokenLength,
                                                 uint32_t* rc) {
  std::vector<uint8_t> parameters;
  CtapRequestWriter(parameters).Map(1).Uint(1).Uint(newMinLength);
  return BuildConfigRequest(kSetMinPinLength, parameters, token, tokenLength, rc);
}

uint32_t FidoToggleAlwaysUv(IDeviceIo& io, const uint8_t* token, uint32_t tokenLength) {
  if (const uint32_t refused = Refusal(io.Kind(), KeyCommand::ToggleAlwaysUv); refused != result::kOk) return refused;
  uint32_t rc = result::kOk;
  const std::vector<uint8_t> request = BuildToggleAlwaysUvRequest(token, tokenLength, &rc);
  if (rc != result::kOk) return rc;
  return SendConfig(io, request);
}

uint32_t FidoSetMinPinLength(IDeviceIo& io, uint8_t newMinLength, const uint8_t* token, uint32_t tokenLength) {
  if (const uint32_t refused = Refusal(io.Kind(), KeyCommand::SetMinPinLength); refused != result::kOk) return refused;
  // Comes after the kind check, so a key without the command answers 2 even for a length of 3 or
  // 17.
  if (newMinLength < kMinPinLengthLowest || newMinLength > kMinPinLengthHighest) return result::kBadArgument;
  uint32_t rc = result::kOk;
  const std::vector<uint8_t> request = BuildSetMinPinLengthRequest(newMinLength, token, tokenLength, &rc);
  if (rc != result::kOk) return rc;
  return SendConfig(io, request);
}

}  // namespace vireo
