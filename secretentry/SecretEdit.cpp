#include "secretentry/SecretEdit.h"

#include <sys/prctl.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>
#include <cstring>
#include <mutex>

namespace vireo::entry {

namespace {

constexpr int kHorizontalMargin = 2;  // as a line edit keeps inside its frame
constexpr int kVerticalMargin = 1;

bool IsHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A screen reader hears the edit's name and that it is a (password) edit,
// never its text.
class SecretEditAccessible : public QAccessibleWidget {
 public:
  explicit SecretEditAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::EditableText) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.editable = true;
    state.focusable = true;
    const auto* edit = static_cast<const SecretEdit*>(widget());
    state.passwordEdit = edit->EchoMode() == SecretEdit::Echo::Hidden;
    return state;
  }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return QString();
    return QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* MakeAccessible(const QString& key, QObject* object) {
  if (key == QLatin1String(SecretEdit::staticMetaObject.className()) && object != nullptr && object->isWidgetType()) {
    return new SecretEditAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

void InstallAccessibleOnce() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(MakeAccessible); });
}

}  // namespace

SecretEdit::SecretEdit(QWidget* parent, Echo echo) : QWidget(parent), echo_(echo) {
  InstallAccessibleOnce();
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  setAttribute(Qt::WA_KeyCompression, false);
  setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  setContextMenuPolicy(Qt::NoContextMenu);
  setAcceptDrops(false);
  setCursor(Qt::IBeamCursor);
  setBackgroundRole(QPalette::Base);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

SecretEdit::~SecretEdit() { Wipe(); }

void SecretEdit::SetEchoMode(Echo echo) {
  echo_ = echo;
  update();
}

void SecretEdit::SetFrame(bool frame) {
  frame_ = frame;
  update();
}

void SecretEdit::SetMaxCharacters(int characters) { maxCharacters_ = std::clamp(characters, 0, kCapacity); }

void SecretEdit::SetPlaceholder(const QString& text, const QColor& colour) {
  placeholder_ = text;
  placeholderColour_ = colour;
  update();
}

void SecretEdit::SetPlaceholderShown(bool shown) {
  placeholderShown_ = shown;
  update();
}

int SecretEdit::Characters() const {
  int count = 0;
  for (int i = 0; i < length_; ++i) {
    if (!(IsLow(units_[i]) && i > 0 && IsHigh(units_[i - 1]))) ++count;  // a pair is one character
  }
  return count;
}

void SecretEdit::CopyUtf8(vireo::SecretBytes& out) const {
  vireo::SecretArray<kCapacity * 3 + 1> bytes;
  size_t n = 0;
  for (int i = 0; i < length_; ++i) {
    char32_t point = units_[i];
    if (IsHigh(units_[i]) && i + 1 < length_ && IsLow(units_[i + 1])) {
      point = 0x10000 + ((point - 0xD800) << 10) + (units_[i + 1] - 0xDC00);
      ++i;
    } else if (point >= 0xD800 && point <= 0xDFFF) {
      point = 0xFFFD;
    }
    if (point < 0x80) {
      bytes[n++] = static_cast<uint8_t>(point);
    } else if (point < 0x800) {
      bytes[n++] = static_cast<uint8_t>(0xC0 | (point >> 6));
      bytes[n++] = static_cast<uint8_t>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      bytes[n++] = static_cast<uint8_t>(0xE0 | (point >> 12));
      bytes[n++] = static_cast<uint8_t>(0x80 | ((point >> 6) & 0x3F));
      bytes[n++] = static_cast<uint8_t>(0x80 | (point & 0x3F));
    } else {
      bytes[n++] = static_cast<uint8_t>(0xF0 | (point >> 18));
      bytes[n++] = static_cast<uint8_t>(0x80 | ((point >> 12) & 0x3F));
      bytes[n++] = static_cast<uint8_t>(0x80 | ((point >> 6) & 0x3F));
      bytes[n++] = static_cast<uint8_t>(0x80 | (point & 0x3F));
    }
  }
  out.Assign(bytes.data(), n);
}

void SecretEdit::Wipe() {
  vireo::SecureWipe(units_, sizeof units_);
  length_ = 0;
  cursor_ = 0;
  scroll_ = 0;
  update();
}

void SecretEdit::SetAscii(std::string_view text) {
  Wipe();
  const size_t n = std::min(text.size(), static_cast<size_t>(std::min(kCapacity, maxCharacters_)));
  for (size_t i = 0; i < n; ++i) units_[i] = static_cast<unsigned char>(text[i]);
  length_ = static_cast<int>(n);
  cursor_ = length_;
  update();
}

bool SecretEdit::Holds(std::u16string_view text) const {
  return text.size() == static_cast<size_t>(length_) && std::equal(text.begin(), text.end(), units_);
}

bool SecretEdit::Insert(char16_t unit) {
  if (length_ >= kCapacity) return false;
  std::memmove(units_ + cursor_ + 1, units_ + cursor_, static_cast<size_t>(length_ - cursor_) * sizeof(char16_t));
  units_[cursor_++] = unit;
  ++length_;
  return true;
}

void SecretEdit::Remove(int from, int count) {
  if (count <= 0 || from < 0 || from + count > length_) return;
  std::memmove(units_ + from, units_ + from + count, static_cast<size_t>(length_ - from - count) * sizeof(char16_t));
  vireo::SecureWipe(units_ + length_ - count, static_cast<size_t>(count) * sizeof(char16_t));
  length_ -= count;
  if (cursor_ > from + count) {
    cursor_ -= count;
  } else if (cursor_ > from) {
    cursor_ = from;
  }
}

int SecretEdit::UnitsBefore(int position) const {
  if (position <= 0) return 0;
  return position >= 2 && IsLow(units_[position - 1]) && IsHigh(units_[position - 2]) ? 2 : 1;
}

int SecretEdit::UnitsAt(int position) const {
  if (position >= length_) return 0;
  return position + 1 < length_ && IsHigh(units_[position]) && IsLow(units_[position + 1]) ? 2 : 1;
}

namespace {

// Keys the edit itself handles; the rest goes on to the dialog.
bool IsEditingKey(const QKeyEvent* key) {
  switch (key->key()) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
      return (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
    default:
      break;
  }
  return false;
}

bool IsTypedText(const QKeyEvent* key) {
  // With Ctrl, Alt or Meta a key is a shortcut or a mnemonic, not text.
  if ((key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0) return false;
  const QString text = key->text();  // shares the event's characters
  if (text.isEmpty()) return false;
  for (QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0)) return false;
  }
  return true;
}

}  // namespace

bool SecretEdit::event(QEvent* event) {
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Typing and editing keys belong to the edit, not to shortcuts.
    if (IsEditingKey(key) || IsTypedText(key)) {
      event->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

void SecretEdit::keyPressEvent(QKeyEvent* event) {
  if (IsEditingKey(event)) {
    const int before = length_;
    switch (event->key()) {
      case Qt::Key_Backspace: Remove(cursor_ - UnitsBefore(cursor_), UnitsBefore(cursor_)); break;
      case Qt::Key_Delete: Remove(cursor_, UnitsAt(cursor_)); break;
      case Qt::Key_Left: cursor_ -= UnitsBefore(cursor_); break;
      case Qt::Key_Right: cursor_ += UnitsAt(cursor_); break;
      case Qt::Key_Home: cursor_ = 0; break;
      case Qt::Key_End: cursor_ = length_; break;
      default: break;
    }
    update();
    if (length_ != before) emit Edited();
    event->accept();
    return;
  }
  if (IsTypedText(event)) {
    const QString text = event->text();
    int characters = 0;
    for (QChar c : text) characters += c.isLowSurrogate() ? 0 : 1;
    if (Characters() + characters <= maxCharacters_ && length_ + text.size() <= kCapacity) {
      for (QChar c : text) Insert(c.unicode());
      update();
      emit Edited();
    }
    event->accept();
    return;
  }
  event->ignore();  // Enter, Escape, Tab and shortcuts are the dialog's
}

QRect SecretEdit::TextArea() const {
  QStyleOptionFrame option;
  option.initFrom(this);
  option.lineWidth = frame_ ? style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this) : 0;
  const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
  return contents.adjusted(kHorizontalMargin, kVerticalMargin, -kHorizontalMargin, -kVerticalMargin);
}

int SecretEdit::CaretFromX(int x) const {
  const QFontMetrics metrics(font());
  const QChar bullet(static_cast<char16_t>(style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, this)));
  int at = TextArea().left() - scroll_;
  for (int i = 0; i < length_;) {
    const int units = UnitsAt(i);
    const int advance = echo_ == Echo::Hidden ? metrics.horizontalAdvance(bullet)
                                              : metrics.horizontalAdvance(QString::fromRawData(
                                                    reinterpret_cast<const QChar*>(units_ + i), units));
    if (x < at + advance / 2) return i;
    at += advance;
    i += units;
  }
  return length_;
}

void SecretEdit::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    cursor_ = CaretFromX(event->position().toPoint().x());
    update();
  }
  QWidget::mousePressEvent(event);
}

void SecretEdit::focusInEvent(QFocusEvent* event) {
  update();
  QWidget::focusInEvent(event);
}

void SecretEdit::focusOutEvent(QFocusEvent* event) {
  update();
  QWidget::focusOutEvent(event);
}

void SecretEdit::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOptionFrame option;
  option.initFrom(this);
  option.lineWidth = frame_ ? style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this) : 0;
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);

  const QRect area = TextArea();
  const QFontMetrics metrics(font());
  const int baseline = area.top() + (area.height() - metrics.height() + 1) / 2 + metrics.ascent();
  painter.setClipRect(area);
  painter.setFont(font());
  if (length_ == 0 && placeholderShown_ && !placeholder_.isEmpty()) {
    painter.setPen(placeholderColour_);
    painter.drawText(QPoint(area.left(), baseline), metrics.elidedText(placeholder_, Qt::ElideRight, area.width()));
  }
  // One character at a time, straight from the buffer: no string of the
  // text is ever made.
  const QChar bullet(static_cast<char16_t>(style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, this)));
  const auto advanceAt = [&](int i, int units) {
    return echo_ == Echo::Hidden
               ? metrics.horizontalAdvance(bullet)
               : metrics.horizontalAdvance(QString::fromRawData(reinterpret_cast<const QChar*>(units_ + i), units));
  };
  int caretX = 0;
  int total = 0;
  for (int i = 0; i < length_;) {
    const int units = UnitsAt(i);
    if (i == cursor_) caretX = total;
    total += advanceAt(i, units);
    i += units;
  }
  if (cursor_ >= length_) caretX = total;
  if (caretX - scroll_ > area.width() - 1) scroll_ = caretX - area.width() + 1;
  if (caretX < scroll_) scroll_ = caretX;
  if (total - scroll_ < area.width()) scroll_ = std::max(0, total - area.width() + 1);

  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
  int x = area.left() - scroll_;
  for (int i = 0; i < length_;) {
    const int units = UnitsAt(i);
    const int advance = advanceAt(i, units);
    if (x + advance >= area.left() && x <= area.right()) {
      if (echo_ == Echo::Hidden) {
        painter.drawText(QPoint(x, baseline), QString(bullet));
      } else {
        painter.drawText(QPoint(x, baseline),
                         QString::fromRawData(reinterpret_cast<const QChar*>(units_ + i), units));
      }
    }
    x += advance;
    i += units;
  }
  if (hasFocus()) {
    const int at = area.left() + caretX - scroll_;
    const int top = baseline - metrics.ascent();
    painter.fillRect(QRect(at, top, 1, metrics.height()), painter.pen().color());
  }
}

QSize SecretEdit::sizeHint() const {
  const QFontMetrics metrics(font());
  QStyleOptionFrame option;
  option.initFrom(this);
  option.lineWidth = frame_ ? style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this) : 0;
  const int height = std::max(metrics.height(), 14) + 2 * kVerticalMargin;
  const int width = metrics.horizontalAdvance(QLatin1Char('x')) * 17 + 2 * kHorizontalMargin;
  return style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(width, height), this);
}

QSize SecretEdit::minimumSizeHint() const {
  const QSize hint = sizeHint();
  return QSize(QFontMetrics(font()).maxWidth() + 2 * kHorizontalMargin, hint.height());
}

QVariant SecretEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
  if (query == Qt::ImEnabled) return false;
  if (query == Qt::ImHints) return static_cast<int>(inputMethodHints());
  return QVariant();  // nothing of the text is told to an input method
}

// ---- PinEntryGuard -----------------------------------------------------------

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

}  // namespace vireo::entry
