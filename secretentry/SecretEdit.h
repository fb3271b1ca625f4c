// The secret edit of both programs' windows: PINs, and the Base32 secrets
// of the companion's HOTP and add-account dialogs.
//
// The typed characters live in one fixed buffer inside the widget and
// nowhere else: there is no undo history, no clipboard, no context menu,
// no drag and drop and no input method (a composing input method would
// hold the text in its own process), and the text is drawn one character
// at a time, so no string of it is ever built. Editing moves characters
// inside the buffer and wipes what it frees; taking the text out, Wipe()
// and the destructor overwrite the buffer. Keys that the display server
// shows to other clients are outside the program's reach.
//
// Keys: characters insert at the caret; Backspace, Delete, Left, Right,
// Home and End edit and move it. Everything else (Enter, Escape, Tab,
// shortcuts) goes on to the dialog as it would from a line edit.
#pragma once
#include <QColor>
#include <QWidget>
#include <cstddef>
#include <string_view>

#include "support/Secure.h"

namespace vireo::entry {

class SecretEdit : public QWidget {
  Q_OBJECT

 public:
  // Hidden shows one bullet per character (PINs); Shown the characters.
  enum class Echo { Hidden, Shown };
  // UTF-16 code units the buffer holds; typing stops there.
  static constexpr int kCapacity = 256;

  explicit SecretEdit(QWidget* parent = nullptr, Echo echo = Echo::Hidden);
  ~SecretEdit() override;
  SecretEdit(const SecretEdit&) = delete;
  SecretEdit& operator=(const SecretEdit&) = delete;

  Echo EchoMode() const { return echo_; }
  void SetEchoMode(Echo echo);
  // A frame as a line edit draws it (off for the PIN dialogs' underlined edits).
  void SetFrame(bool frame);
  // At most this many characters are typed (a surrogate pair counts once).
  void SetMaxCharacters(int characters);
  // Grey text shown while the edit is empty and SetPlaceholderShown(true).
  void SetPlaceholder(const QString& text, const QColor& colour);
  void SetPlaceholderShown(bool shown);
  bool PlaceholderShown() const { return placeholderShown_; }

  // The number of characters typed (a surrogate pair counts once).
  int Characters() const;
  bool IsEmpty() const { return length_ == 0; }

  // Hands the text to `holder` (anything with AssignUtf16(const char16_t*,
  // size_t)) and empties the edit, overwriting its text.
  template <class Holder>
  void TakeInto(Holder& holder) {
    holder.AssignUtf16(units_, static_cast<size_t>(length_));
    Wipe();
  }
  // Copies the text as UTF-8 into `out` (unpaired surrogates become U+FFFD);
  // the edit keeps it.
  void CopyUtf8(vireo::SecretBytes& out) const;
  // Empties the edit, overwriting its text.
  void Wipe();
  // Replaces the text with `text` (ASCII: generated seeds, imported secrets).
  void SetAscii(std::string_view text);
  // Whether the edit holds exactly `text` (tests).
  bool Holds(std::u16string_view text) const;
  int CursorPosition() const { return cursor_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

 signals:
  // The text changed by typing (not by SetAscii, Wipe or TakeInto).
  void Edited();

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool Insert(char16_t unit);
  void Remove(int from, int count);
  int UnitsBefore(int position) const;  // the unit count of the character before `position`
  int UnitsAt(int position) const;      // the unit count of the character at `position`
  int CaretFromX(int x) const;
  QRect TextArea() const;

  char16_t units_[kCapacity] = {};
  int length_ = 0;
  int cursor_ = 0;
  int maxCharacters_ = kCapacity;
  int scroll_ = 0;  // pixels of text scrolled out on the left
  Echo echo_;
  bool frame_ = true;
  QString placeholder_;
  QColor placeholderColour_;
  bool placeholderShown_ = false;
};

// Keeps the process undumpable while at least one exists (the PIN
// questions hold one each), so that no other process of the user may
// attach to it with ptrace or read its memory.
class PinEntryGuard {
 public:
  PinEntryGuard();
  ~PinEntryGuard();
  PinEntryGuard(const PinEntryGuard&) = delete;
  PinEntryGuard& operator=(const PinEntryGuard&) = delete;

  static bool Active();
};

}  // namespace vireo::entry
