#include "companion/kit/CButtonEx.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "companion/kit/KitFont.h"

namespace lumo {

using vireo::lumo::ButtonState;

CButtonEx::CButtonEx(QWidget* parent) : CButtonEx(QString(), parent) {}

CButtonEx::CButtonEx(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFlat(true);
  setAutoDefault(false);
  setCursor(Qt::PointingHandCursor);
  setFont(KitFont(15));
}

void CButtonEx::SetStyle(int style) {
  style_ = (style >= 0 && style < vireo::lumo::kButtonStyleCount) ? style : 0;
  bitmapMode_ = false;
  update();
}

void CButtonEx::SetFontSize(int pixelHeight) {
  setFont(KitFont(pixelHeight));
  update();
}

void CButtonEx::SetBitmaps(Art hover, Art normal) {
  hoverArt_ = hover;
  normalArt_ = normal;
  bitmapMode_ = true;
  update();
}

void CButtonEx::EnableDrawing(bool enabled) {
  drawingEnabled_ = enabled;
  update();
}

ButtonState CButtonEx::State() const {
  return vireo::lumo::ButtonStateFor(isEnabled(), drawingEnabled_, pressed_, hovered_);
}

vireo::lumo::ButtonColors CButtonEx::Colors() const {
  return vireo::lumo::ButtonStyleColors(style_, State());
}

void CButtonEx::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRect area = rect();
  const vireo::lumo::ButtonColors colors = Colors();
  if (bitmapMode_) {
    CImageOperation::DrawBitmapFitted(painter, area, hovered_ ? hoverArt_ : normalArt_);
  } else {
    // Border colour as a rounded rectangle, the fill one pixel inside it.
    QPainterPath outer;
    outer.addRoundedRect(QRectF(area), 5, 5);
    painter.fillPath(outer, ToQColor(colors.border));
    QPainterPath inner;
    inner.addRoundedRect(QRectF(area.adjusted(1, 1, -1, -1)), 4, 4);
    painter.fillPath(inner, ToQColor(colors.fill));
  }
  if (!text().isEmpty()) {
    painter.setFont(font());
    painter.setPen(ToQColor(colors.text));
    const QRect textArea = State() == ButtonState::Pressed ? area.translated(1, 1) : area;
    painter.drawText(textArea, Qt::AlignCenter | Qt::TextSingleLine, text());
  }
}

void CButtonEx::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QPushButton::enterEvent(event);
}

void CButtonEx::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QPushButton::leaveEvent(event);
}

void CButtonEx::mousePressEvent(QMouseEvent* event) {
  if (drawingEnabled_ && event->button() == Qt::LeftButton) {
    pressed_ = true;
    update();
  }
  QPushButton::mousePressEvent(event);
}

void CButtonEx::mouseReleaseEvent(QMouseEvent* event) {
  if (drawingEnabled_ && event->button() == Qt::LeftButton) {
    pressed_ = false;
    update();
  }
  QPushButton::mouseReleaseEvent(event);
}

}  // namespace lumo
