/*
 * Maps a pointer position at the window's border to a grab region and a cursor, and computes the
 * window rectangle while that region is dragged. ResizeRegions lists its rectangles in the numeric
 * order of ResizeRegion, because ResizeRegionAt casts the index of the first hit to that enum;
 * reordering one without the other would grab the wrong side.
 */
#include "companion/logic/ResizeGeometry.h"

#include <algorithm>

namespace vireo::lumo {

std::array<Rect, 8> ResizeRegions(int width, int height) {
  const int w = width;
  const int h = height;
  return {{
      {w - 10, h - 10, w, h},  // bottom-right
      {0, h - 10, 10, h},      // bottom-left
      {0, 0, 10, 10},          // top-left
      {w - 10, 0, w, 10},      // top-right
      {w - 5, 0, w, h},        // right
      {0, h - 5, w, h},        // bottom
      {0, 0, 5, h},            // left
      {0, 0, w, 5},            // top
  }};
}

ResizeRegion ResizeRegionAt(int width, int height, int x, int y) {
  const auto regions = ResizeRegions(width, height);
  for (size_t i = 0; i < regions.size(); ++i) {
    // The first hit wins and corners are listed first: in a 400 x 600 window, (397, 595) lies in
    // the corner, right and bottom rectangles and yields BottomRight.
    if (regions[i].Contains(x, y)) return static_cast<ResizeRegion>(i);
  }
  return ResizeRegion::None;
}

ResizeCursor CursorForRegion(ResizeRegion region) {
  switch (region) {
    case ResizeRegion::TopLeft:
    case ResizeRegion::BottomRight:
      return ResizeCursor::DiagonalNwSe;
    case ResizeRegion::TopRight:
    case ResizeRegion::BottomLeft:
      return ResizeCursor::DiagonalNeSw;
    case ResizeRegion::Top:
    case ResizeRegion::Bottom:
      return ResizeCursor::Vertical;
    case ResizeRegion::Left:
    case ResizeRegion::Right:
      return ResizeCursor::Horizontal;
    case ResizeRegion::None:
      break;
  }
  return ResizeCursor::Arrow;
}

Rect DragResize(const Rect& window, ResizeRegion grabbed, int pointerX, int pointerY) {
  Rect r = window;
  bool left = false, right = false, top = false, bottom = false;
  switch (grabbed) {
    case ResizeRegion::BottomRight: right = bottom = true; break;
    case ResizeRegion::BottomLeft: left = bottom = true; break;
    case ResizeRegion::TopLeft: left = top = true; break;
    case ResizeRegion::TopRight: right = top = true; break;
    case ResizeRegion::Right: right = true; break;
    case ResizeRegion::Bottom: bottom = true; break;
    case ResizeRegion::Left: left = true; break;
    case ResizeRegion::Top: top = true; break;
    case ResizeRegion::None: return window;
  }
  // Limits are measured from the opposite side, which stays put. With r.right = 1000, left may
  // range from -200 to 680, so a pointer at 900 gives left = 680 and a width of 320.
  if (left) r.left = std::clamp(pointerX, r.right - kMaxWindowWidth, r.right - kMinWindowWidth);
  if (right) r.right = std::clamp(pointerX, r.left + kMinWindowWidth, r.left + kMaxWindowWidth);
  if (top) r.top = std::clamp(pointerY, r.bottom - kMaxWindowHeight, r.bottom - kMinWindowHeight);
  if (bottom) r.bottom = std::clamp(pointerY, r.top + kMinWindowHeight, r.top + kMaxWindowHeight);
  return r;
}

}  // namespace vireo::lumo
