/*
 * Paints a label from stored text, colour, font, picture and background. The setters record a
 * value and schedule a repaint, and paintEvent layers background, picture and text in that order,
 * so text lies over a picture.
 */
#include "companion/kit/CXColorStatic.h"

#include <QMouseEvent>
#include <QPainter>

#include "companion/kit/KitFont.h"

namespace lumo {

CXColorStatic::CXColorStatic(QWidget* parent) : QWidget(parent) {
  color_ = palette().color(QPalette::ButtonText);
  setFont(KitFont(pixelHeight_, bold_));
}

void CXColorStatic::SetText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  update();
}

void CXColorStatic::SetTextColor(uint32_t colorRef) {
  color_ = ToQColor(colorRef);
  update();
}

void CXColorStatic::SetBold(bool bold) {
  // The font is rebuilt from the stored height and weight, so this and SetFontSize replace a font
  // given to SetFont.
  bold_ = bold;
  setFont(KitFont(pixelHeight_, bold_));
  update();
}

void CXColorStatic::SetFontSize(int pixelHeight) {
  pixelHeight_ = pixelHeight;
  setFont(KitFont(pixelHeight_, bold_));
  update();
}

void CXColorStatic::SetFont(const QFont& font) {
  // pixelHeight_ and bold_ keep their old values.
  setFont(font);
  update();
}

void CXColorStatic::SetAlignment(Qt::Alignment alignment, bool wrap) {
  alignment_ = alignment;
  wrap_ = wrap;
  update();
}

void CXColorStatic::SetPicture(std::optional<Art> picture) {
  picture_ = picture;
  update();
}

void CXColorStatic::SetBackground(std::optional<QColor> background) {
  background_ = background;
  update();
}

void CXColorStatic::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (background_) painter.fillRect(rect(), *background_);
  if (picture_) CImageOperation::DrawBitmapFitted(painter, rect(), *picture_);
  if (text_.isEmpty()) return;
  painter.setFont(font());
  painter.setPen(color_);
  const int flags = int(alignment_) | (wrap_ ? Qt::TextWordWrap : Qt::TextSingleLine);
  painter.drawText(rect(), flags, text_);
}

void CXColorStatic::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the label isn't a click, so a press can be called off by dragging away. The
  // base handler still runs after the signal, so a slot must not delete the label directly;
  // deleteLater suits that.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace lumo
