// otpauth URIs, the form in which services hand out OATH accounts (as text
// or inside a QR code), turned into the account the key stores:
//
//   otpauth://totp/Example%20Co:alice@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Example%20Co&digits=8
//
// TYPE is totp or hotp; the label is "issuer:name" or "name" with percent
// escapes decoded; parameters (names in any case, in any order) are secret
// (Base32, required), issuer (wins over the label's), algorithm (SHA1 or
// SHA256), digits (6 or 8), period (30 or 60; time-based only) and counter
// (counter-based only). Unknown parameters are ignored. Whatever the key
// could not reproduce is refused with a message rather than turned into an
// account that would give wrong codes: SHA512, other digit counts or
// periods, a counter that does not start at 0 (the key starts every account
// at 0). This is the one parser for every front end; it depends on nothing
// but the text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "support/Secure.h"

namespace vireo {

struct OtpAuthAccount {
  bool isTotp = true;
  std::string issuer;     // UTF-8, at most 64 bytes; may be empty
  std::string name;       // UTF-8, 1 to 64 bytes
  int32_t algorithm = 1;  // 1 HMAC-SHA-1, 2 HMAC-SHA-256
  int32_t digits = 6;
  int32_t period = 30;    // 1 for a counter-based account
  uint64_t counter = 0;

  // The secret as upper-case Base32 without padding or spaces, zero-terminated.
  const char* Secret() const { return secret.empty() ? "" : reinterpret_cast<const char*>(secret.data()); }
  SecretBytes secret;
};

// Parses `uri` (surrounding white space is ignored). False with `error`, a
// short sentence for the user, when the text is not an otpauth URI the key
// can take. `account` is reset first.
bool ParseOtpAuthUri(std::string_view uri, OtpAuthAccount& account, std::string& error);

}  // namespace vireo
