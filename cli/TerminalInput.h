// Secret input of the vireo tool. Secrets never come from the command line:
// they are typed at the terminal without echo or, with --pin-stdin /
// --secret-stdin, read one per line from standard input.
#pragma once
#include <cstddef>
#include <string>

#include "support/SecretLine.h"

namespace vireo::cli {

// The longest secret line taken. A PIN has at most 63 bytes; an OTP secret
// of 64 bytes is 104 Base32 characters (129 as hex), and people group them
// with spaces.
inline constexpr size_t kMaxSecretLength = 256;
using SecretText = SecretLine<kMaxSecretLength>;

enum class SecretStatus {
  kRead,     // `secret` holds the line, its end dropped
  kNoInput,  // no terminal, end of input, or a read failure
  kTooLong,  // more than kMaxSecretLength bytes: refused, nothing kept
};

// Reads one secret line: from standard input when `fromStdin`, else from the
// terminal without echo, after printing `prompt` on standard error. A signal
// that ends the process at the prompt (Ctrl-C) first gives the terminal its
// echo back.
SecretStatus ReadSecret(const std::string& prompt, bool fromStdin, SecretText& secret);

// An otpauth URI carries its secret, and is longer than a bare one.
inline constexpr size_t kMaxUriLength = 4096;
using UriText = SecretLine<kMaxUriLength>;
SecretStatus ReadSecret(const std::string& prompt, bool fromStdin, UriText& uri);

// The usage error for a secret that was not read: "no PIN given", "the PIN
// is longer than 256 bytes" (`what` names the secret).
std::string SecretStatusText(SecretStatus status, const std::string& what);

}  // namespace vireo::cli
