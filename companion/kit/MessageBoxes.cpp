/*
 * Implements two modal message boxes on a shared frame, one with OK alone and one with OK and
 * Cancel. The frame paints a white panel with a thin border, lets the title band drag the window,
 * and positions it through PlaceAt. The derived boxes lay out their children at fixed coordinates
 * and call PlaceAt from showEvent, so the placement is applied at each showing. The buttons end
 * the dialog through accept and reject, and that result is how the caller learns the choice.
 */
#include "companion/kit/MessageBoxes.h"

#include <QMouseEvent>
#include <QPainter>

#include "companion/kit/KeyboardAccess.h"

namespace lumo {
namespace {
constexpr uint32_t kTextGrey = 0x646464;
constexpr uint32_t kTitleAccent = 0xE9A200;
// Height of the dragging band: a press at y 0 to 39 moves the window.
constexpr int kTitleBand = 40;
}  // namespace

CMsgFrame::CMsgFrame(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setModal(true);
  InstallDialogKeys();
}

void CMsgFrame::PlaceAt(const QRect& placement, QPoint offset, QSize size) {
  QRect base = placement;
  if (base.isEmpty() && parentWidget() != nullptr) base = parentWidget()->window()->frameGeometry();
  setGeometry(QRect(base.topLeft() + offset, size));
  // Limits the window to this size, which the children's fixed coordinates rely on.
  setFixedSize(size);
}

void CMsgFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  painter.setPen(QColor(0xD8, 0xDD, 0xE3));
  // A one-pixel outline covers one column and row more than the rectangle's size. At 353 x 176 the
  // reduced rectangle puts the right edge in column 352, the last visible one.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void CMsgFrame::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && event->position().y() < kTitleBand) {
    dragging_ = true;
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    return;
  }
  QDialog::mousePressEvent(event);
}

void CMsgFrame::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_) {
    move(event->globalPosition().toPoint() - dragOffset_);
    return;
  }
  QDialog::mouseMoveEvent(event);
}

void CMsgFrame::mouseReleaseEvent(QMouseEvent* event) {
  // A release of whichever button ends the drag, and the base handler runs in both cases.
  dragging_ = false;
  QDialog::mouseReleaseEvent(event);
}

CCommonMsg::CCommonMsg(QWidget* parent)
    : CMsgFrame(parent),
      ok_(new CButtonEx(QStringLiteral("OK"), this)),
      title_(new CXColorStatic(this)),
      text_(new CXColorStatic(this)),
      icon_(new CXColorStatic(this)) {
  resize(353, 176);
  ok_->SetStyle(0);
  ok_->SetFontSize(15);
  ok_->setGeometry(230, 120, 95, 35);
  // Enter clicks OK even when another widget in the dialog has the focus.
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  title_->SetFontSize(15);
  title_->SetTextColor(kTextGrey);
  title_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  title_->setGeometry(20, 12, 313, 28);
  text_->SetFontSize(14);
  text_->SetTextColor(kTextGrey);
  text_->setGeometry(80, 55, 240, 80);
  // Gives the icon its first picture and geometry, which nothing above sets.
  SetError(false);
}

void CCommonMsg::SetTitle(const QString& title) {
  title_->SetText(title);
  setWindowTitle(title);
}

void CCommonMsg::SetText(const QString& text) { text_->SetText(text); }

void CCommonMsg::SetError(bool error) {
  error_ = error;
  if (error) {
    // QRect built from two points includes both corners, so this is 35 x 34 pixels, not 34 x 33.
    icon_->setGeometry(QRect(QPoint(25, 55), QPoint(59, 88)));
    icon_->SetPicture(Art::IconWarning);
  } else {
    // This one is 70 x 58 and ends at x 89, while the text starts at x 80, so the two overlap by
    // 10 pixels.
    icon_->setGeometry(QRect(QPoint(20, 50), QPoint(89, 107)));
    icon_->SetPicture(Art::IconInformation);
  }
  // Keep the text clear of the larger information icon.
  text_->raise();
}

void CCommonMsg::showEvent(QShowEvent* event) {
  // Moving the window here means a box the user dragged away returns to its place when shown
  // again. placement_ has to be set before the box is shown.
  PlaceAt(placement_, QPoint(50, 50), QSize(353, 176));
  CMsgFrame::showEvent(event);
}

CPostMsg::CPostMsg(QWidget* parent)
    : CMsgFrame(parent),
      title_(new CXColorStatic(this)),
      icon_(new CXColorStatic(this)),
      text_(new CXColorStatic(this)),
      ok_(new CButtonEx(QStringLiteral("OK"), this)),
      cancel_(new CButtonEx(QStringLiteral("Cancel"), this)) {
  resize(380, 202);
  title_->SetText(QStringLiteral("Warning"));
  title_->SetFontSize(15);
  title_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  title_->setGeometry(20, 12, 340, 28);
  text_->SetFontSize(13);
  text_->SetTextColor(kTextGrey);
  icon_->SetPicture(Art::IconWarning);
  icon_->setGeometry(20, 55, 34, 33);
  ok_->SetStyle(0);
  ok_->SetFontSize(15);
  ok_->setGeometry(140, 140, 95, 35);
  cancel_->SetStyle(4);
  cancel_->SetFontSize(15);
  cancel_->setGeometry(250, 140, 95, 35);
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Title colour, text area and icon visibility depend on icon_shown_, so they are left to
  // Arrange, which SetIcon calls again.
  Arrange();
}

void CPostMsg::SetTitle(const QString& title) {
  title_->SetText(title);
  setWindowTitle(title);
}

void CPostMsg::SetText(const QString& text) { text_->SetText(text); }

void CPostMsg::SetButtonLabels(const QString& ok, const QString& cancel) {
  ok_->setText(ok);
  cancel_->setText(cancel);
}

void CPostMsg::SetIcon(bool icon) {
  icon_shown_ = icon;
  Arrange();
}

void CPostMsg::Arrange() {
  title_->SetTextColor(icon_shown_ ? kTextGrey : kTitleAccent);
  icon_->setVisible(icon_shown_);
  // Both areas end at x 369. Without the icon the text starts at 20 instead of 70 and is 350
  // pixels wide instead of 300.
  text_->setGeometry(icon_shown_ ? QRect(QPoint(70, 50), QPoint(369, 149))
                                 : QRect(QPoint(20, 50), QPoint(369, 149)));
}

void CPostMsg::showEvent(QShowEvent* event) {
  PlaceAt(placement_, QPoint(300, 200), QSize(380, 202));
  CMsgFrame::showEvent(event);
}

}  // namespace lumo
