// Small questions about input events that several dialogs ask.
#pragma once
#include <QEvent>
#include <QKeyEvent>

namespace lumo {

// Return or the keypad's Enter pressed.
inline bool IsEnterPress(const QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const int key = static_cast<const QKeyEvent*>(event)->key();
  return key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace lumo
