// The small pop-up dialogs' frame: a borderless window on the pop-up
// background with a close box at the top right and a 47-pixel band that
// drags the window.
#pragma once
#include <QDialog>
#include <QPoint>
#include <QRect>

namespace lumo {

class CPopupChrome : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kDragBandHeight = 47;

  explicit CPopupChrome(QWidget* parent = nullptr, bool closeBox = true);

  // Where the dialog goes: `placement` (screen rectangle) when not empty,
  // else the parent window's frame, moved by `offset`, with `size`.
  void Place(const QRect& placement, QPoint offset, QSize size);
  QRect CloseBoxRect() const { return QRect(width() - 50, 10, 30, 24); }
  bool CloseBoxHovered() const { return closeHover_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool closeBox_ = true;
  bool closeHover_ = false;
  bool dragging_ = false;
  QPoint dragOffset_;
};

}  // namespace lumo
