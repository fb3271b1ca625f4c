/*
 * Supplies the fonts of the kit's controls, all in one face that is picked from the installed
 * families on first use and then kept.
 */
#include "companion/kit/KitFont.h"

#include <QFontDatabase>
#include <string>
#include <vector>

#include "companion/logic/FontFaceChoice.h"

namespace lumo {

QString KitFontFace() {
  // Evaluated once, so fonts installed later aren't considered. Qt's font database needs the
  // application object, so the first call must come after that is made.
  static const QString face = [] {
    std::vector<std::string> installed;
    for (const QString& family : QFontDatabase::families()) installed.push_back(family.toStdString());
    return QString::fromStdString(
        vireo::lumo::ChooseFontFace(vireo::lumo::MatchingFontFamilies(installed)));
  }();
  return face;
}

QFont KitFont(int pixelHeight, bool bold) {
  QFont font(KitFontFace());
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelHeight);
  font.setWeight(bold ? QFont::Bold : QFont::Normal);
  return font;
}

}  // namespace lumo
