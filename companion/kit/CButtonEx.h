// The skinned push button: a rounded colour button in one of nine styles, or
// a picture button with a hover picture.
#pragma once
#include <QPushButton>
#include <optional>

#include "companion/kit/CImageOperation.h"
#include "companion/logic/ButtonStyle.h"

namespace lumo {

class CButtonEx : public QPushButton {
  Q_OBJECT

 public:
  explicit CButtonEx(QWidget* parent = nullptr);
  CButtonEx(const QString& text, QWidget* parent = nullptr);

  // Also leaves picture mode.
  void SetStyle(int style);
  int Style() const { return style_; }
  void SetFontSize(int pixelHeight);
  // Picture mode: `hover` while the mouse is over the button, else `normal`.
  void SetBitmaps(Art hover, Art normal);
  void EnableDrawing(bool enabled);

  vireo::lumo::ButtonState State() const;
  vireo::lumo::ButtonColors Colors() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void UpdateRegion();

  int style_ = 0;
  bool hovered_ = false;
  bool pressed_ = false;
  bool drawingEnabled_ = true;
  bool bitmapMode_ = false;
  Art hoverArt_ = Art::CloseBoxHover;
  Art normalArt_ = Art::CloseBox;
};

}  // namespace lumo
