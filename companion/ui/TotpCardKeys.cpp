/*
 * Makes the cards usable without a mouse. The constructor chains the Tab order, installs this
 * object as each card's event filter and gives each card a callback for its spoken text; the
 * filter then turns keys into the same page calls that the mouse leads to. It keeps no state
 * beyond the page pointer: which cards are shown, and how many stand in a row, is read from the
 * widgets at each key.
 */
#include "companion/ui/TotpCardKeys.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <cstring>

#include "companion/kit/KeyboardAccess.h"
#include "companion/logic/TotpList.h"
#include "companion/ui/TotpPage.h"
#include "support/Clock.h"

namespace lumo {

namespace vl = vireo::lumo;

namespace {

QString Field(const char* text, size_t size) {
  // The length is bounded by the field's size, so a text that fills its field without a closing
  // zero is not read past the end.
  return QString::fromUtf8(text, static_cast<qsizetype>(strnlen(text, size)));
}

}  // namespace

QString CardSpeech(const vireo::OTPAccount& account, uint64_t now) {
  const QString name = Field(account.name, sizeof account.name);
  const QString issuer = Field(account.issuer, sizeof account.issuer);
  QString speech = issuer.isEmpty() ? name : issuer + QStringLiteral(" (") + name + QStringLiteral(")");
  if (account.code[0] == 0) return speech + QStringLiteral(", no code shown");
  speech += QStringLiteral(", ") + QString::fromStdString(vl::DisplayCode(account));
  // The period test also keeps the modulo from dividing by zero. With a period of 30, now = 78
  // gives 30 - 78 % 30 = 12 seconds left, and now = 60 gives 30: the result is never 0.
  if (!vl::IsCounterBased(account) && account.period > 0) {
    const uint64_t left = static_cast<uint64_t>(account.period) - now % static_cast<uint64_t>(account.period);
    speech += QStringLiteral(", %1 %2 left").arg(left).arg(left == 1 ? QStringLiteral("second") : QStringLiteral("seconds"));
  }
  return speech;
}

QString CardKeysHelp(const vireo::OTPAccount& account) {
  if (vl::IsCounterBased(account)) return QStringLiteral("Enter gets a new code; Ctrl+C copies it");
  if (vl::NeedsPress(account)) return QStringLiteral("Enter asks the key for the code, then press its button");
  return QStringLiteral("Ctrl+C copies the code");
}

TotpCardKeys::TotpCardKeys(CTOTPProcess* page) : QObject(page), page_(page) {
  QWidget* previous = page->AddButton();
  QWidget::setTabOrder(page->SearchBox(), page->AddButton());
  for (int card = 1; card <= vl::kMaxCards; ++card) {
    TotpCard* widget = page->Card(card);
    widget->setFocusPolicy(Qt::StrongFocus);
    widget->setProperty("lumoOwnEnter", true);
    widget->installEventFilter(this);
    ShowKeyboardFocus(widget);
    SetAccessibleText(widget, QAccessible::ListItem, [page, card](QAccessible::Text kind) {
      // Looked up at every query, because the same card shows another account after paging or a
      // search.
      const vireo::OTPAccount* account = page->List().CardAccount(card);
      if (account == nullptr) return QString();
      if (kind == QAccessible::Name) return CardSpeech(*account, vireo::UnixSeconds());
      if (kind == QAccessible::Description) return CardKeysHelp(*account);
      return QString();
    });
    QWidget::setTabOrder(previous, widget);
    previous = widget;
  }
  for (QWidget* next : {static_cast<QWidget*>(page->CopyButton()), static_cast<QWidget*>(page->DeleteButton()),
                        static_cast<QWidget*>(page->PreviousButton()), static_cast<QWidget*>(page->NextButton())}) {
    QWidget::setTabOrder(previous, next);
    previous = next;
  }
  page->AddButton()->setAccessibleName(QString::fromUtf8(vl::kTipAddAccount));
  page->CopyButton()->setAccessibleName(QString::fromUtf8(vl::kTipCopy));
  page->DeleteButton()->setAccessibleName(QString::fromUtf8(vl::kTipDelete));
  page->PreviousButton()->setAccessibleName(QStringLiteral("Previous page"));
  page->NextButton()->setAccessibleName(QStringLiteral("Next page"));
  page->SearchBox()->setAccessibleName(QStringLiteral("Search accounts"));
}

int TotpCardKeys::Neighbour(int card, int key) const {
  // Counts the visible cards from the first up to the first hidden one, so shown cards must have
  // no gaps; UpdateAll keeps to that.
  const int shown = [this] {
    int count = 0;
    for (int c = 1; c <= vl::kMaxCards && page_->Card(c)->isVisible(); ++c) count = c;
    return count;
  }();
  int columns = 0;
  // The cards level with the first make up one row. With 7 cards in rows of 3, Down from 4 leads
  // to 7, Right from 3 wraps to 4, and Down from 5 would be 8, which is past the last and gives 0.
  for (int c = 1; c <= shown && page_->Card(c)->y() == page_->Card(1)->y(); ++c) columns = c;
  if (columns == 0) return 0;
  int next = card;
  switch (key) {
    case Qt::Key_Left: next = card - 1; break;
    case Qt::Key_Right: next = card + 1; break;
    case Qt::Key_Up: next = card - columns; break;
    case Qt::Key_Down: next = card + columns; break;
    default: return 0;
  }
  return next >= 1 && next <= shown ? next : 0;
}

bool TotpCardKeys::eventFilter(QObject* watched, QEvent* event) {
  auto* card = qobject_cast<TotpCard*>(watched);
  if (card == nullptr) return false;
  if (event->type() == QEvent::ShortcutOverride) {
    // Ctrl+C on a card is the card's, not a shortcut's.
    if (static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
      // Accepting the override makes Qt deliver Ctrl+C as an ordinary key press, which the code
      // below handles.
      event->accept();
      return true;
    }
    return false;
  }
  if (event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  const int number = card->Number();
  if (key->matches(QKeySequence::Copy)) {
    page_->CopyCardCode(number);
    return true;
  }
  // Shift and the keypad modifier are not in this mask, so the keypad's Enter still works.
  if ((key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0) return false;
  switch (key->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
      // An arrow with no neighbour is consumed too, and the focus stays where it is.
      if (const int next = Neighbour(number, key->key()); next != 0) page_->Card(next)->setFocus(Qt::TabFocusReason);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      page_->DoubleClickCard(number);
      return true;
    case Qt::Key_Space:
      page_->ClickCard(number);
      return true;
    default:
      return false;
  }
}

}  // namespace lumo
