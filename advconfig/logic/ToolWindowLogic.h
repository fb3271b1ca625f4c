// The tool window's fixed texts, colours and size, and the small decisions
// behind what it shows, in plain C++ so that tests read them without a
// display.
#pragma once
#include <cstdint>
#include <string>

#include "support/KeyRecords.h"
#include "support/Log.h"

namespace vireo::advconfig {

inline constexpr char kWindowTitle[] = "Vireo Advanced Config";
// The per-user single-instance lock's name (platform/SingleInstance.h).
inline constexpr char kToolInstanceName[] = "DkUczsWbdgOUVJZOANILNI12";
inline constexpr char kAlreadyRunningText[] = "Application has already running!";

// Fixed labels; their spellings are the window's own.
inline constexpr char kSerialLabel[] = "Device SN:";
inline constexpr char kStatusLabel[] = "Connect status:";
inline constexpr char kAlwaysUvLabel[] = "AlwaysUv:";
inline constexpr char kMinLengthLabel[] = "Minium PIN length:";
inline constexpr char kToggleButton[] = "Toggle UV flag";
inline constexpr char kSetLengthButton[] = "Set length";
inline constexpr char kNoteText[] =
    "\u26A0 Please note that you can only increase the length. For decreasing, a full reset is needed";
inline constexpr char kConnectedText[] = "OK";

inline constexpr char kHelpMenuTitle[] = "&Help";
inline constexpr char kAboutMenuText[] = "&About this tool...";
inline constexpr char kAboutText[] = "Vireo Advanced Config, Version 1.1";

// The PIN question.
inline constexpr char kPinDialogTitle[] = "Please input pin";
inline constexpr char kPinLabel[] = "Device Pin:";
inline constexpr char kPinCancelButton[] = "cancel";
inline constexpr char kPinOkButton[] = "ok";

// Colours as 0x00BBGGRR values: the serial and alwaysUv lines blue, the
// status line green.
inline constexpr uint32_t kSerialColorRef = 0xFF0000;
inline constexpr uint32_t kStatusColorRef = 0x00FF00;
inline constexpr uint32_t kAlwaysUvColorRef = 0xFF0000;
struct Rgb {
  int red, green, blue;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb RgbFromColorRef(uint32_t colorRef) {
  return Rgb{static_cast<int>(colorRef & 0xFF), static_cast<int>((colorRef >> 8) & 0xFF),
             static_cast<int>((colorRef >> 16) & 0xFF)};
}

// 296 x 139 dialog units at the usual 8-point dialog font, whose base
// units are 6 x 13 pixels: a dialog unit is a quarter of the average
// character width across and an eighth of its height down.
inline constexpr int kDialogUnitsWide = 296;
inline constexpr int kDialogUnitsHigh = 139;
inline constexpr int kFontBaseWidth = 6;
inline constexpr int kFontBaseHeight = 13;
inline constexpr int kClientWidth = (kDialogUnitsWide * kFontBaseWidth + 2) / 4;    // 444
inline constexpr int kClientHeight = (kDialogUnitsHigh * kFontBaseHeight + 4) / 8;  // 226

// The length list "4" to "16"; the chosen length is the list index + 4.
int LengthForIndex(int index);
int OfferedLengthCount();

// The serial as the window shows it: the record's text, never past its field.
std::string SerialText(const FidoDevInfo& info);

// The warning shown once per key path when the system refuses access to it.
// Running as root is not the cure on Linux: access to a key's hidraw node
// is granted by udev rules, so the text names those and how to install them
// from `rulesFile` (the copy installed with the program). Lines are broken
// where they should be; the box shows them unwrapped.
inline constexpr char kAccessDeniedCaption[] = "Warrning";
std::string AccessDeniedText(const std::string& path, const std::string& rulesFile);

// The window's log records carry the dialog's source name and fixed line
// numbers, which readers of the log know them by, in place of this code's
// own file and line.
inline constexpr char kLogSource[] = "Ox_FidoToolDlg";
enum LogLine : int {
  kLogNewDevice = 282,
  kLogConnectError = 339,
  kLogDevInfoError = 347,
  kLogCheckState = 370,
  kLogToggleFailure = 475,
};

}  // namespace vireo::advconfig

#define TOOL_WINDOW_LOG(level, line, ...) \
  ::vireo::OxLogWrite((level), ::vireo::advconfig::kLogSource, (line), __VA_ARGS__)
