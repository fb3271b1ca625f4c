// What every page of the main window is given: the shared session (open
// key, its record, the busy flags) and the device access.
#pragma once
#include "companion/logic/CompanionSession.h"
#include "companion/logic/KeyAccess.h"

namespace lumo {

struct PageContext {
  vireo::lumo::CompanionSession& session;
  vireo::lumo::IKeyAccess& keys;
};

}  // namespace lumo
