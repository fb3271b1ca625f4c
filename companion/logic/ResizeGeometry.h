// Geometry of the main window's resize overlay: the eight grab regions
// along the window's border and the arithmetic of a drag, with the window
// kept between 320 x 549 and 1200 x 820.
#pragma once
#include <array>

namespace vireo::lumo {

struct Rect {  // left/top inclusive, right/bottom exclusive
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr int kMinWindowWidth = 320;
inline constexpr int kMaxWindowWidth = 1200;
inline constexpr int kMinWindowHeight = 549;
inline constexpr int kMaxWindowHeight = 820;

enum class ResizeRegion : int {
  BottomRight = 0,
  BottomLeft = 1,
  TopLeft = 2,
  TopRight = 3,
  Right = 4,
  Bottom = 5,
  Left = 6,
  Top = 7,
  None = -1,
};

enum class ResizeCursor { Arrow, DiagonalNwSe, DiagonalNeSw, Vertical, Horizontal };

// The eight regions of a window of `width` x `height`, in region order
// (corners 10 x 10, edge strips 5 wide), in window coordinates.
std::array<Rect, 8> ResizeRegions(int width, int height);

// The region under (x, y) in window coordinates; corners win over edges.
ResizeRegion ResizeRegionAt(int width, int height, int x, int y);

ResizeCursor CursorForRegion(ResizeRegion region);

// Moves the grabbed corner or edge of `window` (screen coordinates) to the
// pointer, then moves the grabbed side back as far as needed to keep the
// size within the bounds. The opposite sides never move.
Rect DragResize(const Rect& window, ResizeRegion grabbed, int pointerX, int pointerY);

}  // namespace vireo::lumo
