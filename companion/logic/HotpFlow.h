// The HOTP page's decisions: the texts it shows, which secret text may be
// written, and what each result of the key means for the page and for the
// key's record. The key calls themselves go through IOtpAccess; the widget
// makes them off the window thread and hands the results in here.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "companion/logic/DialogLabels.h"
#include "companion/logic/FeaturesFlow.h"
#include "companion/logic/KeyAccess.h"
#include "companion/logic/OtpAccess.h"
#include "support/KeyRecords.h"
#include "support/Secure.h"

namespace vireo::lumo {

inline constexpr char kConfigureReturnLabel[] = "\xC2\xAB return";  // "« return"
inline constexpr char kSecretKeyLabel[] = "Secret Key";
inline constexpr char kBase32Placeholder[] = "Base32 encoded";
inline constexpr char kSixDigitsLabel[] = "6 Digits";
inline constexpr char kEightDigitsLabel[] = "8 Digits";
inline constexpr char kSendEnterLabel[] = "send Enter keystroke";
inline constexpr char kRandomLabel[] = " random ";
inline constexpr char kSaveLabel[] = " save ";
inline constexpr char kUseKeypadLabel[] = "Use numeric keypad";
inline constexpr char kConfigureLabel[] = "Configure";
inline constexpr char kDeleteLabel[] = "Delete";

inline constexpr char kGenerateSeedTitle[] = "Generate seed";
inline constexpr char kGenerateSeedFailedText[] = "Generating seed failed!";
inline constexpr char kOverwriteTitle[] = "Warning";
inline constexpr char kOverwriteHotpText[] =
    "Overwrite?\nHOTP is already configured.do you want to overwrite the existing secret?";
inline constexpr char kWriteSecretTitle[] = "Write secret key";
inline constexpr char kWriteSecretOkText[] = "Secret key written successfully!";
inline constexpr char kWriteSecretFailedText[] = "Writing secret key failed!";
// Added to the box after a save that did not wholly succeed, so that it
// says what the slot holds.
inline constexpr char kEnterNotSetText[] = "The secret key is in the key, but the Enter keystroke option was not set.";
inline constexpr char kSlotUnchangedText[] = "The key's HOTP slot was not changed.";
inline constexpr char kSlotUnknownText[] =
    "The key did not confirm the write: its HOTP slot may hold the new secret key or the one it held before. "
    "Write it again.";
inline constexpr char kSeedInKeyText[] = "The key now holds this secret key:";
inline constexpr char kSeedMaybeInKeyText[] = "The secret key that may now be in the key:";
inline constexpr char kDeleteConfigTitle[] = "Delete config";
inline constexpr char kDeleteConfigQuestion[] =
    "Warning!\nAre you sure you want to delete the secret key of OATH HOTP? This will permanently delete the "
    "configuration.";
inline constexpr char kDeleteConfigOkText[] = "Deleted the secret key successfully!";
inline constexpr char kKeypadFailedTitle[] = "Warning!";
inline constexpr char kKeypadFailedText[] = "This function cannot be supported!";
inline constexpr char kKeypadTitle[] = "Use numeric keypad";
inline constexpr char kKeypadOkText[] = "Set successfully!";

// The secret edit's text made ready for the key: upper case, trailing "="
// removed. False when the text is empty or not Base32 (then nothing
// happens); `secret` holds the zero-terminated text on success.
bool PrepareBase32Secret(std::string_view typed, SecretBytes& secret);

// What a save does next, before anything is written.
enum class HotpSaveStep { Nothing, AskOverwrite, Write };
HotpSaveStep PlanHotpSave(bool secretOk, const FidoDevInfo& info);

// The results of one save: the write's and the Enter choice's.
struct HotpSaveResult {
  uint32_t write = 0;
  uint32_t enter = 0;
  bool Succeeded() const { return write == 0 && enter == 0; }
};

// The write and the Enter choice, as one save sends them: the Enter choice
// goes to the key whatever the write's result. Safe off the window thread.
HotpSaveResult WriteHotpSecret(IOtpAccess& otp, KeyHandle handle, const SecretBytes& secret, uint8_t digits,
                               bool enter);

// What the slot holds after a save.
enum class HotpSlotAfterSave { Written, Unchanged, Unknown };
HotpSlotAfterSave SlotAfterSave(const HotpSaveResult& result);

// The box after a save. It says what the slot holds when the save did not
// wholly succeed, and shows `generatedSeed` (empty for a typed secret) when
// the key holds it or may hold it. When the slot is or may be written the
// record says it is configured (so that the delete button can clear it).
Notice AfterHotpWrite(const HotpSaveResult& result, std::string_view generatedSeed, FidoDevInfo& info);

// After a delete: the box to show (none after a failure).
std::optional<Notice> AfterHotpDelete(uint32_t result, FidoDevInfo& info);

// After the keypad check box was set to `on`: the box, and the check box's
// new state.
struct KeypadOutcome {
  Notice notice;
  bool checked = false;
};
KeypadOutcome AfterKeypadSet(uint32_t result, bool on, FidoDevInfo& info);

}  // namespace vireo::lumo
