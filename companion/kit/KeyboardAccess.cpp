/*
 * Adds keyboard operation and screen-reader answers to widgets from outside, without subclassing
 * them. A static registry maps a widget to its role, text callback and action, and an
 * accessibility factory builds interfaces that look there at each question. Event filters do the
 * rest: one kind shows and hides an outline child, another turns key presses into actions, and an
 * application-wide one prepares dialogs and pages as they are shown. Registration has to come
 * before Qt first creates a widget's accessible interface, because Qt keeps the one it gets.
 */
#include "companion/kit/KeyboardAccess.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QAccessibleWidget>
#include <QDialog>
#include <QEvent>
#include <QFocusEvent>
#include <QHash>
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>
#include <mutex>

namespace lumo {

namespace {

// ---- accessible texts and actions -------------------------------------------

struct Described {
  // Either function may be empty, as MakeKeyOperable sets only activate and SetAccessibleText only
  // describe; both can be applied to one widget, and the later call's role wins. Readers test a
  // function before calling it.
  QAccessible::Role role = QAccessible::Client;
  std::function<QString(QAccessible::Text)> describe;
  std::function<void()> activate;
};

QHash<const QObject*, Described>& Registry() {
  static QHash<const QObject*, Described> registry;
  return registry;
}

class DescribedWidget : public QAccessibleWidget {
 public:
  DescribedWidget(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

  QAccessible::Role role() const override {
    // Looked up live and not taken from the constructor, so a role changed after the interface was
    // made still counts.
    const auto it = Registry().constFind(object());
    return it != Registry().constEnd() ? it->role : QAccessibleWidget::role();
  }

  QString text(QAccessible::Text kind) const override {
    const auto it = Registry().constFind(object());
    if (it != Registry().constEnd() && it->describe) {
      const QString answer = it->describe(kind);
      if (!answer.isEmpty()) return answer;
    }
    return QAccessibleWidget::text(kind);
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    const auto it = Registry().constFind(object());
    // Put first so that pressing is the leading action a screen reader offers.
    if (it != Registry().constEnd() && it->activate) names.prepend(pressAction());
    return names;
  }
  void doAction(const QString& action) override {
    const auto it = Registry().constFind(object());
    if (action == pressAction() && it != Registry().constEnd() && it->activate) {
      // Runs a copy, because the action may destroy the widget or register another one, and either
      // changes the hash that holds the original.
      const std::function<void()> activate = it->activate;
      activate();
      return;
    }
    QAccessibleWidget::doAction(action);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.focusable = widget()->focusPolicy() != Qt::NoFocus;
    state.focused = widget()->hasFocus();
    return state;
  }
};

QAccessibleInterface* MakeDescribed(const QString&, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  const auto it = Registry().constFind(object);
  // Null passes the object on to Qt's other factories, so unregistered widgets keep their standard
  // interface.
  if (it == Registry().constEnd()) return nullptr;
  return new DescribedWidget(static_cast<QWidget*>(object), it->role);
}

Described& Register(QWidget* target) {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(MakeDescribed); });
  if (!Registry().contains(target)) {
    // Connected once per widget, when its entry is first made. Without the removal, a new widget
    // allocated at the same address would inherit the old one's role and action. The pointer
    // serves only as a key here, since the widget is already being destroyed.
    QObject::connect(target, &QObject::destroyed, [target] { Registry().remove(target); });
  }
  // The reference holds only until the next insertion or removal in the hash, so callers fill it
  // in straight away.
  return Registry()[target];
}

// ---- the focus mark ------------------------------------------------------------

bool FromKeyboard(Qt::FocusReason reason) {
  return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

// A see-through child over the whole of its widget that draws the outline.
class FocusRing : public QWidget {
 public:
  FocusRing(QWidget* target, const QColor& accent) : QWidget(target), accent_(accent) {
    setObjectName(QStringLiteral("lumoFocusRing"));
    // The ring covers its whole target, so clicks must pass through it to the widget below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(target->rect());
    hide();
    target->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* target = static_cast<QWidget*>(watched);
    switch (event->type()) {
      case QEvent::FocusIn:
        // A dialog that opens tells its first widget "Tab" without giving
        // it the focus yet: that one keeps its plain look.
        if (FromKeyboard(static_cast<QFocusEvent*>(event)->reason()) && target->hasFocus()) {
          setGeometry(target->rect());
          // Children added to the target since the ring was made would otherwise cover it.
          raise();
          show();
        }
        break;
      case QEvent::FocusOut:
        hide();
        break;
      case QEvent::Resize:
        setGeometry(target->rect());
        break;
      case QEvent::MouseButtonPress:
        hide();  // from now on the mouse leads
        break;
      default:
        break;
    }
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(accent_, 1.5));
    painter.setBrush(Qt::NoBrush);
    // The pen is 1.5 wide and reaches 0.75 to each side of its path, so an inset of 1 keeps the
    // whole line inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 2.5, 2.5);
  }

 private:
  QColor accent_;
};

bool IsEnter(const QKeyEvent* key) { return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter; }
bool IsActivationKey(const QKeyEvent* key) {
  // Shift and the keypad flag are let through: Shift+Enter activates, Ctrl+Enter doesn't.
  return (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0 &&
         (IsEnter(key) || key->key() == Qt::Key_Space);
}

// Space and Enter run an action (on release of Space, as buttons do, is not
// needed here: a mark acts on the press).
class ActivationKeys : public QObject {
 public:
  ActivationKeys(QWidget* target, std::function<void()> activate, bool enterOnly)
      : QObject(target), activate_(std::move(activate)), enterOnly_(enterOnly) {
    target->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Enter-only mode is stricter: Return or Enter with no modifier, or with just the flag that
    // the keypad's key carries. Shift+Enter goes on to the widget, and so does Space, which a
    // button handles itself.
    if (enterOnly_ ? !(IsEnter(key) && key->modifiers() == Qt::NoModifier) && !(IsEnter(key) && key->modifiers() == Qt::KeypadModifier)
                   : !IsActivationKey(key)) {
      return false;
    }
    auto* widget = static_cast<QWidget*>(watched);
    if (!widget->isEnabled()) return false;
    activate_();
    // Consuming the press keeps Enter from also reaching the dialog, which would click its default
    // button.
    return true;
  }

 private:
  std::function<void()> activate_;
  bool enterOnly_;
};

// Hands every dialog that is shown to EnableDialogKeys.
class DialogShowWatch : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      if (auto* dialog = qobject_cast<QDialog*>(watched)) {
        EnableDialogKeys(dialog);
      } else if (watched->property("lumoPage").toBool()) {
        // A page: its buttons show the focus mark; its Enter is its own.
        for (QAbstractButton* button : static_cast<QWidget*>(watched)->findChildren<QAbstractButton*>()) {
          ShowKeyboardFocus(button);
        }
      }
    }
    return false;
  }
};

}  // namespace

void InstallDialogKeys() {
  static DialogShowWatch* watch = nullptr;
  // Before the application object exists nothing is recorded, so a later call can still install
  // the watch.
  if (watch != nullptr || QCoreApplication::instance() == nullptr) return;
  watch = new DialogShowWatch;
  watch->setParent(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(watch);
}

void ShowKeyboardFocus(QWidget* target, const QColor& accent) {
  // The object name marks a target that already has its ring, so repeated calls don't stack
  // outlines.
  if (target == nullptr || target->findChild<QWidget*>(QStringLiteral("lumoFocusRing"), Qt::FindDirectChildrenOnly)) {
    return;
  }
  new FocusRing(target, accent);
}

bool KeyboardFocusShown(const QWidget* target) {
  const auto* ring = target->findChild<QWidget*>(QStringLiteral("lumoFocusRing"), Qt::FindDirectChildrenOnly);
  // A ring inside a hidden window counts as not shown, because isVisible also needs visible
  // ancestors.
  return ring != nullptr && ring->isVisible();
}

void MakeKeyOperable(QWidget* target, std::function<void()> activate, const QString& name, QAccessible::Role role) {
  // Registered first: naming the widget makes Qt ask for (and keep) its
  // accessible interface.
  Described& described = Register(target);
  described.role = role;
  described.activate = activate;
  target->setFocusPolicy(Qt::StrongFocus);
  target->setProperty("lumoOwnEnter", true);  // a page leaves its Enter to it
  ShowKeyboardFocus(target);
  // Filters installed last run first. After a second call for the same widget, the newer action
  // takes the key and the older one no longer sees it.
  new ActivationKeys(target, std::move(activate), false);
  target->setAccessibleName(name);
}

void SetAccessibleText(QWidget* target, QAccessible::Role role, std::function<QString(QAccessible::Text)> describe) {
  Described& described = Register(target);
  described.role = role;
  described.describe = std::move(describe);
}

void EnableDialogKeys(QDialog* dialog, const QColor& accent) {
  for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
    // The property stops a second filter being added, while a button created between two showings
    // is still picked up at the next.
    if (button->property("lumoEnterKeys").toBool()) continue;  // done at an earlier showing
    button->setProperty("lumoEnterKeys", true);
    ShowKeyboardFocus(button, accent);
    new ActivationKeys(button, [button] { button->click(); }, true);
  }
}

}  // namespace lumo
