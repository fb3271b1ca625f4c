/*
 * Turns menu commands, the connected key's flags and its model number into plain values for the
 * window to carry out; nothing here touches a widget or keeps state. PageForCommand maps a command
 * to a page, and PlanPageSwitch checks that page's gate, starts from the off-screen placement and
 * adds the steps particular to the page.
 */
#include "companion/logic/MainWindowLogic.h"

namespace vireo::lumo {

std::optional<Page> PageForCommand(MenuCommand command) {
  switch (command) {
    case MenuCommand::FidoSettings: return Page::Fido;
    case MenuCommand::Hotp: return Page::Hotp;
    case MenuCommand::Totp: return Page::Totp;
    case MenuCommand::Features: return Page::Features;
    case MenuCommand::Fingerprint: return Page::Fingerprint;
    case MenuCommand::Exit: break;
  }
  // Exit opens no page and ends here, as does a command value outside the enum.
  return std::nullopt;
}

bool PageGateOpen(Page page, const KeyFlags& key) {
  switch (page) {
    case Page::ProductInfo: return true;
    case Page::Fido: return key.fidoEnabled;
    case Page::Hotp: return key.otpEnabled && key.hotpSupported;
    case Page::Totp: return key.totpSupported;
    case Page::Fingerprint: return key.fingerprintCapable;
    case Page::Features: return key.hasSerial;
  }
  return false;
}

bool MenuEntryEnabled(MenuCommand command, const KeyFlags& key) {
  return command != MenuCommand::Fingerprint || key.fingerprintCapable;
}

std::string StatusText(const KeyFlags& key) { return key.connected ? kStatusKey : kStatusNoKey; }

std::optional<Art> LogoPicture(uint32_t modelId) {
  switch (modelId) {
    case 0x83091000: case 0x83092000:
    case 0x85010000: case 0x85011000: case 0x85020000:
    case 0x86010000: case 0x86011000:
      return Art::LogoKey;
    default:
      return std::nullopt;
  }
}

Art ProductPicture(uint32_t modelId) {
  switch (modelId) {
    case 0x83091000: case 0x83092000: return Art::KeyPro;
    case 0x85020000: return Art::KeyNfc;
    case 0x86010000: case 0x86011000: return Art::KeyBio;
    default: return Art::KeyDefault;
  }
}

PageSwitchPlan OffscreenPlacement(int clientWidth) {
  PageSwitchPlan plan;
  // Centres logo and status line as one block 250 wide: 100 to the status line's left edge plus
  // its width of 150. A client width of 350 gives the logo x = 50 and the status line x = 150.
  plan.logo = Placement{(clientWidth - 250) / 2, 5000, 80, 80};
  plan.status = Placement{plan.logo.x + 100, 5040, 150, 40};
  return plan;
}

std::optional<PageSwitchPlan> PlanPageSwitch(Page page, const KeyFlags& key, bool pinChanged,
                                             int clientWidth) {
  if (!PageGateOpen(page, key)) return std::nullopt;
  PageSwitchPlan plan = OffscreenPlacement(clientWidth);
  plan.page = page;
  switch (page) {
    case Page::ProductInfo:
      plan.status.reset();
      break;
    case Page::Hotp:
      plan.refreshHotpButtonsBefore = true;
      plan.syncKeypadAfter = true;
      break;
    case Page::Totp:
      plan.applyPendingTotp = true;
      // TOTP replaces the centred x values with fixed ones, so clientWidth has no effect on its
      // plan.
      plan.logo = Placement{0, 5000, 80, 80};
      plan.status = Placement{100, 5040, 150, 40};
      break;
    case Page::Fingerprint:
      plan.forgetFingerprintToken = pinChanged;
      plan.clearPinChanged = pinChanged;
      plan.refreshFingerprintList = true;
      break;
    case Page::Fido:
    case Page::Features:
      break;
  }
  return plan;
}

}  // namespace vireo::lumo
