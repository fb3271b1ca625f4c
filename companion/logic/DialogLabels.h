// Button labels that several of the companion's dialogs share.
#pragma once

namespace vireo::lumo {

inline constexpr char kCancelLabel[] = "Cancel";
inline constexpr char kNextLabel[] = "Next";

}  // namespace vireo::lumo
