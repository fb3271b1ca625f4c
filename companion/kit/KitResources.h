// The skin's pictures are compiled into the companion's UI library; a
// program or test that uses the kit calls this once, after its
// QApplication is made and before drawing. It also gives the application's
// style the kit's tooltip delay.
#pragma once

namespace lumo {
// How long the mouse rests before a tooltip shows.
inline constexpr int kToolTipDelayMs = 500;
// The widest a tooltip grows before its text wraps.
inline constexpr int kToolTipMaxWidth = 600;

void InitKitResources();
}  // namespace lumo
