/*
 * Shows fingerprint names in a two-column table painted by its own delegate, and turns clicks and
 * keys into signals; it renames and deletes nothing itself. SetNames rebuilds the rows, the mouse
 * and key handlers track the hovered and selected row, and the delegate asks Highlighted() how to
 * paint a cell, so a change of that state shows only after a repaint. The signals carry a row
 * index, which holds only until the next SetNames.
 */
#include "companion/ui/CMyListCtrl.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "companion/kit/KitFont.h"
#include "companion/logic/FingerprintFlow.h"

namespace lumo {

namespace {
constexpr uint32_t kTextColor = 0xE9A000;
constexpr uint32_t kHighlight = 0xE6E6E6;
constexpr uint32_t kPlain = 0xFAFAFA;
constexpr int kRowGap = 3;  // white lines between the rows

// Sizes are in pixels, not points, so the text keeps its proportion to the fixed row and column
// sizes on any screen resolution setting.
QFont ListFont(int pixelHeight, QFont::Weight weight) {
  QFont font(QStringLiteral("Microsoft YaHei"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelHeight);
  font.setWeight(weight);
  return font;
}

// The delete mark is drawn 35 pixels high; where the font at hand draws it
// wider than its column, smaller, so that it is never cut.
QFont DeleteMarkFont(const QString& mark) {
  QFont font = ListFont(35, QFont::Medium);
  // Shrinks one pixel at a time from 35 until the mark fits the 28-pixel column, but stops at 12
  // even if it is still wider.
  while (font.pixelSize() > 12 && QFontMetrics(font).horizontalAdvance(mark) > CMyListCtrl::kDeleteColumnWidth) {
    font.setPixelSize(font.pixelSize() - 1);
  }
  return font;
}
}  // namespace

// Draws each cell as the list's design has it.
class CMyListCtrl::RowPainter : public QStyledItemDelegate {
 public:
  explicit RowPainter(CMyListCtrl* list)
      : QStyledItemDelegate(list), list_(list), markFont_(DeleteMarkFont(QString::fromUtf8(vireo::lumo::kDeleteMark))) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int row = index.row();
    const bool highlighted = list_->Highlighted(row);
    if (option.state & QStyle::State_Selected) list_->selectedRow_ = row;
    const QRect cell = option.rect;
    painter->save();
    painter->fillRect(cell, ToQColor(highlighted ? kHighlight : kPlain));
    painter->setPen(ToQColor(kTextColor));
    if (index.column() == 0) {
      painter->setFont(ListFont(18, QFont::Normal));
      painter->drawText(cell.adjusted(5, 3, 0, -kRowGap), Qt::AlignLeft | Qt::AlignVCenter,
                        index.data().toString());
    } else if (highlighted) {
      painter->setFont(markFont_);
      painter->drawText(cell.adjusted(0, -5, 0, -kRowGap), Qt::AlignHCenter | Qt::AlignVCenter,
                        index.data().toString());
    }
    // Painted last, over the cell's fill. In a 40-pixel row starting at 0, bottom() is 39, so the
    // white strip covers pixels 37 to 39.
    painter->fillRect(QRect(cell.left(), cell.bottom() - kRowGap + 1, cell.width(), kRowGap), Qt::white);
    painter->restore();
  }

 private:
  CMyListCtrl* list_;
  const QFont markFont_;  // mark and column are fixed: worked out once
};

CMyListCtrl::CMyListCtrl(QWidget* parent) : QTableWidget(parent) {
  setColumnCount(2);
  horizontalHeader()->hide();
  verticalHeader()->hide();
  setColumnWidth(0, kNameColumnWidth);
  setColumnWidth(1, kDeleteColumnWidth);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(false);
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setMouseTracking(true);
  // The view does not take ownership of a delegate; passing the list as parent is what gets it
  // deleted.
  setItemDelegate(new RowPainter(this));
  SetRowHeight(rowHeight_);
}

// The default section size serves rows added later, while the loop resizes those already there;
// rowHeight_ is kept for SetNames to apply again.
void CMyListCtrl::SetRowHeight(int height) {
  rowHeight_ = height;
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(height);
  for (int row = 0; row < rowCount(); ++row) setRowHeight(row, height);
}

bool CMyListCtrl::Highlighted(int row) const {
  // Two rows can be highlighted at once: with row 2 selected and the mouse over the name in row 4,
  // both are.
  return row == selectedRow_ || (row == hoveredRow_ && overName_);
}

void CMyListCtrl::SetNames(const QStringList& names) {
  clearContents();
  setRowCount(0);
  // Old indexes would otherwise highlight whichever new fingerprint landed on the same row.
  selectedRow_ = -1;
  hoveredRow_ = -1;
  setRowCount(static_cast<int>(names.size()));
  const QString mark = QString::fromUtf8(vireo::lumo::kDeleteMark);
  for (int row = 0; row < names.size(); ++row) {
    auto* name = new QTableWidgetItem(names[row]);
    name->setData(Qt::AccessibleDescriptionRole, QStringLiteral("Fingerprint; F2 renames it, Delete deletes it"));
    setItem(row, 0, name);
    auto* remove = new QTableWidgetItem(mark);
    remove->setData(Qt::AccessibleTextRole, QStringLiteral("Delete ") + names[row]);
    setItem(row, 1, remove);
    setRowHeight(row, rowHeight_);
  }
}

QString CMyListCtrl::Name(int row) const {
  const QTableWidgetItem* cell = item(row, 0);
  // A row outside the table has no item and gives an empty string.
  return cell != nullptr ? cell->text() : QString();
}

void CMyListCtrl::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  int row = rowAt(at.y());
  if (row >= kMaxRows) row = -1;
  // Column 0 ends at x = 419, so 420 is the first pixel that counts as the delete column. Below
  // the last row rowAt gives -1 and both flags are false.
  overDelete_ = row != -1 && at.x() >= kNameColumnWidth;
  overName_ = row != -1 && at.x() < kNameColumnWidth;
  if (row != hoveredRow_) {
    hoveredRow_ = row;
    viewport()->update();
  }
  QTableWidget::mouseMoveEvent(event);
}

void CMyListCtrl::leaveEvent(QEvent* event) {
  hoveredRow_ = -1;
  overDelete_ = overName_ = false;
  viewport()->update();
  QTableWidget::leaveEvent(event);
}

void CMyListCtrl::mouseReleaseEvent(QMouseEvent* event) {
  // The base class finishes with the event first, so a slot that rebuilds the list on
  // deleteClicked leaves it nothing to handle on old rows.
  QTableWidget::mouseReleaseEvent(event);
  const QPoint at = event->position().toPoint();
  const int row = rowAt(at.y());
  if (event->button() == Qt::LeftButton && row >= 0 && at.x() >= kNameColumnWidth) emit deleteClicked(row);
}

void CMyListCtrl::keyPressEvent(QKeyEvent* event) {
  const int row = currentRow() >= 0 ? currentRow() : selectedRow_;
  // With a modifier held the key goes to the base class, so Shift+Delete deletes nothing. The
  // range check covers a remembered row that no longer exists.
  if (event->modifiers() == Qt::NoModifier && row >= 0 && row < rowCount()) {
    if (event->key() == Qt::Key_F2) {
      emit renameRequested(row);
      return;
    }
    if (event->key() == Qt::Key_Delete) {
      emit deleteClicked(row);
      return;
    }
  }
  QTableWidget::keyPressEvent(event);
  // The keyboard's row is drawn as the selected one.
  if (currentRow() >= 0 && currentRow() != selectedRow_) {
    selectedRow_ = currentRow();
    viewport()->update();
  }
}

void CMyListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  const int row = rowAt(at.y());
  // Only the name column renames; a double click elsewhere is left to the base class.
  if (row >= 0 && columnAt(at.x()) == 0) {
    emit renameRequested(row);
    return;
  }
  QTableWidget::mouseDoubleClickEvent(event);
}

}  // namespace lumo
