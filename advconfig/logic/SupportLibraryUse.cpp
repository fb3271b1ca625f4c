#include "advconfig/logic/SupportLibraryUse.h"

namespace vireo::advconfig {

// TODO: call OxLibraryStart() and OxLibraryStop() (platform/SupportLibrary.h)
// here once the support library is in the tree; this is the one place the
// window starts and stops it.
SupportLibraryUse::SupportLibraryUse() = default;
SupportLibraryUse::~SupportLibraryUse() = default;

}  // namespace vireo::advconfig
