// The advanced-configuration tool's two commands as plain C++, run by its
// window and by `vireo fido always-uv` / `min-pin-length`, so that the two
// front ends cannot drift apart: which question is asked, which calls are
// made in which order, and which text ends the flow.
#pragma once
#include <cstdint>
#include <string>

#include "ctap/ResultText.h"
#include "device/DevManager.h"
#include "support/KeyRecords.h"
#include "support/Secure.h"

namespace vireo::advconfig {

// The front end's PIN question ("Please input pin"). False when the user
// cancelled; otherwise `pin` holds what was typed (never empty).
class IPinPrompt {
 public:
  virtual ~IPinPrompt() = default;
  virtual bool AskPin(SecretBytes& pin) = 0;
};

struct FlowOutcome {
  enum class Kind {
    Cancelled,   // the user cancelled the PIN question: nothing shown
    Succeeded,   // information box with `text`
    Failed,      // error box with `text`
  };
  Kind kind = Kind::Cancelled;
  uint32_t u4Result = 0;
  ResultContext context = ResultContext::Generic;  // whose texts `text` comes from
  std::string text;
  // Toggle only: the record read again after a success, for the state line.
  bool reread = false;
};

// The token buffers of the two commands.
inline constexpr uint32_t kToggleTokenCapacity = 32;
inline constexpr uint32_t kMinLengthTokenCapacity = 64;

// The lengths offered, "4" to "16": the combo box index plus 4.
inline constexpr int kFirstOfferedLength = 4;
inline constexpr int kLastOfferedLength = 16;

// "Toggle UV flag". A key reached by APDUs cannot take the command; it is
// told so before a PIN is asked for. With a PIN set, the PIN is asked and
// exchanged for a token with the configuration permission ("Verify PIN
// failed!" when refused). After a success the key's record is read again
// into `info`.
FlowOutcome ToggleAlwaysUv(IDevManager& manager, FidoDevInfo& info, IPinPrompt& prompt);

// "Set length" with a length from 4 to 16 (0x1001 otherwise, nothing sent).
FlowOutcome SetMinPinLength(IDevManager& manager, const FidoDevInfo& info, int length, IPinPrompt& prompt);

// The state line of the window: "enable" when the low four bits of
// alwaysUvState are 1, else "disable".
const char* AlwaysUvText(const FidoDevInfo& info);

}  // namespace vireo::advconfig
