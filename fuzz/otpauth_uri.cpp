// The otpauth URI parser: any text, as pasted or read from a QR image. A
// parse that succeeds gives an account the key can take as it is; one that
// fails gives a message and leaves nothing behind, the secret least of all.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/support/FuzzInput.h"
#include "support/OtpAuthUri.h"
#include "tinycrypto/Base32.h"

using namespace vireo;
using vireo::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // exact copy: reads past it are caught
  OtpAuthAccount account;
  account.name = "left over";
  std::string error = "left over";
  if (!ParseOtpAuthUri(text, account, error)) {
    Require(!error.empty() && error != "left over", "a refusal without its message");
    Require(account.secret.empty() && account.name.empty() && account.issuer.empty(), "a refusal that left fields");
    return 0;
  }
  Require(error.empty(), "a message with a successful parse");
  Require(!account.name.empty() && account.name.size() <= 64, "a name outside 1..64 bytes");
  Require(account.issuer.size() <= 64, "an issuer over 64 bytes");
  Require(account.name.find('\0') == std::string::npos && account.issuer.find('\0') == std::string::npos,
          "a zero byte inside a name or issuer");
  Require(account.algorithm == 1 || account.algorithm == 2, "an algorithm outside 1..2");
  Require(account.digits == 6 || account.digits == 8, "digits other than 6 or 8");
  Require(account.isTotp ? (account.period == 30 || account.period == 60) : account.period == 1,
          "a period the key does not take");
  Require(account.counter == 0, "a counter that does not start at 0");

  // The secret: upper-case Base32, zero-terminated, 1 to 64 bytes once decoded.
  Require(!account.secret.empty() && account.secret.data()[account.secret.size() - 1] == 0,
          "a secret without its end");
  const char* secret = account.Secret();
  const size_t length = std::strlen(secret);
  Require(length + 1 == account.secret.size(), "a zero byte inside the secret");
  Require(std::all_of(secret, secret + length, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }),
          "a secret character outside Base32");
  uint8_t decoded[128];
  size_t decodedLength = sizeof decoded - 1;
  Base32Decode(secret, length, decoded, &decodedLength);
  Require(decodedLength >= 1 && decodedLength <= 64, "a secret that does not decode to 1..64 bytes");
  return 0;
}
