/*
 * Filters the keys of a page and runs its modal dialogs. The constructor hooks the filter into the
 * application object and the destructor takes it out again, so the filter is shown events of other
 * widgets too and has to pick out its own. RunModal blocks in the dialog's event loop, during
 * which CloseOpenDialog can end that dialog from outside.
 */
#include "companion/kit/MyCDialogEx.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>

#include "companion/kit/KeyboardAccess.h"

namespace lumo {

MyCDialogEx::MyCDialogEx(QWidget* parent) : QWidget(parent) {
  resize(kClientWidth, kClientHeight);
  // Keys are looked at before any child handles them, as the page's own
  // filter ahead of dispatch.
  qApp->installEventFilter(this);
  setProperty("lumoPage", true);
  InstallDialogKeys();
}

MyCDialogEx::~MyCDialogEx() { qApp->removeEventFilter(this); }

bool MyCDialogEx::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) {
    return false;
  }
  auto* target = qobject_cast<QWidget*>(watched);
  // isAncestorOf holds only within one window, so keys typed in a dialog opened over the page pass
  // through.
  if (target == nullptr || (target != this && !isAncestorOf(target))) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
    // A widget with an Enter action of its own (a card) gets the key.
    if (QWidget* focus = QApplication::focusWidget();
        focus != nullptr && isAncestorOf(focus) && focus->property("lumoOwnEnter").toBool()) {
      return false;
    }
    // Qt sends ShortcutOverride ahead of KeyPress for the same stroke; acting on KeyPress alone
    // gives one click per stroke.
    if (event->type() == QEvent::KeyPress && !swallowEnter_) {
      if (auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
          button != nullptr && isAncestorOf(button) && button->isEnabled()) {
        button->click();
      }
    }
    return true;
  }
  if (key->key() == Qt::Key_Escape) return !allowEsc_;
  return false;
}

void MyCDialogEx::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
}

int MyCDialogEx::RunModal(QDialog& dialog) {
  openDialog_ = &dialog;
  const int result = dialog.exec();
  // CloseOpenDialog may have cleared the pointer during exec, or a nested call may have recorded
  // another dialog, which must stay.
  if (openDialog_ == &dialog) openDialog_ = nullptr;
  return result;
}

void MyCDialogEx::CloseOpenDialog() {
  if (openDialog_) openDialog_->close();
  openDialog_ = nullptr;
}

}  // namespace lumo
