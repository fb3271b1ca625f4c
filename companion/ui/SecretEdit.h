// The password edit of the PIN dialogs. Its text is read once, straight
// into a wiped UTF-8 holder, and the edit's own storage is overwritten as
// it is emptied, so no copy of the PIN stays behind in a QString.
//
// What protects the entry here: no input method sees the keys (a
// composing input method would hold the text in its own process), there is
// no context menu, clipboard or drag and drop, and while a PIN dialog is
// open the process is not dumpable, so that no other process of the user
// may attach to it with ptrace or read its memory. Keys that the display
// server shows to other clients are outside the program's reach.
#pragma once
#include <QLineEdit>

#include "companion/logic/SecretText.h"

namespace lumo {

class SecretEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit SecretEdit(QWidget* parent = nullptr);

  // Fills `pin` with the text and empties the edit, overwriting its text.
  void TakeInto(vireo::lumo::PinText& pin);
  // Empties the edit, overwriting its text.
  void Wipe();
  // The number of characters typed (a surrogate pair counts once).
  int Characters() const;
};

// Keeps the process undumpable while at least one exists (the PIN dialogs
// hold one each).
class PinEntryGuard {
 public:
  PinEntryGuard();
  ~PinEntryGuard();
  PinEntryGuard(const PinEntryGuard&) = delete;
  PinEntryGuard& operator=(const PinEntryGuard&) = delete;

  static bool Active();
};

}  // namespace lumo
