#include "companion/logic/FidoFlow.h"

#include "device/DevInfo.h"
#include "support/Result.h"

namespace vireo::lumo {

namespace {
bool WithinSetLimits(const PinText& pin) {
  return pin.Characters() >= kMinPinCharacters && pin.Characters() <= kMaxPinCharacters;
}
}  // namespace

PinEntry CheckNewPin(const PinText& pin, const PinText& confirmation) {
  if (!WithinSetLimits(pin) || !WithinSetLimits(confirmation)) return PinEntry::Ignored;
  return pin.SameAs(confirmation) ? PinEntry::Accepted : PinEntry::Refused;
}

PinEntry CheckPinChange(const PinText& current, const PinText& fresh, const PinText& confirmation) {
  if (!WithinSetLimits(current) || !WithinSetLimits(fresh) || !WithinSetLimits(confirmation)) {
    return PinEntry::Ignored;
  }
  // A current PIN too long for the key cannot be right; asking the key
  // would only count a failure against the user.
  if (current.Overflowed()) return PinEntry::Refused;
  return fresh.SameAs(confirmation) ? PinEntry::Accepted : PinEntry::Refused;
}

PinEntry CheckVerifyPin(const PinText& pin) {
  if (pin.Characters() < kMinPinCharacters) return PinEntry::Ignored;
  return pin.Overflowed() ? PinEntry::Refused : PinEntry::Accepted;
}

ButtonArt PinButtonArt(int pinState) {
  return pinState == 1 ? ButtonArt{Art::ChangePinButtonHover, Art::ChangePinButton}
                       : ButtonArt{Art::SetPinButtonHover, Art::SetPinButton};
}

const char* PinFailureText(uint32_t result, const char* otherwise) {
  switch (result) {
    case kPinInvalid: return kPinInvalidText;
    case kPinBlocked: return kPinBlockedText;
    case kPinAuthBlocked: return kPinFailedTooOftenText;
    default: return otherwise;
  }
}

int FidoFlow::RunPinFlow(int pinState) {
  if (session_.info.pinBlocked == 1) {
    prompts_.Show(Notice{kErrorTitle, kPinBlockedText, true});
    return pinState;
  }
  const int state = pinState == 1 ? ChangePin(pinState) : SetPin(pinState);
  return KeyLeft() ? PinStateNow() : state;
}

int FidoFlow::ChangePin(int pinState) {
  PinText current;
  PinText fresh;
  if (!prompts_.AskPinChange(current, fresh)) return pinState;
  if (KeyLeft()) return PinStateNow();
  const KeyHandle handle = started_;
  const uint32_t rc = prompts_.RunKeyCall(
      [&] { return fido_.ChangePin(handle, current.data(), current.size(), fresh.data(), fresh.size()); });
  current.Clear();
  fresh.Clear();
  if (KeyLeft()) {
    // A change that went through is told: the user needs to know which PIN
    // the key now has. Nothing else of a key that has gone is.
    if (rc == 0) prompts_.Show(Notice{kChangePinTitle, kPinChangedText, false});
    return PinStateNow();
  }
  if (rc == 0) {
    prompts_.Show(Notice{kChangePinTitle, kPinChangedText, false});
    if (KeyLeft()) return PinStateNow();
    session_.pinChanged.store(1);
    return pinState;
  }
  if (rc == kPinBlocked) session_.info.pinBlocked = 1;
  prompts_.Show(Notice{kErrorTitle, PinFailureText(rc, kChangingPinFailedText), true});
  return pinState;
}

int FidoFlow::SetPin(int pinState) {
  PinText pin;
  if (!prompts_.AskNewPin(pin)) return pinState;
  if (KeyLeft()) return PinStateNow();
  uint32_t rc = 0;
  if (session_.info.fingerprintEnrolled == 1) {
    // The key asks for a finger before it takes the PIN: the touch prompt
    // runs the call and shows what to do.
    TouchPromptRequest request;
    request.mode = PromptMode::SetPin;
    request.pin = &pin;
    TouchPromptResult outcome;
    prompts_.RunTouchPrompt(request, outcome);
    rc = static_cast<uint32_t>(outcome.result);
  } else {
    const KeyHandle handle = started_;
    rc = prompts_.RunKeyCall([&] { return fido_.SetPin(handle, pin.data(), pin.size()); });
  }
  pin.Clear();
  if (KeyLeft()) {
    if (rc == 0) prompts_.Show(Notice{kSetPinTitle, kPinSetText, false});
    return PinStateNow();
  }
  if (rc != 0) {
    prompts_.Show(Notice{kErrorTitle, kSetPinFailedText, true});
    return pinState;
  }
  prompts_.Show(Notice{kSetPinTitle, kPinSetText, false});
  if (KeyLeft()) return PinStateNow();
  session_.info.pinSet = 1;
  return 1;
}

int FidoFlow::RunResetFlow(int pinState) {
  const int state = Reset(pinState);
  return KeyLeft() ? PinStateNow() : state;
}

int FidoFlow::Reset(int pinState) {
  Question warning;
  warning.title = kResetTitle;
  warning.text = kResetWarningText;
  if (!prompts_.Ask(warning)) return pinState;
  if (KeyLeft()) return PinStateNow();

  TouchPromptRequest request;
  request.mode = PromptMode::Reset;
  TouchPromptResult outcome;
  prompts_.RunTouchPrompt(request, outcome);
  prompts_.Pause(kAfterResetPause);
  if (KeyLeft()) {
    if (outcome.result == 0) prompts_.Show(Notice{kResetTitle, kResetDoneText, false});
    return PinStateNow();
  }

  if (outcome.result != 0) {
    const char* text = kResetFailedText;
    if (outcome.result == static_cast<int>(result::kResetTimeout)) text = kTimeOutText;
    if (outcome.result == static_cast<int>(result::kResetNotAllowed)) text = kResetWindowText;
    prompts_.Show(Notice{kErrorTitle, text, true});
    return pinState;
  }
  prompts_.Show(Notice{kResetTitle, kResetDoneText, false});
  if (KeyLeft()) return PinStateNow();
  // The record is read afresh into a copy off the window thread and taken
  // over here, where the record lives, unless the key has left meanwhile.
  FidoDevInfo fresh{};
  const KeyHandle handle = started_;
  prompts_.RunKeyCall([&] { return keys_.ReadInfo(handle, fresh); });
  if (KeyLeft()) return PinStateNow();
  session_.info = fresh;
  session_.info.pinSet = 0;
  session_.pinChanged.store(1);
  return 0;
}

}  // namespace vireo::lumo
