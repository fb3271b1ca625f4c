// The key as a card behind a smart-card reader: what it makes of each
// command APDU the reader passes on.
//
// The key's own command set (vendor commands, the CTAP2 pass-through, GET
// CHALLENGE, whatever the modules answer) is reached through the enter and
// leave APDUs that frame every APDU a reader key gets:
//   enter  EE EE EE EE 07 "OXCOS" 08 00      answered 90 00
//   leave  EE EE EE EE 08 "OXCOS" 08 02 01   answered 90 00
// Each enter admits exactly one APDU. An APDU of the command set that
// arrives without an enter right before it is refused with 69 82 (security
// status not satisfied) and never reaches the modules. A missing leave is
// forgiven: the host sends none after a feature switch, since the key then
// leaves the reader.
//
// Standard CTAP clients reach the CTAP2 authenticator through the FIDO
// applet instead, without framing (as over NFC):
//   SELECT 00 A4 04 00 08 A0 00 00 06 47 2F 00 01   "FIDO_2_0" 90 00 (no U2F)
//   NFCCTAP_MSG 80 10 P1 00 Lc <CTAP2 command>      status byte and CBOR, 90 00
// with ISO 7816-4 command chaining (CLA bit 0x10: each part answered 90 00)
// and response chaining: a reply longer than Le (256 when Le is absent, or
// the extended maximum) comes in parts, each but the last ending 61 xx, the
// rest fetched with GET RESPONSE (00 C0 or 80 C0 00 00 Le).
//
// The key's own command set takes command chaining too (CLA bit 0x10: the
// parts after one enter APDU, each but the last answered 90 00), and a
// reply is fetched in parts with GET RESPONSE where the card or the reader
// needs it (CardOptions.h: a T=0 card, a reader of short APDUs only).
//
// Not thread-safe: called with the key's lock held.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "virtualkey/CardOptions.h"
#include "virtualkey/KeyCore.h"

namespace vireo::vk {

namespace card {
inline constexpr uint8_t kEnterApdu[12] = {0xEE, 0xEE, 0xEE, 0xEE, 0x07, 'O', 'X', 'C', 'O', 'S', 0x08, 0x00};
inline constexpr uint8_t kLeaveApdu[13] = {0xEE, 0xEE, 0xEE, 0xEE, 0x08, 'O', 'X', 'C', 'O', 'S', 0x08, 0x02, 0x01};
inline constexpr uint8_t kFidoAid[8] = {0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
inline constexpr uint16_t kNotEntered = 0x6982;        // a command of the key's set without the enter APDU
inline constexpr uint16_t kFileNotFound = 0x6A82;      // SELECT of an applet the key does not have
inline constexpr uint16_t kNothingToGet = 0x6985;      // GET RESPONSE with no response waiting
// The 2-byte length of the reader driver's messages bounds one response.
inline constexpr size_t kMaxResponseData = 0xFFFF - 2;
// A plain, valid ATR for T=1 (T=0 default, T=1 offered, no historical bytes).
inline constexpr uint8_t kAtr[5] = {0x3B, 0x80, 0x80, 0x01, 0x01};
// An ATR that offers T=0 alone (no interface bytes, no historical bytes).
inline constexpr uint8_t kAtrT0[2] = {0x3B, 0x00};
inline constexpr uint16_t kChainingUnsupported = 0x6884;
}  // namespace card

class ReaderCard {
 public:
  // `respond` sends one response APDU (data and status word) to the reader.
  ReaderCard(KeyCore& core, std::function<void(const Bytes&)> respond, CardOptions options = {});

  // The ATR the card gives the reader.
  std::span<const uint8_t> Atr() const;
  // A new power-up: no framing open, no applet selected, nothing pending.
  void Reset();
  // One command APDU from the reader; answered now or when its command has run.
  void OnApdu(std::span<const uint8_t> bytes);

 private:
  enum class Gate { Closed, Open, Chaining, Used };

  void Respond(const Bytes& rapdu) { respond_(rapdu); }
  void RespondStatus(uint16_t u2Sw);
  void Select(const CommandApdu& apdu);
  void NfcCtapMessage(const CommandApdu& apdu);
  void GetResponse(const CommandApdu& apdu);
  // Sends the next part of pending_: at most `limit` bytes, then 61 xx or 90 00.
  void SendPart(size_t limit);
  void RunFramed(std::span<const uint8_t> bytes);
  // At most 256 bytes at once from a T=0 card or through a reader of short APDUs only.
  size_t ReplyLimit(size_t limit) const;
  // A part of a chained command of the key's set.
  void ChainFramed(const CommandApdu& apdu);
  // Runs a command of the key's set and answers it, in parts where needed.
  void SubmitFramed(Bytes bytes, bool carriedData, std::optional<uint32_t> le);

  KeyCore& core_;
  std::function<void(const Bytes&)> respond_;
  CardOptions options_;
  Gate gate_ = Gate::Closed;
  bool fidoSelected_ = false;
  Bytes chained_;       // command chaining: the parts of a CTAP2 message so far
  Bytes pending_;       // response chaining: what GET RESPONSE has still to fetch
  uint16_t pendingSw_ = 0x9000;  // the status word after the last part
  Bytes framedChain_;   // command chaining of the key's set: the header, then the data so far
  size_t pendingOffset_ = 0;
  uint64_t u8Serial_ = 0;  // tells a reply from before a Reset from a current one
};

}  // namespace vireo::vk
