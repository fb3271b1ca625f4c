// Draws the skin's pictures (SVG resources) into a painter.
#pragma once
#include <QPainter>
#include <QRect>
#include <QString>

#include "companion/logic/Artwork.h"

namespace lumo {

using vireo::lumo::Art;

class CImageOperation {
 public:
  static QString ResourcePath(Art art);

  // Scaled to the rectangle's width (height alike), from its top, centred
  // horizontally. False when the picture is missing; nothing is drawn then.
  static bool DrawBitmap(QPainter& painter, const QRect& rect, Art art);
  // Fitted inside the rectangle with its proportions kept, centred.
  static bool DrawBitmapFitted(QPainter& painter, const QRect& rect, Art art);
  // Stretched over the rectangle.
  static bool DrawBitmapStretched(QPainter& painter, const QRect& rect, Art art);
  static bool DrawBackgroundImage(QPainter& painter, const QRect& rect, Art art) {
    return DrawBitmapStretched(painter, rect, art);
  }
};

}  // namespace lumo
