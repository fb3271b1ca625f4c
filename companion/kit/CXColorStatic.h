// A label with its own colour, weight and size, drawn on a transparent
// background, that may show a picture instead of text and report clicks.
#pragma once
#include <QWidget>
#include <optional>

#include "companion/kit/CImageOperation.h"

namespace lumo {

class CXColorStatic : public QWidget {
  Q_OBJECT

 public:
  explicit CXColorStatic(QWidget* parent = nullptr);

  void SetText(const QString& text);
  QString Text() const { return text_; }
  void SetTextColor(uint32_t colorRef);
  QColor TextColor() const { return color_; }
  void SetBold(bool bold);
  void SetFontSize(int pixelHeight);
  void SetFont(const QFont& font);
  // Horizontal and vertical alignment (left and top by default); the text
  // is word-wrapped unless `wrap` is false.
  void SetAlignment(Qt::Alignment alignment, bool wrap = true);
  // A picture drawn fitted into the control; cleared with std::nullopt.
  void SetPicture(std::optional<Art> picture);
  std::optional<Art> Picture() const { return picture_; }
  // Opaque background (the default is transparent).
  void SetBackground(std::optional<QColor> background);

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString text_;
  QColor color_;
  bool bold_ = false;
  int pixelHeight_ = 13;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignTop;
  bool wrap_ = true;
  std::optional<Art> picture_;
  std::optional<QColor> background_;
};

}  // namespace lumo
