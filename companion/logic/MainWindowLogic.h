// The main window's decisions: which page a menu command opens and whether
// it may, what the menu and the status line show, which pictures the key
// gets. The widgets ask these and do what they say.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "companion/logic/Artwork.h"

namespace vireo::lumo {

// The page index that the window stores; the TOTP page reads it to tell
// whether it is on screen.
enum class Page : int {
  ProductInfo = 1,
  Fido = 2,
  Hotp = 3,
  Fingerprint = 4,
  Features = 5,
  Totp = 6,
};

enum class MenuCommand : int {
  FidoSettings = 32784,
  Hotp = 32785,
  Totp = 32786,
  Features = 32789,
  Fingerprint = 32790,
  Exit = 32791,
};

struct MenuEntry {
  const char* text;
  MenuCommand command;
};

inline constexpr char kManageMenuTitle[] = "Manage";
inline constexpr std::array<MenuEntry, 6> kManageMenu = {{
    {" FIDO2 Settings", MenuCommand::FidoSettings},
    {" HOTP", MenuCommand::Hotp},
    {" &TOTP", MenuCommand::Totp},
    {" Fingerprint", MenuCommand::Fingerprint},
    {" Features", MenuCommand::Features},
    {" Exit", MenuCommand::Exit},
}};

inline constexpr char kWindowTitle[] = "Lumo Companion";
inline constexpr char kAboutMenuText[] = "&About Lumo Companion...";
inline constexpr char kAboutText[] = "Vireo Lumo Companion 0.3";
inline constexpr char kAboutDescription[] = "Manages your Vireo FIDO2 security key.";
// The per-user single-instance lock's name (platform/SingleInstance.h).
inline constexpr char kCompanionInstanceName[] = "EANsfguzjul-B780ZPPPVQMEZTM";
inline constexpr char kAlreadyRunningText[] = "Application has already running!";
inline constexpr char kStatusNoKey[] = "Device not inserted";
inline constexpr char kStatusKey[] = "     ";
inline constexpr char kInsertPrompt[] = "Insert your Vireo Security Key";
inline constexpr int kClientWidth = 350;
inline constexpr int kClientHeight = 560;

// What the window's decisions read of the connected key's record.
struct KeyFlags {
  bool connected = false;  // a record is loaded (pathLength != 0)
  bool hasSerial = false;  // serialLength != 0
  bool fidoEnabled = false;
  bool otpEnabled = false;
  bool hotpSupported = false;
  bool totpSupported = false;
  bool fingerprintCapable = false;
  uint32_t modelId = 0;
};

std::optional<Page> PageForCommand(MenuCommand command);

// Whether switching to `page` may happen; a closed gate makes the switch do
// nothing at all.
bool PageGateOpen(Page page, const KeyFlags& key);

// Only the fingerprint entry is greyed; the others stay enabled and simply
// do nothing while their gate is closed.
bool MenuEntryEnabled(MenuCommand command, const KeyFlags& key);

std::string StatusText(const KeyFlags& key);

// The picture of the logo area: only the known product codes get one.
std::optional<Art> LogoPicture(uint32_t modelId);

// The product picture on the information page.
Art ProductPicture(uint32_t modelId);

// Where a page switch puts the logo and the status line: below the visible
// area, so only the page shows.
struct Placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

struct PageSwitchPlan {
  Page page = Page::ProductInfo;
  bool refreshHotpButtonsBefore = false;  // HOTP: RefreshButtons before showing
  bool syncKeypadAfter = false;           // HOTP: SyncKeypadOption after showing
  bool applyPendingTotp = false;          // TOTP: ApplyPendingRefresh
  bool forgetFingerprintToken = false;    // fingerprints after a PIN change: ForgetToken, Lock
  bool refreshFingerprintList = false;    // fingerprints: RefreshList
  bool clearPinChanged = false;
  Placement logo;
  std::optional<Placement> status;  // absent: the status line stays where it is
};

// The steps of switching to `page` for a window of client width
// `clientWidth`, or nothing when its gate is closed.
std::optional<PageSwitchPlan> PlanPageSwitch(Page page, const KeyFlags& key, bool pinChanged,
                                             int clientWidth);

// Logo and status line moved away on a resize, as a switch to a page other
// than TOTP does.
PageSwitchPlan OffscreenPlacement(int clientWidth);

}  // namespace vireo::lumo
