// The companion's two message boxes: CCommonMsg (one OK button, error or
// information icon) and CPostMsg (OK and Cancel with their own labels).
#pragma once
#include <QDialog>
#include <QRect>

#include "companion/kit/CButtonEx.h"
#include "companion/kit/CXColorStatic.h"

namespace lumo {

// Shared frame of both boxes: borderless, white, a hairline border, and a
// title band that drags the box.
class CMsgFrame : public QDialog {
  Q_OBJECT

 public:
  explicit CMsgFrame(QWidget* parent);

 protected:
  void PlaceAt(const QRect& placement, QPoint offset, QSize size);
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool dragging_ = false;
  QPoint dragOffset_;
};

class CCommonMsg : public CMsgFrame {
  Q_OBJECT

 public:
  explicit CCommonMsg(QWidget* parent = nullptr);

  void SetTitle(const QString& title);
  void SetText(const QString& text);
  void SetError(bool error);
  bool IsError() const { return error_; }
  // Screen rectangle the box is placed against; empty: the parent window.
  void SetPlacement(const QRect& placement) { placement_ = placement; }

  QString Title() const { return title_->Text(); }
  QString Text() const { return text_->Text(); }
  CButtonEx* OkButton() const { return ok_; }
  CXColorStatic* Icon() const { return icon_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  CButtonEx* ok_;
  CXColorStatic* title_;
  CXColorStatic* text_;
  CXColorStatic* icon_;
  bool error_ = false;
  QRect placement_;
};

class CPostMsg : public CMsgFrame {
  Q_OBJECT

 public:
  explicit CPostMsg(QWidget* parent = nullptr);

  void SetTitle(const QString& title);
  void SetText(const QString& text);
  void SetButtonLabels(const QString& ok, const QString& cancel);
  void SetIcon(bool icon);
  void SetPlacement(const QRect& placement) { placement_ = placement; }

  QString Title() const { return title_->Text(); }
  QString Text() const { return text_->Text(); }
  CButtonEx* OkButton() const { return ok_; }
  CButtonEx* CancelButton() const { return cancel_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Arrange();

  CXColorStatic* title_;
  CXColorStatic* icon_;
  CXColorStatic* text_;
  CButtonEx* ok_;
  CButtonEx* cancel_;
  bool icon_shown_ = true;
  QRect placement_;
};

}  // namespace lumo
