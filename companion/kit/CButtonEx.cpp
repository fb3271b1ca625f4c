#include "companion/kit/CButtonEx.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "companion/kit/KitFont.h"

namespace lumo {

using vireo::lumo::ButtonState;

namespace {
// The skin's corner ellipse is 5 x 5 pixels, a radius of 2.5: for the
// button's outline, its inset fill and the window region alike.
constexpr qreal kCornerRadius = 2.5;

QPainterPath RoundedRect(const QRectF& area) {
  QPainterPath path;
  path.addRoundedRect(area, kCornerRadius, kCornerRadius);
  return path;
}

// The pixels of a `size` rectangle whose centres lie inside its rounded
// outline, row by row through the corners.
QRegion RoundedRegion(const QSize& size) {
  const int width = size.width();
  const int height = size.height();
  const int cornerRows = std::min(static_cast<int>(std::ceil(kCornerRadius)), height / 2);
  QRegion region(0, cornerRows, width, height - 2 * cornerRows);
  for (int row = 0; row < cornerRows; ++row) {
    const qreal rise = kCornerRadius - (row + 0.5);  // from the corner circle's centre
    const qreal inset = kCornerRadius - std::sqrt(std::max<qreal>(0, kCornerRadius * kCornerRadius - rise * rise));
    const int skipped = std::max(0, static_cast<int>(std::ceil(inset - 0.5)));
    region += QRect(skipped, row, width - 2 * skipped, 1);
    region += QRect(skipped, height - 1 - row, width - 2 * skipped, 1);
  }
  return region;
}
}  // namespace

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
  UpdateRegion();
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
  UpdateRegion();
  update();
}

// A colour button takes clicks only inside its rounded outline; a picture
// button keeps its whole rectangle.
void CButtonEx::UpdateRegion() {
  if (bitmapMode_) {
    clearMask();
    return;
  }
  setMask(RoundedRegion(size()));
}

void CButtonEx::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  UpdateRegion();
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
    painter.fillPath(RoundedRect(QRectF(area)), ToQColor(colors.border));
    painter.fillPath(RoundedRect(QRectF(area.adjusted(1, 1, -1, -1))), ToQColor(colors.fill));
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
