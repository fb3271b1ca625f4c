// Fonts of the skinned controls: one face for the whole program, chosen once
// from the installed families.
#pragma once
#include <QColor>
#include <QFont>
#include <QString>

#include "companion/logic/ButtonStyle.h"

namespace lumo {

// "Microsoft YaHei", else "SimHei", else "Tahoma" (Qt substitutes a
// similar sans-serif face when none of them is installed).
QString KitFontFace();

// A font `pixelHeight` pixels high (character height, as the skin measures
// it), sans-serif, normal or bold weight.
QFont KitFont(int pixelHeight, bool bold = false);

inline QColor ToQColor(uint32_t colorRef) {
  const vireo::lumo::Rgb rgb = vireo::lumo::RgbFromColorRef(colorRef);
  return QColor(rgb.red, rgb.green, rgb.blue);
}

}  // namespace lumo
