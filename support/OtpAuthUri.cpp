/*
 * Turns the text of an otpauth URI into an OtpAuthAccount or a one-sentence error. Parse cuts the
 * text from left to right: scheme, fragment, type, label, then the parameters. The type has to be
 * known before the parameters, because the period and counter rules depend on it. The secret takes
 * its own path through PercentDecodeSecret and NormaliseSecret in SecretBytes, while other values
 * are decoded into plain strings. Checks that need the whole query, such as a missing secret or a
 * nonzero start counter, wait until the loop has ended.
 */
#include "support/OtpAuthUri.h"

#include <charconv>
#include <cstring>
#include <optional>

namespace vireo {
namespace {

constexpr std::string_view kScheme = "otpauth://";
constexpr size_t kMaxText = 64;     // issuer and name, in bytes
constexpr size_t kMaxSecretBytes = 64;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result points into the caller's text, so a caller that keeps it makes its own string.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Gives -1 for a character that is no hex digit; callers test both digits before combining them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent escapes decoded; '+' stays a plus sign (it is one in a URI path
// and in the issuers that use it). False for a broken escape or a zero byte,
// which no name can hold.
bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The count includes the '%' itself: "%4" at the end leaves 2 and is refused, while "%41"
      // leaves 3 and gives 0x41, 'A'.
      if (text.size() - i < 3) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>((high << 4) | low);
      i += 2;
    }
    if (c == '\0') return false;
    out.push_back(c);
  }
  return true;
}

// Like PercentDecode, into wiped storage: the secret parameter.
bool PercentDecodeSecret(std::string_view text, SecretBytes& out) {
  // Decoding never lengthens the text, so a buffer of the input's size is enough. A zero byte
  // passes here, unlike in PercentDecode, and is refused later by the Base32 check in
  // NormaliseSecret.
  SecretBytes decoded(text.size());
  size_t length = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>((high << 4) | low);
      i += 2;
    }
    decoded.data()[length++] = static_cast<uint8_t>(c);
  }
  out.Assign(decoded.data(), length);
  return true;
}

bool IsBase32Digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// The secret in upper case without spaces, dashes and trailing padding,
// zero-terminated. Empty `error` on success.
void NormaliseSecret(const SecretBytes& raw, SecretBytes& secret, std::string& error) {
  // One byte more than the input, for the terminator written at the end.
  SecretBytes text(raw.size() + 1);
  size_t length = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = static_cast<char>(raw.data()[i]);
    if (c == ' ' || c == '-') continue;  // grouping that people and some services add
    text.data()[length++] = static_cast<uint8_t>(Upper(c));
  }
  while (length > 0 && text.data()[length - 1] == '=') --length;
  // Only trailing '=' has been dropped; one in the middle fails the Base32 check below. A value of
  // nothing but padding, spaces or dashes ends up here with length 0.
  if (length == 0) {
    error = "the URI has no secret";
    return;
  }
  for (size_t i = 0; i < length; ++i) {
    if (!IsBase32Digit(static_cast<char>(text.data()[i]))) {
      error = "the secret is not Base32 (letters A-Z and digits 2-7)";
      return;
    }
  }
  // Each digit carries 5 bits and only whole bytes count: one digit gives 5 / 8 = 0 and is
  // refused, two give 10 / 8 = 1.
  if (length * 5 / 8 == 0) {
    error = "the secret is too short";
    return;
  }
  // 103 digits give 515 / 8 = 64 bytes and pass; 104 give 65 and are refused.
  if (length * 5 / 8 > kMaxSecretBytes) {
    error = "the secret is longer than the key takes (64 bytes)";
    return;
  }
  text.data()[length] = 0;
  // The stored size includes the terminator, which OtpAuthAccount::Secret() relies on to return
  // the bytes as a C string.
  secret.Assign(text.data(), length + 1);
}

std::optional<uint64_t> ParseDecimal(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check refuses "12a". A
  // sign, or a value beyond 64 bits, fails through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Measures the decoded text in bytes, so a two-byte UTF-8 letter counts as two.
bool CheckText(const std::string& text, const char* what, std::string& error) {
  if (text.size() > kMaxText) {
    error = std::string("the ") + what + " is longer than 64 bytes";
    return false;
  }
  return true;
}

// Which parameters have been seen: each may appear once.
struct Seen {
  bool secret = false, issuer = false, algorithm = false, digits = false, period = false, counter = false;
};

bool Once(bool& seen, std::string_view name, std::string& error) {
  if (seen) {
    error = "the parameter " + std::string(name) + " appears twice";
    return false;
  }
  seen = true;
  return true;
}

// May return false with the account partly filled; ParseOtpAuthUri resets it then. Expects `error`
// to be empty on entry, since success of NormaliseSecret is read from it.
bool Parse(std::string_view uri, OtpAuthAccount& account, std::string& error) {
  uri = Trim(uri);
  if (uri.size() < kScheme.size() || !EqualsNoCase(uri.substr(0, kScheme.size()), kScheme)) {
    error = "not an otpauth:// URI";
    return false;
  }
  uri.remove_prefix(kScheme.size());
  // A fragment is not part of the account.
  if (const size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);

  const size_t slash = uri.find('/');
  if (slash == std::string_view::npos) {
    error = "the URI has no label";
    return false;
  }
  const std::string_view type = uri.substr(0, slash);
  if (EqualsNoCase(type, "totp")) {
    account.isTotp = true;
  } else if (EqualsNoCase(type, "hotp")) {
    account.isTotp = false;
  } else {
    error = "the URI's type is neither totp nor hotp";
    return false;
  }
  uri.remove_prefix(slash + 1);
  const size_t question = uri.find('?');
  // Without a '?', question is npos and substr takes all that is left as the label.
  const std::string_view rawLabel = uri.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);

  std::string label;
  if (!PercentDecode(rawLabel, label)) {
    error = "the label has a broken percent escape";
    return false;
  }
  std::string labelIssuer;
  // "Issuer:name"; a colon may also arrive escaped as %3A, which decoding
  // has turned into the same colon.
  if (const size_t colon = label.find(':'); colon != std::string::npos) {
    // The first colon splits, so "A:B:c" gives the issuer "A" and the name "B:c".
    labelIssuer = std::string(Trim(std::string_view(label).substr(0, colon)));
    account.name = std::string(Trim(std::string_view(label).substr(colon + 1)));
  } else {
    account.name = std::string(Trim(label));
  }

  Seen seen;
  SecretBytes rawSecret;
  std::string issuerParameter;
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the empty pieces that "&&" or a trailing '&' leave.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // Splits at the first '=' only, so the padding in "secret=MZXQ====" stays in the value. A
    // parameter without '=' has an empty value.
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);

    // Handled before the general decoding below, so the decoded secret goes straight into
    // SecretBytes and not through the plain string `decoded`.
    if (EqualsNoCase(key, "secret")) {
      if (!Once(seen.secret, "secret", error)) return false;
      if (!PercentDecodeSecret(value, rawSecret)) {
        error = "the secret has a broken percent escape";
        return false;
      }
      continue;
    }
    std::string decoded;
    if (!PercentDecode(value, decoded)) {
      error = "the parameter " + std::string(key) + " has a broken percent escape";
      return false;
    }
    if (EqualsNoCase(key, "issuer")) {
      if (!Once(seen.issuer, "issuer", error)) return false;
      issuerParameter = std::string(Trim(decoded));
    } else if (EqualsNoCase(key, "algorithm")) {
      if (!Once(seen.algorithm, "algorithm", error)) return false;
      if (EqualsNoCase(decoded, "SHA1")) {
        account.algorithm = 1;
      } else if (EqualsNoCase(decoded, "SHA256")) {
        account.algorithm = 2;
      } else if (EqualsNoCase(decoded, "SHA512")) {
        error = "the key has no SHA512; it computes SHA1 and SHA256 codes only";
        return false;
      } else {
        error = "unknown algorithm \"" + decoded + "\" (SHA1 or SHA256)";
        return false;
      }
    } else if (EqualsNoCase(key, "digits")) {
      if (!Once(seen.digits, "digits", error)) return false;
      if (decoded != "6" && decoded != "8") {
        error = "codes of \"" + decoded + "\" digits are not offered (6 or 8)";
        return false;
      }
      account.digits = decoded == "6" ? 6 : 8;
    } else if (EqualsNoCase(key, "period")) {
      if (!Once(seen.period, "period", error)) return false;
      // A counter-based account may carry any period here; it is replaced by 1 after the loop.
      if (account.isTotp && decoded != "30" && decoded != "60") {
        error = "a period of \"" + decoded + "\" seconds is not offered (30 or 60)";
        return false;
      }
      // 30 needs no store, as it is the default from the reset account.
      if (decoded == "60") account.period = 60;
    } else if (EqualsNoCase(key, "counter")) {
      if (!Once(seen.counter, "counter", error)) return false;
      const std::optional<uint64_t> counter = ParseDecimal(decoded);
      // For a time-based account a counter that is no number is tolerated: it is stored as 0, and
      // the field is cleared after the loop anyway.
      if (!account.isTotp && !counter) {
        error = "the counter \"" + decoded + "\" is not a number";
        return false;
      }
      account.counter = counter.value_or(0);
    }
    // Anything else (image, color, ...) is not the key's business.
  }

  if (!seen.secret) {
    error = "the URI has no secret";
    return false;
  }
  NormaliseSecret(rawSecret, account.secret, error);
  if (!error.empty()) return false;
  if (!account.isTotp) {
    // A missing counter and "counter=0" both pass, since the field starts at 0.
    if (account.counter != 0) {
      error = "the key starts counter-based accounts at 0; this URI starts at " + std::to_string(account.counter);
      return false;
    }
    account.period = 1;
  } else {
    account.counter = 0;
  }
  // An issuer parameter that is empty or only white space does not hide the label's issuer.
  account.issuer = seen.issuer && !issuerParameter.empty() ? issuerParameter : labelIssuer;
  // Reached for an empty label and for one like "Example:", where nothing follows the colon.
  if (account.name.empty()) {
    error = "the URI names no account";
    return false;
  }
  return CheckText(account.name, "account name", error) && CheckText(account.issuer, "issuer", error);
}

}  // namespace

bool ParseOtpAuthUri(std::string_view uri, OtpAuthAccount& account, std::string& error) {
  // Parse stores only what the URI states, so this reset supplies the values for absent
  // parameters: SHA-1, 6 digits and 30 seconds.
  account = OtpAuthAccount{};
  error.clear();
  if (Parse(uri, account, error)) return true;
  account = OtpAuthAccount{};  // nothing half-parsed, the secret least of all
  return false;
}

}  // namespace vireo
