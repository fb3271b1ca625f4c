/*
 * Draws the passkey list from model_ and runs a short-lived PasskeysFlow for each open or delete.
 * The flow works on model_ and token_ by reference, and ShowModel then rebuilds the rows from the
 * model, so the widgets hold no state of their own beyond each row's index. Leave drops token,
 * model and rows together, whether the user goes back, opening fails or the key is removed.
 * Prompts run nested inside a flow, so the view may already be hidden when the flow returns.
 */
#include "companion/ui/PasskeysView.h"

#include <QHeaderView>
#include <algorithm>
#include <QKeyEvent>

#include "companion/kit/KitFont.h"
#include "companion/ui/PagePrompts.h"

namespace lumo {

namespace fl = vireo::lumo;

namespace {
constexpr int kCredentialRole = Qt::UserRole;  // the row's index in the model's list, -1 on a heading
}  // namespace

PasskeysView::PasskeysView(PageContext context, QWidget* parent)
    : MyCDialogEx(parent),
      context_(context),
      heading_(new CXColorStatic(this)),
      counts_(new CXColorStatic(this)),
      list_(new QTreeWidget(this)),
      delete_(new CButtonEx(QString::fromLatin1(fl::kDeletePasskeyButton), this)),
      back_(new CButtonEx(QStringLiteral("Back"), this)) {
  SetAllowEsc(true);
  heading_->SetText(QString::fromLatin1(fl::kPasskeysTitle));
  heading_->SetFont([] {
    QFont font(KitFontFace());
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(16);
    font.setBold(true);
    return font;
  }());
  heading_->SetTextColor(0xFAB432);
  heading_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  counts_->SetFont([] {
    QFont font(KitFontFace());
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(9);
    return font;
  }());
  counts_->SetTextColor(0x8B8B8B);
  counts_->SetAlignment(Qt::AlignLeft | Qt::AlignVCenter, false);
  counts_->setAccessibleName(QStringLiteral("Passkey counts"));

  QFont listFont(KitFontFace());
  listFont.setStyleHint(QFont::SansSerif);
  listFont.setPointSize(10);
  list_->setFont(listFont);
  list_->setHeaderHidden(true);
  list_->setColumnCount(1);
  list_->setRootIsDecorated(false);
  // The user cannot collapse a website's group, so the expandAll in ShowModel keeps every passkey
  // row in view.
  list_->setItemsExpandable(false);
  list_->setIndentation(24);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setFocusPolicy(Qt::StrongFocus);
  list_->setAccessibleName(QString::fromLatin1(fl::kPasskeysTitle));
  list_->setAccessibleDescription(QString::fromLatin1(fl::kPasskeysHint));
  list_->setStyleSheet(QStringLiteral(
      "QTreeWidget { border: 2px solid #EBEBEB; color: #505050; }"
      "QTreeWidget::item { height: 32px; }"
      "QTreeWidget::item:selected { background: #E6E6E6; color: #32B4FA; }"));
  // The filter sees Escape and Delete before the list handles them itself.
  list_->installEventFilter(this);

  for (CButtonEx* button : {delete_, back_}) {
    button->SetStyle(0);
    button->SetFontSize(14);
    // Qt can let an auto-default button in a dialog take an Enter pressed elsewhere; switching
    // this off keeps Enter in the list from setting off a deletion.
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
  }
  delete_->setAccessibleName(QStringLiteral("Delete passkey"));
  back_->setAccessibleName(QStringLiteral("Back to FIDO2 settings"));
  setTabOrder(list_, delete_);
  setTabOrder(delete_, back_);

  connect(delete_, &QPushButton::clicked, this, &PasskeysView::DeleteCurrent);
  connect(back_, &QPushButton::clicked, this, &PasskeysView::Leave);
  connect(list_, &QTreeWidget::currentItemChanged, this, [this] { UpdateButtons(); });
  token_.Start();
  hide();
}

PasskeysView::~PasskeysView() { token_.Stop(); }

void PasskeysView::resizeEvent(QResizeEvent* event) {
  const int w = width();
  const int h = height();
  heading_->setGeometry(43, 18, 200, 40);
  counts_->setGeometry(43, 52, std::max(w - 86, 0), 20);
  // Below a height of 156 the list shrinks to nothing instead of getting a negative size.
  list_->setGeometry(43, 76, std::max(w - 86, 0), std::max(h - 76 - 80, 0));
  // Two buttons side by side, apart even in a narrow window.
  const int buttonWidth = std::clamp((w - 86 - 16) / 2, 60, 130);
  // At width 450 the buttons get (450 - 102) / 2 = 174, capped at 130, and Back starts at 277. At
  // width 300 they get 99: this one ends at 142 and Back starts at 158, which keeps the 16 pixel
  // gap.
  delete_->setGeometry(43, h - 64, buttonWidth, 44);
  back_->setGeometry(std::max(w - 43 - buttonWidth, 43 + buttonWidth + 16), h - 64, buttonWidth, 44);
  MyCDialogEx::resizeEvent(event);
}

void PasskeysView::Open() {
  if (QWidget* page = parentWidget(); page != nullptr) setGeometry(page->rect());
  show();
  raise();
  // The view is emptied before the flow runs, so a PIN prompt appears over a blank list and not
  // over rows from an earlier visit.
  model_ = fl::PasskeysModel{};
  ShowModel();
  PagePrompts prompts(*this, context_.fido, context_.session);
  fl::PasskeysFlow flow(*context_.fido, context_.session, prompts, token_, model_);
  if (!flow.Open()) {
    Leave();
    return;
  }
  ShowModel();
  list_->setFocus(Qt::TabFocusReason);
}

void PasskeysView::Leave() {
  token_.Forget();
  model_ = fl::PasskeysModel{};
  list_->clear();
  // Read before hide(), which would make it false. It also keeps left() from being sent again when
  // Leave runs a second time, as when the key is removed during Open and the flow then fails.
  const bool wasVisible = isVisible();
  hide();
  if (wasVisible) emit left();
}

void PasskeysView::OnKeyRemoved() {
  // Closing the prompt first lets its RunModal return; the flow waiting on it resumes only after
  // this method has hidden the view.
  CloseOpenDialog();
  Leave();
}

void PasskeysView::ShowModel(int current) {
  list_->clear();
  QTreeWidgetItem* group = nullptr;
  QTreeWidgetItem* chosen = nullptr;
  for (const fl::PasskeyRow& row : fl::PasskeyRows(model_.list)) {
    if (row.heading) {
      group = new QTreeWidgetItem(list_, QStringList{QString::fromStdString(row.text)});
      // Enabled but not selectable: a heading is never highlighted, yet it can still become the
      // current row, so its index of -1 is what rules out a deletion.
      group->setFlags(Qt::ItemIsEnabled);
      QFont bold = list_->font();
      bold.setBold(true);
      group->setFont(0, bold);
      group->setForeground(0, QColor(0xFA, 0xB4, 0x32));
      group->setData(0, kCredentialRole, -1);
      group->setData(0, Qt::AccessibleTextRole, QString::fromStdString(row.accessible));
      continue;
    }
    // Relies on a heading coming before its passkeys; with group still null the item would belong
    // to no tree.
    auto* item = new QTreeWidgetItem(group, QStringList{QString::fromStdString(row.text)});
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setData(0, kCredentialRole, row.credential);
    item->setData(0, Qt::AccessibleTextRole, QString::fromStdString(row.accessible));
    // Keeps the last row whose index does not exceed `current`, or the first passkey if none
    // qualifies. With rows 0, 1 and 2 and current 1 it picks 1; with only 0 and 1 left and current
    // 2 it picks 1, the new last row.
    if (chosen == nullptr || row.credential <= current) chosen = item;
  }
  list_->expandAll();
  if (chosen != nullptr) list_->setCurrentItem(chosen);
  // Until a read succeeds the counts stay blank, so a key not yet read does not look like one
  // without passkeys.
  if (!model_.read) {
    counts_->SetText(QString());
  } else if (model_.list.credentials.empty()) {
    counts_->SetText(QString::fromLatin1(fl::kPasskeysEmptyText) + QStringLiteral("  ") +
                     QString::fromStdString(fl::PasskeyCountsText(model_.list)));
  } else {
    counts_->SetText(QString::fromStdString(fl::PasskeyCountsText(model_.list)));
  }
  counts_->setAccessibleDescription(counts_->Text());
  // Called directly because an empty list sets no current item, and the change signal cannot be
  // relied on then.
  UpdateButtons();
}

void PasskeysView::UpdateButtons() {
  const QTreeWidgetItem* item = list_->currentItem();
  // A row lacking this role would read as 0, a valid index, so each row ShowModel adds has to set
  // it.
  delete_->setEnabled(item != nullptr && item->data(0, kCredentialRole).toInt() >= 0);
}

// The Delete key arrives here without passing the button's enabled state, so the row is checked
// again. The index is copied out because ShowModel destroys the item. After deleting 1 of 0 to 3,
// the former 2 is the new 1 and becomes current; after a refusal the same row stays current.
void PasskeysView::DeleteCurrent() {
  const QTreeWidgetItem* item = list_->currentItem();
  if (item == nullptr) return;
  const int index = item->data(0, kCredentialRole).toInt();
  if (index < 0) return;
  PagePrompts prompts(*this, context_.fido, context_.session);
  fl::PasskeysFlow flow(*context_.fido, context_.session, prompts, token_, model_);
  flow.Delete(index);
  if (!isVisible()) return;  // the key left meanwhile
  ShowModel(index);
  list_->setFocus(Qt::OtherFocusReason);
}

bool PasskeysView::eventFilter(QObject* watched, QEvent* event) {
  if (isVisible() && event->type() == QEvent::KeyPress) {
    auto* target = qobject_cast<QWidget*>(watched);
    const int key = static_cast<QKeyEvent*>(event)->key();
    // isAncestorOf stops at window boundaries, so a prompt that is a window of its own keeps its
    // Escape and Delete keys.
    if (target != nullptr && (target == this || isAncestorOf(target))) {
      if (key == Qt::Key_Escape) {
        Leave();
        return true;
      }
      if (key == Qt::Key_Delete && target == list_) {
        DeleteCurrent();
        return true;
      }
    }
  }
  return MyCDialogEx::eventFilter(watched, event);
}

}  // namespace lumo
