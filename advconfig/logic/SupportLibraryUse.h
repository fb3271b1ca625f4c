// The window's reference to the device library's support services (the
// per-user named objects and the log ring): taken when the window is set
// up, given back when it closes. The start and stop are reference-counted,
// so the window's use nests inside any other.
#pragma once

namespace vireo::advconfig {

class SupportLibraryUse {
 public:
  SupportLibraryUse();   // the start call
  ~SupportLibraryUse();  // the stop call
  SupportLibraryUse(const SupportLibraryUse&) = delete;
  SupportLibraryUse& operator=(const SupportLibraryUse&) = delete;
};

}  // namespace vireo::advconfig
