// The main window's resize handles: a transparent overlay whose mask is the
// window's border strips (5 pixels) and corners (10 x 10), so only those take
// the mouse. Dragging one resizes the owner within 320..1200 x 549..820.
//
// A child overlay stands in for the separate almost-invisible layered
// pop-up: on Linux the window manager owns the frame, and a child with a
// mask gives the same grab strips without a second top-level window.
#pragma once
#include <QWidget>

#include "companion/logic/ResizeGeometry.h"

namespace lumo {

class CResizeWnd : public QWidget {
  Q_OBJECT

 public:
  explicit CResizeWnd(QWidget* owner);

  // Follows the owner's size (done on every resize of the owner).
  void Track();
  vireo::lumo::ResizeRegion Grabbed() const { return grabbed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget* owner_;
  bool captured_ = false;
  vireo::lumo::ResizeRegion grabbed_ = vireo::lumo::ResizeRegion::None;
};

}  // namespace lumo
