// The key's one-time-password engine: the queries of the account store.
// The accounts themselves are written by the vendor command set's sealed
// account write (VendorModule) and kept in KeyState::otp.accounts.
//
//   80 C5 05 00  03, time (8)                 the list, first reply
//   80 C5 05 01  time (8)                     the list, next reply
//   80 C5 05 00  01, time (8), I, issuer, N, name
//                                             one time-based account with its code
//   80 C5 05 00  02, eight 00, I, issuer, N, name
//                                             C and the next code of a counter-based
//                                             account; its counter advances
//
// Codes are RFC 4226 / RFC 6238 codes computed from the time field the host
// sends (big-endian). A list reply holds whole records, at most one short
// reply's worth (256 bytes); when more follow, bit 7 of the reply's first
// byte is set and the host asks for the rest with 80 C5 05 01. A touch
// account's code waits for the button: 6F F9 when nobody presses it in
// time, 6F F8 when the host cancels. Refusals: 6A 83 no accounts (list) or
// no such account, 67 00 wrong length, 6A 80 malformed query or a code query
// of the other type, 69 85 OTP switched off or a continuation without a
// listing, 6A 81 a model without the store.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>

#include "virtualkey/CommandModule.h"

namespace vireo::vk {

struct OtpEngineOptions {
  // How long a touch account's code query waits for the button.
  std::chrono::milliseconds touchTimeout{15000};
  // Most data bytes of one list reply (a short APDU reply carries 256).
  size_t listReplyLimit = 256;
};

class OtpEngine final : public ICommandModule {
 public:
  explicit OtpEngine(OtpEngineOptions options = {}) : options_(options) {}

  std::string_view Name() const override { return "otp"; }
  std::optional<ResponseApdu> HandleApdu(const CommandApdu& apdu, KeyContext& ctx) override;
  // The host library's cancel on feature-report keys (80 57 05 00) also
  // ends a wait for the button.
  bool IsCancelApdu(const CommandApdu& apdu) const override;
  void OnPowerUp(KeyContext& ctx) override;

 private:
  ResponseApdu ListFirst(const CommandApdu& apdu, KeyContext& ctx);
  ResponseApdu ListNext(const CommandApdu& apdu, KeyContext& ctx);
  ResponseApdu ListReply(KeyContext& ctx, uint64_t time);
  ResponseApdu CodeQuery(const CommandApdu& apdu, KeyContext& ctx);

  OtpEngineOptions options_;
  // The account the next list reply starts with, while a listing is open.
  std::optional<size_t> listCursor_;
};

}  // namespace vireo::vk
