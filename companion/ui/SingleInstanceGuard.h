// One companion per user: the second copy says so and ends.
#pragma once
#include "platform/SingleInstance.h"

class QWidget;

namespace lumo {

// Takes `lock`. When another copy holds it, shows "Application has already
// running!" (OK only) and returns false. A lock that cannot be made at all
// (no private directory) lets the program run: refusing to start over a
// missing runtime directory would be worse than a second copy.
bool EnsureSingleInstance(vireo::SingleInstanceLock& lock, QWidget* parent = nullptr);

}  // namespace lumo
