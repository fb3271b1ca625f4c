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
};

}  // namespace vireo::lumo
