// What every page of the main window is given: the shared session (open
// key, its record, the busy flags) and the device access.
#pragma once
#include <memory>

#include "companion/logic/CompanionSession.h"
#include "companion/logic/FidoAccess.h"
#include "companion/logic/KeyAccess.h"
#include "companion/logic/OtpAccess.h"

namespace lumo {

struct PageContext {
  vireo::lumo::CompanionSession& session;
  vireo::lumo::IKeyAccess& keys;
  // The one-time-password calls; shared, because the TOTP page's workers
  // may outlive the page.
  std::shared_ptr<vireo::lumo::IOtpAccess> otp;
  // The PIN and fingerprint operations; shared, because a touch prompt's
  // worker may still be finishing a key call when its dialog is gone.
  std::shared_ptr<vireo::lumo::IFidoAccess> fido;
};

}  // namespace lumo
