/*
 * Picks the colours for a push button in two steps. ButtonStateFor reduces the button's flags to
 * one state, and ButtonStyleColors uses that state as column and the style number as row of a
 * constant table. The colours come out as 0x00BBGGRR, unconverted.
 */
#include "companion/logic/ButtonStyle.h"

#include <array>
#include <cstddef>

namespace vireo::lumo {
namespace {

using Group = std::array<uint32_t, 5>;  // normal, hover, pressed, unused, disabled

// Each group is indexed by the numeric value of ButtonState, so the order of the five entries and
// the enum must change together.
struct StyleRow {
  Group fill;
  Group border;
  Group text;
};

constexpr Group Same(uint32_t value) { return {value, value, value, value, value}; }

// Red is the low byte: 0xD5982A in row 0 is red 0x2A, green 0x98, blue 0xD5, a blue. The row's
// position is the style number.
constexpr std::array<StyleRow, kButtonStyleCount> kStyles = {{
    // 0: the filled accent button (OK, Apply)
    {{0xD5982A, 0xBE7C0D, 0xBE7C0D, 0xCDCD33, 0xE3E3E3},
     {0xFFFFFF, 0xFFFFFF, 0xBE7C0D, 0xCDCD33, 0xFFFFFF},
     Same(0xFFFFFF)},
    // 1: text-only link button
    {Same(0xFFFFFF), Same(0xFFFFFF), {0x828282, 0xED961E, 0xED961E, 0x828282, 0xA5A3A2}},
    // 2: flat white button
    {{0xFFFFFF, 0xE6E6E6, 0xC8C8C8, 0xFFFFFF, 0xFFFFFF},
     Same(0xFFFFFF),
     {0x828282, 0x646464, 0x646464, 0x828282, 0xA5A3A2}},
    // 3: as 1
    {Same(0xFFFFFF), Same(0xFFFFFF), {0x828282, 0xED961E, 0xED961E, 0x828282, 0xA5A3A2}},
    // 4: grey secondary button (Cancel)
    {{0xC8C8C8, 0x969696, 0xC8C8C8, 0xFFFFFF, 0xFFFFFF},
     Same(0xFFFFFF),
     {0x505050, 0x505050, 0x505050, 0x828282, 0xA5A3A2}},
    // 5: orange accent button
    {{0x299FEB, 0x2482D8, 0x2482D8, 0xFFFFFF, 0xFFFFFF},
     {0xFFFFFF, 0xFFFFFF, 0x2482D8, 0xFFFFFF, 0xFFFFFF},
     {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0x828282, 0xA5A3A2}},
    // 6..8: one colour set in every state
    {Same(0x868686), Same(0xFFFFFF), Same(0x333333)},
    {Same(0x07A3F4), Same(0xFFFFFF), Same(0xFFFFFF)},
    {Same(0x797979), Same(0xFFFFFF), Same(0xFFFFFF)},
}};

}  // namespace

// The first match wins: disabled hides pressed, and pressed hides hover, as a pressed button is
// normally under the mouse too.
ButtonState ButtonStateFor(bool enabled, bool drawingEnabled, bool pressed, bool hovered) {
  if (!enabled || !drawingEnabled) return ButtonState::Disabled;
  if (pressed) return ButtonState::Pressed;
  if (hovered) return ButtonState::Hover;
  return ButtonState::Normal;
}

// Style 2 with Hover gives fill 0xE6E6E6, border 0xFFFFFF and text 0x646464. Styles such as -1 or
// 9 use row 0, but `state` is not checked and must be an enum value.
ButtonColors ButtonStyleColors(int style, ButtonState state) {
  const StyleRow& row = kStyles[(style >= 0 && style < kButtonStyleCount) ? style : 0];
  const auto index = static_cast<std::size_t>(state);
  return ButtonColors{row.fill[index], row.border[index], row.text[index]};
}

}  // namespace vireo::lumo
