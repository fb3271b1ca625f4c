/*
 * Lets the user resize the owner by its border through a masked child widget. Track fits the
 * overlay and its mask to the owner, at construction and again through the event filter at each
 * owner resize. A left press records the region under the pointer, moves feed it to DragResize,
 * and setting the owner's geometry brings control back to Track, so the strips follow during the
 * drag.
 */
#include "companion/kit/CResizeWnd.h"

#include <QMouseEvent>
#include <QRegion>

namespace lumo {

using vireo::lumo::ResizeCursor;
using vireo::lumo::ResizeRegion;

namespace {
Qt::CursorShape ToQt(ResizeCursor cursor) {
  switch (cursor) {
    case ResizeCursor::DiagonalNwSe: return Qt::SizeFDiagCursor;
    case ResizeCursor::DiagonalNeSw: return Qt::SizeBDiagCursor;
    case ResizeCursor::Vertical: return Qt::SizeVerCursor;
    case ResizeCursor::Horizontal: return Qt::SizeHorCursor;
    case ResizeCursor::Arrow: break;
  }
  return Qt::ArrowCursor;
}
}  // namespace

CResizeWnd::CResizeWnd(QWidget* owner) : QWidget(owner), owner_(owner) {
  // Nothing is erased or painted here, so the owner's content shows through the strips.
  setAttribute(Qt::WA_NoSystemBackground);
  setMouseTracking(true);
  owner_->installEventFilter(this);
  Track();
}

bool CResizeWnd::eventFilter(QObject* watched, QEvent* event) {
  if (watched == owner_ && event->type() == QEvent::Resize) Track();
  // The base filter returns false, so the owner still handles its own resize event.
  return QWidget::eventFilter(watched, event);
}

void CResizeWnd::Track() {
  setGeometry(owner_->rect());
  QRegion region;
  for (const vireo::lumo::Rect& r : vireo::lumo::ResizeRegions(owner_->width(), owner_->height())) {
    region += QRect(r.left, r.top, r.Width(), r.Height());
  }
  setMask(region);
  // Puts the strips above the siblings that exist now; a child created later lies over them until
  // the next Track.
  raise();
}

void CResizeWnd::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || captured_ || owner_->isMaximized()) return;
  const QPoint at = event->position().toPoint();
  grabbed_ = vireo::lumo::ResizeRegionAt(width(), height(), at.x(), at.y());
  // A press outside the regions captures nothing, so later moves only set the cursor.
  captured_ = grabbed_ != ResizeRegion::None;
}

void CResizeWnd::mouseMoveEvent(QMouseEvent* event) {
  if (!captured_) {
    const QPoint at = event->position().toPoint();
    const ResizeRegion region = vireo::lumo::ResizeRegionAt(width(), height(), at.x(), at.y());
    setCursor(owner_->isMaximized() ? Qt::ArrowCursor
                                    : ToQt(vireo::lumo::CursorForRegion(region)));
    return;
  }
  const QRect g = owner_->geometry();
  // The right and bottom edges are exclusive. With left 100 and width 400 this gives 500, whereas
  // QRect::right() would give 499 and lose a pixel.
  const vireo::lumo::Rect window{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
  const QPoint pointer = event->globalPosition().toPoint();
  const vireo::lumo::Rect next = vireo::lumo::DragResize(window, grabbed_, pointer.x(), pointer.y());
  owner_->setGeometry(next.left, next.top, next.Width(), next.Height());
}

void CResizeWnd::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    captured_ = false;
    grabbed_ = ResizeRegion::None;
  }
}

}  // namespace lumo
