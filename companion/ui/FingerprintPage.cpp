/*
 * Switches between a locked view, with a heading and a Continue button, and an unlocked view with
 * the fingerprint list and its buttons. User actions that need the key go through Run, which
 * builds a FingerprintFlow around the page's token and passes the returned PageUpdate to Apply;
 * that is where list, view and focus change. The token outlives the single flows, so one
 * verification can serve several operations until it is forgotten. Renaming happens in an edit
 * laid over the list row, tracked by renameRow_.
 */
#include "companion/ui/FingerprintPage.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>

#include "companion/kit/KitFont.h"
#include "companion/logic/MainWindowLogic.h"
#include "companion/logic/TouchPrompt.h"
#include "companion/ui/PagePrompts.h"

namespace lumo {

namespace fl = vireo::lumo;

FPProcess::FPProcess(PageContext context, QWidget* parent)
    : MyCDialogEx(parent),
      context_(context),
      add_(new CButtonEx(this)),
      test_(new CButtonEx(this)),
      list_(new CMyListCtrl(this)),
      renameEdit_(new QLineEdit(list_->viewport())),
      heading_(new CXColorStatic(this)),
      hint_(new CXColorStatic(this)),
      continue_(new CButtonEx(QString::fromLatin1(fl::kContinueLabel), this)) {
  add_->SetBitmaps(fl::Art::AddFingerprintButton, fl::Art::AddFingerprintButton);
  add_->setAccessibleName(QStringLiteral("Add fingerprint"));
  add_->setToolTip(QString::fromLatin1(fl::kAddAliasTitle));
  test_->SetBitmaps(fl::Art::TestFingerprintButton, fl::Art::TestFingerprintButton);
  test_->setAccessibleName(QStringLiteral("Test fingerprint"));
  test_->setToolTip(QString::fromLatin1(fl::kVerifyFingerprintTitle));
  add_->setGeometry(395, 18, 43, 45);
  test_->setGeometry(445, 18, 43, 45);
  list_->setGeometry(43, 72, 446, 332);
  list_->SetRowHeight(40);

  QFont editFont(QStringLiteral("Microsoft YaHei"));
  editFont.setStyleHint(QFont::SansSerif);
  editFont.setPointSize(10);
  renameEdit_->setFont(editFont);
  renameEdit_->setFrame(false);
  renameEdit_->setMaxLength(fl::kMaxRenameCharacters);
  renameEdit_->setStyleSheet(QStringLiteral("QLineEdit { color: #32B4FA; background: #E6E6E6; }"));
  renameEdit_->hide();
  renameEdit_->installEventFilter(this);

  heading_->SetText(QString::fromLatin1(fl::kManageFingerprintsText));
  heading_->SetFont([] {
    QFont font(KitFontFace());
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(16);
    font.setBold(true);
    return font;
  }());
  heading_->SetTextColor(0xFAB432);
  heading_->SetAlignment(Qt::AlignHCenter | Qt::AlignVCenter, false);
  hint_->SetText(QString::fromLatin1(fl::kManageFingerprintsHint));
  hint_->SetFont([] {
    QFont font(KitFontFace());
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(9);
    return font;
  }());
  hint_->SetTextColor(0x8B8B8B);
  hint_->SetAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  continue_->SetStyle(0);
  continue_->SetFontSize(14);
  for (CButtonEx* button : {add_, test_, continue_}) button->setAutoDefault(false);

  connect(add_, &QPushButton::clicked, this, &FPProcess::Add);
  connect(test_, &QPushButton::clicked, this, &FPProcess::Test);
  connect(continue_, &QPushButton::clicked, this, &FPProcess::Continue);
  connect(list_, &CMyListCtrl::renameRequested, this, &FPProcess::StartRename);
  connect(list_, &CMyListCtrl::deleteClicked, this, &FPProcess::Delete);
  // Emitted on Enter and on loss of focus, so clicking elsewhere also commits the new name.
  connect(renameEdit_, &QLineEdit::editingFinished, this, &FPProcess::CommitRename);

  // The constructor picks the view by whether a token is held. Lock() runs here with initialised_
  // still false, so it uses its own simple layout and not resizeEvent.
  if (token_.HeldNonZero()) {
    Unlock();
  } else {
    Lock();
  }
  RefreshList();
  // Paired with Stop() in the destructor.
  token_.Start();
  initialised_ = true;
}

FPProcess::~FPProcess() { token_.Stop(); }

void FPProcess::RefreshList() {
  const vireo::FidoDevInfo& info = context_.session.info;
  QStringList names;
  // The reported count is capped, so no entry past kMaxFingerprints is read. Row i shows entry i
  // of the record, and rename and delete pass the row number on as it is.
  const int count = std::min<int>(info.fingerprintCount, fl::kMaxFingerprints);
  for (int i = 0; i < count; ++i) names << QString::fromStdString(fl::EntryName(info, i));
  list_->SetNames(names);
  test_->setEnabled(info.fingerprintCount != 0);
  update();
}

// Changes the view only; the token stays held unless ForgetToken() is called as well, as
// OnKeyRemoved does.
void FPProcess::Lock() {
  add_->hide();
  test_->hide();
  list_->hide();
  renameEdit_->hide();
  const QRect area = rect();
  heading_->setGeometry(area.left() + 100, area.top() + 120, std::max(area.width() - 100, 0), 50);
  hint_->setGeometry(heading_->geometry().translated(0, 50));
  continue_->setGeometry(heading_->x(), heading_->y() + 100, 100, 40);
  // Reuses the centred layout, which replaces the positions set just above. The null event tells
  // resizeEvent to skip the base handler.
  if (initialised_) resizeEvent(nullptr);
  view_ = fl::PageView::Locked;
  heading_->show();
  hint_->show();
  continue_->show();
  update();
}

void FPProcess::Unlock() {
  view_ = fl::PageView::Unlocked;
  add_->show();
  test_->show();
  list_->show();
  heading_->hide();
  hint_->hide();
  continue_->hide();
  // The list needs the room: a narrow window is widened.
  QWidget* top = window();
  // The title test limits this to the main window, so another window hosting the page keeps its
  // size. A width of 480 becomes 600, while 800 stays.
  if (top != this && top->windowTitle() == QString::fromLatin1(fl::kWindowTitle) && top->width() <= 600) {
    top->resize(600, top->height());
  }
  update();
}

void FPProcess::ForgetToken() { token_.Forget(); }

void FPProcess::OnKeyRemoved() {
  CloseOpenDialog();
  ForgetToken();
  Lock();
}

void FPProcess::resizeEvent(QResizeEvent* event) {
  if (initialised_) {
    const int w = width();
    heading_->setGeometry((w - 250) / 2, 100, 250, 60);
    // The hint shrinks with narrow pages and keeps 5 pixels on each side: a width of 300 gives 290
    // at x = 5. At 400 it is the full 350 at x = 25.
    const int hintWidth = w >= 360 ? 350 : w - 10;
    hint_->setGeometry((w - hintWidth) / 2, 200 - 30, hintWidth, 60);
    continue_->setGeometry((w - 150) / 2, 300, 150, 60);
  }
  if (event != nullptr) MyCDialogEx::resizeEvent(event);
}

void FPProcess::paintEvent(QPaintEvent* event) {
  MyCDialogEx::paintEvent(event);
  if (view_ != fl::PageView::Unlocked) return;
  QPainter painter(this);
  painter.setPen(QPen(ToQColor(0xEBEBEB), 2));
  // Surrounds the list, which covers x 43 to 488 and y 72 to 403; the two geometries have to
  // change together.
  painter.drawRect(QRect(QPoint(41, 70), QPoint(490, 405)));
}

bool FPProcess::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      QWidget* focus = QApplication::focusWidget();
      if ((watched == renameEdit_ || focus == renameEdit_) && renameEdit_->isVisible()) {
        // Qt sends a ShortcutOverride before the KeyPress for the same key. Both are consumed, but
        // only the press commits, so one keystroke gives one commit.
        if (event->type() == QEvent::KeyPress) CommitRename();
        return true;
      }
      // Enter is swallowed on these buttons, so it cannot start adding or testing.
      if (watched == add_ || watched == test_ || focus == add_ || focus == test_) return true;
    }
  }
  return MyCDialogEx::eventFilter(watched, event);
}

// Prompts and flow live for one operation, while token_ is the page's own and carries the
// verification over to the next. The operation returns before Apply runs, so lambdas may capture
// locals by reference.
template <typename Operation>
void FPProcess::Run(Operation operation) {
  PagePrompts prompts(*this, context_.fido, context_.session);
  fl::FingerprintFlow flow(*context_.fido, context_.session, prompts, token_);
  Apply(operation(flow));
}

// The order matters: the list is filled before it is shown, and focus is set after Unlock() has
// made it visible. A view value other than Locked or Unlocked leaves the view as it is. The
// parameter hides QWidget::update() in this method.
void FPProcess::Apply(const fl::PageUpdate& update) {
  if (update.refreshList) RefreshList();
  if (update.view == fl::PageView::Locked) Lock();
  if (update.view == fl::PageView::Unlocked) Unlock();
  if (update.focusList) list_->setFocus();
  repaint();
}

void FPProcess::Continue() {
  Run([this](fl::FingerprintFlow& flow) { return flow.Continue(view_); });
}

void FPProcess::Add() {
  Run([this](fl::FingerprintFlow& flow) { return flow.Add(view_); });
}

void FPProcess::Test() {
  Run([](fl::FingerprintFlow& flow) { return flow.Test(); });
}

void FPProcess::StartRename(int row) {
  if (row < 0 || row >= list_->rowCount()) return;
  renameRow_ = row;
  // The rectangle is in viewport coordinates, which suit the edit because it is a child of the
  // viewport. A cell at x 0, y 40 and 40 high puts the edit at 2, 40 with a height of 37.
  const QRect cell = list_->visualItemRect(list_->item(row, 0));
  renameEdit_->setGeometry(cell.left() + 5 - 3, cell.top(), 451, cell.height() - 3);
  renameEdit_->setText(list_->Name(row));
  renameEdit_->show();
  renameEdit_->setFocus();
  renameEdit_->selectAll();
}

void FPProcess::CommitRename() {
  // Leaving the edit and Enter in it both end up here; only the first
  // counts.
  if (renameRow_ < 0) return;
  const int row = renameRow_;
  // Reset before hide(), since hiding a focused edit can emit editingFinished and come back here.
  // The row is kept in a local for the call below.
  renameRow_ = -1;
  const std::string text = renameEdit_->text().toStdString();
  renameEdit_->hide();
  Run([&](fl::FingerprintFlow& flow) { return flow.Rename(row, text, view_); });
  renameEdit_->clear();
}

void FPProcess::Delete(int row) {
  Run([&](fl::FingerprintFlow& flow) { return flow.Delete(row, view_); });
}

}  // namespace lumo
