#include "companion/ui/SecretEdit.h"

#include <sys/prctl.h>

#include <mutex>

#include "support/Secure.h"

namespace lumo {

SecretEdit::SecretEdit(QWidget* parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  setContextMenuPolicy(Qt::NoContextMenu);
  setAcceptDrops(false);
  setDragEnabled(false);
  setFrame(false);
}

int SecretEdit::Characters() const {
  const QString shared = text();  // the edit's own storage, not a copy
  int count = 0;
  for (QChar unit : shared) {
    if (!unit.isLowSurrogate()) ++count;  // a pair is one character
  }
  return count;
}

void SecretEdit::TakeInto(vireo::lumo::PinText& pin) {
  QString text = this->text();  // shares the edit's storage, no copy yet
  pin.AssignUtf16(reinterpret_cast<const char16_t*>(text.constData()), static_cast<size_t>(text.size()));
  clear();
  // The edit has let go of its storage; `text` is its last holder, so
  // writing through it wipes the characters in place.
  if (!text.isEmpty() && !text.isDetached()) {
    text.clear();  // still shared elsewhere: nothing of ours to wipe
    return;
  }
  if (!text.isEmpty()) vireo::SecureWipe(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
}

void SecretEdit::Wipe() {
  vireo::lumo::PinText discard;
  TakeInto(discard);
}

namespace {
std::mutex guardMutex;
int guardCount = 0;
int dumpableBefore = 1;
}  // namespace

PinEntryGuard::PinEntryGuard() {
  std::lock_guard lock(guardMutex);
  if (guardCount++ == 0) {
    dumpableBefore = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
}

PinEntryGuard::~PinEntryGuard() {
  std::lock_guard lock(guardMutex);
  if (--guardCount == 0 && dumpableBefore > 0) prctl(PR_SET_DUMPABLE, dumpableBefore, 0, 0, 0);
}

bool PinEntryGuard::Active() {
  std::lock_guard lock(guardMutex);
  return guardCount > 0;
}

}  // namespace lumo
