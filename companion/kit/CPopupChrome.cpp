/*
 * Paints a borderless pop-up and does the moving and closing that a window frame would otherwise
 * do. A left press in the top band starts a drag, moves then shift the window, and the release
 * ends it. The close box lies inside that band, so the press handler leaves it out and the release
 * handler rejects the dialog there instead.
 */
#include "companion/kit/CPopupChrome.h"

#include <QMouseEvent>
#include <QPainter>

#include "companion/kit/CImageOperation.h"
#include "companion/kit/KeyboardAccess.h"

namespace lumo {

CPopupChrome::CPopupChrome(QWidget* parent, bool closeBox)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), closeBox_(closeBox) {
  // Without tracking, moves arrive only while a button is held, and the close box couldn't light
  // up under a resting pointer.
  setMouseTracking(true);
  InstallDialogKeys();
}

void CPopupChrome::Place(const QRect& placement, QPoint offset, QSize size) {
  QRect base = placement;
  // With neither a placement nor a parent, a default rectangle leaves base at (0, 0), so offset
  // counts from the screen origin.
  if (base.isEmpty() && parentWidget() != nullptr) base = parentWidget()->window()->frameGeometry();
  setGeometry(QRect(base.topLeft() + offset, size));
}

void CPopupChrome::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), Qt::white);
  CImageOperation::DrawBackgroundImage(painter, rect(), Art::PopupBackground);
  if (closeBox_) {
    CImageOperation::DrawBitmapStretched(painter, CloseBoxRect(),
                                         closeHover_ ? Art::CloseBoxHover : Art::CloseBox);
  }
}

void CPopupChrome::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (event->button() == Qt::LeftButton && at.y() < kDragBandHeight &&
      !(closeBox_ && CloseBoxRect().contains(at))) {
    dragging_ = true;
    // The grip point inside the window stays constant during a drag: pressed at (520, 310) with
    // the window at (500, 300) it is (20, 10), so a pointer at (560, 330) puts the window at (540,
    // 320).
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    return;
  }
  QDialog::mousePressEvent(event);
}

void CPopupChrome::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_) {
    move(event->globalPosition().toPoint() - dragOffset_);
    return;
  }
  const bool over = closeBox_ && CloseBoxRect().contains(event->position().toPoint());
  // Repaints only when the hover state changes, and only the box.
  if (over != closeHover_) {
    closeHover_ = over;
    update(CloseBoxRect());
  }
  QDialog::mouseMoveEvent(event);
}

void CPopupChrome::mouseReleaseEvent(QMouseEvent* event) {
  if (dragging_) {
    dragging_ = false;
    // Returning here keeps a drag that ends over the close box from closing the dialog.
    return;
  }
  if (event->button() == Qt::LeftButton && closeBox_ &&
      CloseBoxRect().contains(event->position().toPoint())) {
    reject();
    return;
  }
  QDialog::mouseReleaseEvent(event);
}

void CPopupChrome::leaveEvent(QEvent* event) {
  // No more moves arrive once the pointer is outside, so the highlight has to be cleared here.
  if (closeHover_) {
    closeHover_ = false;
    update(CloseBoxRect());
  }
  QDialog::leaveEvent(event);
}

}  // namespace lumo
