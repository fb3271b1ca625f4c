// OTP secrets as vireo reads them: typed at the terminal without echo, or
// one line from standard input with --secret-stdin, then brought into the
// form the key library takes (Base32 upper case, without the spaces people
// group it with and without trailing '=' padding).
#pragma once
#include <cstddef>

#include "cli/Cli.h"
#include "cli/TerminalInput.h"
#include "support/Secure.h"

namespace vireo::cli {

// A Base32 secret, zero-terminated, in wiped storage.
class Base32Secret {
 public:
  const char* Text() const { return reinterpret_cast<const char*>(text_.data()); }
  uint32_t Length() const { return static_cast<uint32_t>(length_); }
  // Takes `line` upper-cased without spaces and trailing '='. False when a
  // character outside A-Z and 2-7 is left, or fewer than 2 characters.
  bool Take(const uint8_t* line, size_t length);

 private:
  SecretArray<kMaxSecretLength + 1> text_;
  size_t length_ = 0;
};

// Reads and checks the secret; kExitOk, or the usage error already printed.
int ReadBase32Secret(Context& ctx, Base32Secret& secret);

}  // namespace vireo::cli
