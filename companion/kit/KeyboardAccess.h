// Keyboard and screen-reader access for the skinned widgets: a focus mark
// (a thin outline in the pages' accent colour, drawn while a widget has
// focus reached from the keyboard; a click shows none, so the look stays),
// keys that run a picture's or a mark's action, Enter on a focused button
// in a dialog, and accessible names, descriptions and actions that follow
// what a widget shows.
#pragma once
#include <QAccessible>
#include <QColor>
#include <QString>
#include <functional>

class QDialog;
class QWidget;

namespace lumo {

// The accent of the focus mark: the fill of the kit's main button style.
inline const QColor kFocusAccent(0xD5, 0x98, 0x2A);

// Draws the focus mark round `target` while it has keyboard focus.
void ShowKeyboardFocus(QWidget* target, const QColor& accent = kFocusAccent);

// Makes a picture or a mark operable from the keyboard: it takes Tab focus
// (with the focus mark), and Space or Enter run `activate`; a screen reader
// hears `name` as a `role` with a press action.
void MakeKeyOperable(QWidget* target, std::function<void()> activate, const QString& name,
                     QAccessible::Role role = QAccessible::Button);

// What a screen reader hears of `target`, asked afresh every time (cards
// whose code and countdown change). `describe` answers Name and
// Description; an empty answer falls back to the widget's own.
void SetAccessibleText(QWidget* target, QAccessible::Role role,
                       std::function<QString(QAccessible::Text)> describe);

// In a dialog: every button shows the focus mark, and Enter on a focused
// button clicks it (Space does so already). Buttons added later are not
// covered; call it at the end of the dialog's construction.
void EnableDialogKeys(QDialog* dialog, const QColor& accent = kFocusAccent);

// Once for the program: every dialog, when shown, gets EnableDialogKeys,
// and the buttons of every page (a widget with the property "lumoPage")
// the focus mark. The kit's dialog and page bases call it.
void InstallDialogKeys();

// Whether `target` draws its focus mark now (tests).
bool KeyboardFocusShown(const QWidget* target);

}  // namespace lumo
