// What the tool does before its window opens: one copy per user, and the
// udev rules file its access warning names.
#pragma once
#include <string>
#include <vector>

#include "platform/SingleInstance.h"

class QWidget;

namespace advconfig {

// Takes `lock`. When another copy holds it, shows "Application has already
// running!" and returns false. A lock that cannot be made at all (no private
// directory) lets the program run rather than refuse to start.
bool EnsureSingleInstance(vireo::SingleInstanceLock& lock, QWidget* parent = nullptr);

// The first of `candidates` that exists (the installed copy, then the one
// in the source tree of a build that was not installed); the first when
// none does.
std::string RulesFileToName(const std::vector<std::string>& candidates);

}  // namespace advconfig
