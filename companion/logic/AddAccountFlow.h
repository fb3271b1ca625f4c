// The add-account dialog's decisions: its texts, the advanced settings and
// their lists, which secret may be added, when to ask before overwriting,
// the add itself with the first code, and the QR import, which fills the
// dialog from the otpauth parser (support/OtpAuthUri.h) so that the type,
// algorithm, digits and period of the account come along with its secret.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "companion/logic/KeyAccess.h"
#include "companion/logic/OtpAccess.h"
#include "platform/QrHelper.h"
#include "support/KeyRecords.h"
#include "support/Secure.h"

namespace vireo::lumo {

class TotpList;

inline constexpr char kAddAccountTitle[] = "Add account";
inline constexpr char kIssuerLabel[] = "Issuer";
inline constexpr char kAccountNameLabel[] = "Account name*";
inline constexpr char kSecretLabel[] = "Secret key*";
inline constexpr char kRequireButtonLabel[] = "Require button";
inline constexpr char kInvalidSecretText[] = "Invalid format(Require Base32)";
inline constexpr char kAddLabel[] = "add";
inline constexpr char kAdvancedLabel[] = " advanced...";
inline constexpr char kReadQrLabel[] = "read from QR";
inline constexpr char kAccountExistsQuestion[] =
    "An account with this name already exist,do you want to overwrite it?";
inline constexpr char kAddAccountFailedText[] = "Add account failed!";
inline constexpr char kNoQrCodeText[] = "No QR code detected. Please check the image/screen  and try again.";
inline constexpr char kQrBoxTitle[] = "Vireo Companion";
inline constexpr char kSeveralQrCodesText[] =
    "The image holds several account QR codes. Please show one at a time and try again.";
inline constexpr char kQrRefusedPrefix[] = "This QR code's account cannot be added: ";
inline constexpr char kAdvancedTitle[] = "Advanced Setting";
inline constexpr char kTypeLabel[] = "Type";
inline constexpr char kAlgorithmLabel[] = "Algorithm";
inline constexpr char kPeriodLabel[] = "Period";
inline constexpr char kDigitsLabel[] = "Digits";
inline constexpr int kAccountFieldMaxLength = 64;

// Type, hash, period and digits of the account being added.
struct AdvancedSettings {
  int32_t isTotp = 1;
  int32_t algorithm = 1;  // 1 SHA1, 2 SHA256
  int32_t period = 30;    // 1 for HOTP
  int32_t digits = 6;
  bool operator==(const AdvancedSettings&) const = default;
};

// The four lists of the advanced dialog: items and the chosen index.
struct AdvancedLists {
  static constexpr const char* kTypes[2] = {"HOTP", "TOTP"};
  static constexpr const char* kAlgorithms[2] = {"SHA1", "SHA256"};
  static constexpr const char* kPeriods[2] = {"30s", "60s"};
  static constexpr const char* kDigits[2] = {"6", "8"};
  int type = 1;
  int algorithm = 0;
  int period = 0;
  int digits = 0;
  bool periodEnabled = true;  // only for TOTP
};
AdvancedLists ListsFor(const AdvancedSettings& settings);
// The settings that the lists stand for (a HOTP account's period is 1).
AdvancedSettings SettingsFrom(const AdvancedLists& lists);
// Choosing a type: HOTP disables the period list, TOTP enables it.
void ChooseType(AdvancedLists& lists, int type);

// The secret edit's text for the key: upper case, at least 2 characters,
// trailing "=" removed, Base32. False otherwise (the red label shows).
bool PrepareAccountSecret(std::string_view typed, SecretBytes& secret);

enum class AddStep { Nothing, InvalidSecret, AskOverwrite, Add };
// What "add" does with these fields, given the TOTP page's list.
AddStep PlanAdd(std::string_view name, bool secretOk, bool alreadyListed);

// The add and, for a time-based account without the button, its first
// code. Fills `account` on success. Safe off the window thread.
uint32_t AddAccountToKey(IOtpAccess& otp, KeyHandle handle, const std::string& name, const std::string& issuer,
                         const SecretBytes& secret, const AdvancedSettings& settings, bool touch,
                         OTPAccount& account);

// What a QR import fills in, or why it cannot.
struct QrImport {
  bool ok = false;
  std::string message;  // for the message box when not ok
  std::string issuer;
  std::string name;
  SecretBytes secret;  // zero-terminated Base32 text
  AdvancedSettings settings;
};
QrImport ImportFromScan(const QrScanResult& scan);

}  // namespace vireo::lumo
