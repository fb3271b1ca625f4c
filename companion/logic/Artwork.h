// The pictures of the companion's skin, by the numbers the screens refer to
// them with. The widgets map each to its SVG in the resource file.
#pragma once

namespace vireo::lumo {

enum class Art : int {
  Background = 192,
  SwitchOn = 203,
  SwitchOff = 204,
  IconWarning = 219,  // error and warning boxes
  IconInformation = 220,
  PopupBackground = 234,
  CloseBox = 235,
  CloseBoxHover = 236,
  KeyDefault = 240,
  KeyNfc = 242,
  KeyPro = 244,
  KeyBio = 246,
  LogoKey = 264,
  // One-time-password pages.
  RadioOn = 205,
  RadioOff = 206,
  PressButton = 250,
  PressButtonSelected = 251,
  RefreshCode = 252,
  RefreshCodeSelected = 253,
  SearchIcon = 254,

  // The FIDO2 and fingerprint pages and their dialogs.
  ResetButton = 147,
  SetPinButton = 168,
  ResetButtonHover = 171,
  AddFingerprintButton = 172,
  TestFingerprintButton = 173,
  SetPinButtonHover = 184,
  FailureMark = 202,  // inside the PIN dialogs
  ChangeButton = 217,
  ChangeButtonHover = 218,
  VerifyByPin = 221,
  VerifyByPinHover = 222,
  VerifyByFinger = 223,
  VerifyByFingerHover = 224,
  Padlock = 225,
  FingerOnSensor = 226,
  FingerStep1 = 229,
  FingerStep2 = 230,
  FingerStep3 = 231,
  PromptFailure = 232,
  PromptSuccess = 233,
  ChangePinButton = 227,
  ChangePinButtonHover = 228,
};

}  // namespace vireo::lumo
