/*
 * Reads one OTP secret and normalises it to Base32 text. ReadBase32Secret fetches the line,
 * refuses an empty one and passes the rest to Take; each refusal returns the code from
 * ReportUsage.
 */
#include "cli/OtpSecret.h"

namespace vireo::cli {

bool Base32Secret::Take(const uint8_t* line, size_t length) {
  length_ = 0;
  // The bound leaves the array's last byte for the terminator. Blanks go before padding is
  // stripped, so `mzxw 6===` becomes `MZXW6`.
  for (size_t i = 0; i < length && length_ < kMaxSecretLength; ++i) {
    uint8_t c = line[i];
    if (c == ' ' || c == '\t') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    text_[length_++] = c;
  }
  while (length_ > 0 && text_[length_ - 1] == '=') --length_;
  text_[length_] = 0;
  for (size_t i = 0; i < length_; ++i) {
    const uint8_t c = text_[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return length_ >= 2;
}

int ReadBase32Secret(Context& ctx, Base32Secret& secret) {
  SecretText line;
  if (const SecretStatus status = ReadSecret("Secret (Base32): ", ctx.options.secretStdin, line);
      status != SecretStatus::kRead) {
    return ReportUsage(ctx, SecretStatusText(status, "secret"));
  }
  if (line.empty()) return ReportUsage(ctx, "no secret given");
  // The add-account dialog's words for the same refusal.
  if (!secret.Take(line.data(), line.size())) return ReportUsage(ctx, "Invalid format(Require Base32)");
  return kExitOk;
}

}  // namespace vireo::cli
