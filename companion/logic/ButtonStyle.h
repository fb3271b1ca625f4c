// Colours and state of the skinned push button. Colours are kept as the
// 0x00BBGGRR values the skin was designed in; RgbFromColorRef turns one into
// red, green and blue for whatever paints it.
#pragma once
#include <cstdint>

namespace vireo::lumo {

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// 0x00BBGGRR: red is the low byte, blue the third.
constexpr Rgb RgbFromColorRef(uint32_t colorRef) {
  return Rgb{static_cast<uint8_t>(colorRef & 0xFF),
             static_cast<uint8_t>((colorRef >> 8) & 0xFF),
             static_cast<uint8_t>((colorRef >> 16) & 0xFF)};
}

// Index into a style's colour groups: 0 normal, 1 hover, 2 pressed, 4
// disabled. Index 3 exists in the table but is never selected.
enum class ButtonState : int { Normal = 0, Hover = 1, Pressed = 2, Unused = 3, Disabled = 4 };

ButtonState ButtonStateFor(bool enabled, bool drawingEnabled, bool pressed, bool hovered);

struct ButtonColors {
  uint32_t fill = 0;    // COLORREF
  uint32_t border = 0;  // COLORREF
  uint32_t text = 0;    // COLORREF
};

inline constexpr int kButtonStyleCount = 9;  // styles 0..8

// Colours of `style` (0..8; anything else is treated as 0) in `state`.
ButtonColors ButtonStyleColors(int style, ButtonState state);

}  // namespace vireo::lumo
