// What the FIDO2 and fingerprint flows ask of the screen: the PIN dialogs,
// the verification choice, the touch prompt, the notices and the result
// boxes. The pages implement it with the real dialogs; the flows' tests
// answer with scripted replies. Every call is made on the window thread
// and returns once the dialog has closed.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "companion/logic/FeaturesFlow.h"
#include "companion/logic/SecretText.h"

namespace vireo::lumo {

// The touch prompt's modes.
enum class PromptMode : int { VerifyFinger = 1, EnrollFinger = 2, Reset = 4, SetPin = 5 };

// What a touch prompt is started with.
struct TouchPromptRequest {
  PromptMode mode = PromptMode::Reset;
  uint8_t templateId = 0;         // enrolment on older keys
  std::string name;               // enrolment on older keys: the new fingerprint's name (UTF-8)
  const PinText* pin = nullptr;   // SetPin: the new PIN
  const TokenBlock* token = nullptr;  // enrolment: the caller's verification token
  // What the enrolment chooses its command by.
  bool pinSet = false;
  uint8_t fingerprintCount = 0;
  bool newBioApi = false;
};

// What it ends with: result -1 when no worker set one (closed, timed out),
// and in VerifyFinger mode the token it obtained.
struct TouchPromptResult {
  int result = -1;
  TokenBlock token;
};

// A notice with two buttons (CPostMsg).
struct Question {
  std::string title;
  std::string text;
  bool icon = true;  // the warning icon
  std::string okLabel = "OK";
  std::string cancelLabel = "Cancel";
};

// Which way the user chose to verify.
enum class VerifyChoice : int { None = 0, Pin = 1, Fingerprint = 2 };

class ICompanionPrompts {
 public:
  virtual ~ICompanionPrompts() = default;

  // FIDOSetPin: false on return; else `pin` holds the accepted PIN.
  virtual bool AskNewPin(PinText& pin) = 0;
  // FIDOChangePin.
  virtual bool AskPinChange(PinText& current, PinText& fresh) = 0;
  // CVerifyPIN.
  virtual bool AskPin(PinText& pin) = 0;
  // CVerifyOpion.
  virtual VerifyChoice ChooseVerification() = 0;
  // CFPAddAlias, prefilled with "Fingerprint <number>": false on cancel.
  virtual bool AskFingerprintName(int number, std::string& name) = 0;
  // CPostMsg: true on its OK button.
  virtual bool Ask(const Question& question) = 0;
  // CCommonMsg.
  virtual void Show(const Notice& notice) = 0;
  // CFPConfirm.
  virtual void RunTouchPrompt(const TouchPromptRequest& request, TouchPromptResult& result) = 0;
  // Runs one key call off the window thread; the window keeps painting
  // meanwhile, and takes no input.
  virtual uint32_t RunKeyCall(const std::function<uint32_t()>& call) = 0;
  // A short pause on the window thread (the key settles after a reset).
  virtual void Pause(std::chrono::milliseconds duration) = 0;
};

}  // namespace vireo::lumo
