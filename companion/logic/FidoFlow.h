// The FIDO2 page's two actions, set or change the PIN and reset the key,
// and the checks of the PIN dialogs. The page's widgets call these and
// only show what they are told to; the key calls go through IFidoAccess,
// off the window thread (ICompanionPrompts::RunKeyCall).
#pragma once
#include "companion/logic/DialogLabels.h"
#include <chrono>
#include <cstdint>

#include "companion/logic/Artwork.h"
#include "companion/logic/CompanionPrompts.h"
#include "companion/logic/CompanionSession.h"
#include "companion/logic/FidoAccess.h"
#include "companion/logic/SecretText.h"

namespace vireo::lumo {

inline constexpr char kErrorTitle[] = "Error";
inline constexpr char kPinBlockedText[] = "PIN has been blocked!";
inline constexpr char kChangePinTitle[] = "Change PIN";
inline constexpr char kPinChangedText[] = "PIN successfully changed!";
inline constexpr char kPinInvalidText[] = "PIN is invalid!";
inline constexpr char kPinFailedTooOftenText[] = "PIN has failed more than 3 times,please unplug and try again!";
inline constexpr char kChangingPinFailedText[] = "Changing PIN failed!";
inline constexpr char kSetPinTitle[] = "Set PIN";
inline constexpr char kPinSetText[] = "PIN successfully set!";
inline constexpr char kSetPinFailedText[] = "Set PIN failed!";
inline constexpr char kChangePinFailedText[] = "Change PIN failed!";  // inside the change dialog
inline constexpr char kResetTitle[] = "Reset Device";
inline constexpr char kResetWarningText[] =
    "Warning!\nThe device will be reset to factory setting.\nAll data will be deleted!";
inline constexpr char kResetDoneText[] = "Device reset successfully!";
inline constexpr char kTimeOutText[] = "Time out!";
inline constexpr char kResetWindowText[] = "Please reset within 10 seconds of powering up of the device!";
inline constexpr char kResetFailedText[] = "Resetting device failed!";
inline constexpr char kOperationFailedText[] = "Operation failed!";

// The dialogs' own labels.
inline constexpr char kReturnLabel[] = "\xC2\xAB return";  // « return
inline constexpr char kNewPinLabel[] = "New PIN";
inline constexpr char kConfirmPinLabel[] = "Confirm PIN";
inline constexpr char kCurrentPinLabel[] = "Current PIN";
inline constexpr char kSetPinLabel[] = "Set PIN";
inline constexpr char kVerifyPinTitle[] = "Verify PIN";
inline constexpr char kOkLabel[] = "OK";
inline constexpr char kVerificationOptionsTitle[] = "Verification Options";

// The key's answers that the texts are chosen by.
inline constexpr uint32_t kPinInvalid = 0x31;
inline constexpr uint32_t kPinBlocked = 0x32;
inline constexpr uint32_t kPinAuthBlocked = 0x34;

// The set and change dialogs take 4 to 64 characters; the verify dialog
// more than 3. A PIN whose UTF-8 form is longer than 64 bytes cannot be
// handed to the key whole: it is refused like a mismatch, never cut.
inline constexpr size_t kMinPinCharacters = 4;
inline constexpr size_t kMaxPinCharacters = 64;

enum class PinEntry {
  Ignored,   // nothing happens, the dialog stays as it is
  Refused,   // the dialog shows its failure text and empties the entries
  Accepted,  // the dialog closes with OK
};

PinEntry CheckNewPin(const PinText& pin, const PinText& confirmation);
PinEntry CheckPinChange(const PinText& current, const PinText& fresh, const PinText& confirmation);
PinEntry CheckVerifyPin(const PinText& pin);

// The PIN button's pictures for the key's PIN state.
struct ButtonArt {
  Art hover;
  Art normal;
};
ButtonArt PinButtonArt(int pinState);
inline constexpr ButtonArt kResetButtonArt{Art::ResetButtonHover, Art::ResetButton};

// Texts for a failed PIN use: change (a failure of anything else reads
// `otherwise`).
const char* PinFailureText(uint32_t result, const char* otherwise);

class FidoFlow {
 public:
  // After the touch prompt of a reset has closed, before the result box.
  static constexpr std::chrono::milliseconds kAfterResetPause{50};

  // A flow works on the key open when it is made. After every dialog and
  // key call it checks that this key is still the open one, and otherwise
  // stops without a word and without touching the record: a key that left
  // or arrived meanwhile has been handled by the window.
  FidoFlow(IFidoAccess& fido, IKeyAccess& keys, CompanionSession& session, ICompanionPrompts& prompts)
      : fido_(fido), keys_(keys), session_(session), prompts_(prompts), started_(session.handle.load()) {}

  // The PIN button: sets the PIN (state 0) or changes it (state 1).
  // Returns the page's new PIN state.
  int RunPinFlow(int pinState);
  // The reset button. Returns the page's new PIN state.
  int RunResetFlow(int pinState);

 private:
  int ChangePin(int pinState);
  int SetPin(int pinState);
  int Reset(int pinState);
  bool KeyLeft() const { return !session_.IsOpenKey(started_); }
  // The page's PIN state once the key has left: that of the record the
  // window holds now.
  int PinStateNow() const { return session_.info.pinSet == 1 ? 1 : 0; }

  IFidoAccess& fido_;
  IKeyAccess& keys_;
  CompanionSession& session_;
  ICompanionPrompts& prompts_;
  const KeyHandle started_;
};

}  // namespace vireo::lumo
